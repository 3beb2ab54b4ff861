/*
 * Pins the exact texts and numbers that the client's error and limit types give out: an error's
 * display and debug forms, its equality, the conversion of a pack refusal into an error, and the
 * default limits. The tests share no state. Two of them cast a loop index to an enum, so they fix
 * the order of the enumerators as well as their names.
 */
#include "sl_client_gpu/lib.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "sl_content/pack_manifest.hpp"

namespace lib_test {
namespace {

using namespace sl_client_gpu;

TEST(Error, DisplayFormsNameEveryCodeAsDeclared) {
  const char* names[] = {"Admission",     "InvalidAsset",       "UnsupportedAsset",
                         "Capacity",      "MissingAsset",       "MissingCamera",
                         "MissingGround", "AdapterUnavailable", "Device",
                         "Surface",       "Capture",            "Diagnostics"};
  // The index becomes the code, so the table must follow enumerator order: index 3 has to display
  // as "Capacity: x". A code inserted midway shifts the later rows.
  for (int i = 0; i < 12; ++i) {
    const Error e(static_cast<ErrorCode>(i), "x");
    EXPECT_EQ(e.display(), std::string(names[i]) + ": x");
    EXPECT_EQ(name(static_cast<ErrorCode>(i)), names[i]);
  }
}

TEST(Error, DebugFormQuotesAndEscapesTheDetail) {
  EXPECT_EQ(Error(ErrorCode::Capacity, "scenery capacity").debug(),
            "Error { code: Capacity, detail: \"scenery capacity\" }");
  const Error quoted(ErrorCode::MissingAsset, "say \"hi\"\\\n");
  EXPECT_EQ(quoted.display(), "MissingAsset: say \"hi\"\\\n");
  // The quote, backslash and line feed at the end of the detail become six characters here, while
  // display leaves them raw.
  EXPECT_EQ(quoted.debug(), "Error { code: MissingAsset, detail: \"say \\\"hi\\\"\\\\\\n\" }");
  EXPECT_EQ(Error(ErrorCode::Device, "").display(), "Device: ");
  std::ostringstream out;
  out << Error(ErrorCode::Surface, "lost");
  EXPECT_EQ(out.str(), "Surface: lost");
}

TEST(Error, BorrowedAndOwnedTextsAreIndistinguishable) {
  const std::string owned = "camera ground is unknown";
  const std::string_view borrowed = owned;
  EXPECT_EQ(Error(ErrorCode::MissingGround, borrowed), Error(ErrorCode::MissingGround, std::string(owned)));
}

TEST(Error, EveryAdmissionKindConvertsToAdmissionWithItsWholeText) {
  const char* kinds[] = {"Limit",        "Json",       "UnsupportedSchema", "InvalidManifest",
                         "ProfileMismatch", "UnsafePath", "Dependency",   "ManifestHash",
                         "PayloadHash",  "MissingPayload", "ProfileParity", "Io"};
  for (int i = 0; i < 12; ++i) {
    const sl_content::AdmissionError refusal{static_cast<sl_content::AdmissionErrorCode>(i), "pack \"x\""};
    const Error e = from_admission(refusal);
    EXPECT_EQ(e.code, ErrorCode::Admission);
    // All twelve kinds share one code, so the kind survives only as this text prefix.
    EXPECT_EQ(e.detail, std::string(kinds[i]) + ": pack \"x\"");
  }
  EXPECT_EQ(from_admission({sl_content::AdmissionErrorCode::ManifestHash, "m"}).display(),
            "Admission: ManifestHash: m");
}

TEST(Limits, DefaultsInDeclarationOrder) {
  const Limits l = Limits::defaults();
  // 32 MiB, that is 32 * 1024 * 1024; the next two limits are 128 MiB each.
  EXPECT_EQ(l.source_bytes, 33'554'432u);
  EXPECT_EQ(l.decoded_bytes, 134'217'728u);
  EXPECT_EQ(l.gpu_bytes, 134'217'728u);
  EXPECT_EQ(l.assets, 256u);
  EXPECT_EQ(l.vertices_per_asset, 200'000u);
  EXPECT_EQ(l.indices_per_asset, 600'000u);
  EXPECT_EQ(l.primitives_per_asset, 128u);
  EXPECT_EQ(l.texture_dimension, 2048u);
  EXPECT_EQ(l.instances, 8192u);
  EXPECT_EQ(l, Limits{});
}

}  // namespace
}  // namespace lib_test
