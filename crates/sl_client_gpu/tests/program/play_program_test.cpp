// `play --verify-only` over a player package assembled from the content release this build
// ships: the program copied in under its packaged name beside player.json.
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "program/program_support.hpp"
#include "support/public_release.hpp"
#include "sl_client_gpu/player/package.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
using namespace sl_client_gpu;

struct Package {
  program_test::TempDir dir;
  fs::path root = dir.path() / "Tessary-test";
  fs::path executable = root / std::string(player::package::EXECUTABLE_NAME);

  Package() {
    const fs::path release(tessary::release_pins::RELEASE_DIR);
    fs::create_directories(root);
    fs::copy_file(TESSARY_GPU_PROGRAM, executable);
    test_support::lay_out_public_release(release, root);
    // The realm kit of a local world server running the shared-household world.
    auto shared = public_joined::sources::Prepared::load_shared(
        root / "standard", root / "geometry", root / "rules", (root / "visual").string(), "pack.json",
        tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
    EXPECT_TRUE(shared.has_value()) << (shared ? "" : shared.error().debug());
    std::string kit = test_support::public_kit_text(release, "127.0.0.1:40000");
    const auto line = kit.find("gameplay_sha256 ");
    kit.replace(line + 16, 64, sl_platform::text::hex(shared->frame->gameplay_identity()));
    std::ofstream(root / "realm.kit") << kit;
    write_document();
  }

  void write_document() {
    json::Value files = json::Value::array();
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.is_regular_file() && entry.path().filename() != "player.json")
        paths.push_back(fs::relative(entry.path(), root).string());
    std::sort(paths.begin(), paths.end());
    for (const std::string& p : paths) {
      const std::string bytes = program_test::read_text(root / p);
      json::Value f = json::Value::object();
      f.insert("path", p);
      f.insert("bytes", static_cast<std::uint64_t>(bytes.size()));
      f.insert("sha256", sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes)));
      files.push(std::move(f));
    }
    json::Value doc = json::Value::object();
    doc.insert("schema", "tessary.player-package/1");
    doc.insert("release", "test-1");
    doc.insert("platform", std::string(player::package::PLATFORM));
    doc.insert("profile", "standard");
    doc.insert("authorize_endpoint", "https://id.example.org/authorize");
    doc.insert("client_id", "tessary-desktop");
    doc.insert("visual_sha256", std::string(tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256));
    doc.insert("files", std::move(files));
    std::ofstream(root / "player.json", std::ios::trunc) << json::write(doc);
  }

  program_test::Run play(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"play", "--verify-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    return program_test::run_program(executable.string(), args);
  }
};

const std::string REFUSED =
    "Error: Custom { kind: Other, error: \"Tessary package incomplete, changed or unsupported; extract a complete "
    "version into a new folder\" }\n";

TEST(PlayProgram, VerifiesTheAssembledPackage) {
  Package p;
  const auto r = p.play();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Tessary package files verified.\n");
  EXPECT_EQ(r.err, "");
}

TEST(PlayProgram, ChangedOrExtraFilesAndOtherNamesAreRefused) {
  {
    Package p;
    std::ofstream(p.root / "rules/world.json", std::ios::app) << " ";
    const auto r = p.play();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, REFUSED);
    EXPECT_EQ(r.out, "");
  }
  {
    Package p;
    std::ofstream(p.root / "geometry/notes.txt") << "extra";
    EXPECT_EQ(p.play().err, REFUSED);
  }
  {  // The executable under another name refuses before player.json is read.
    Package p;
    fs::rename(p.executable, p.root / "tessary");
    fs::remove(p.root / "player.json");
    const auto r = program_test::run_program((p.root / "tessary").string(), {"play", "--verify-only"});
    EXPECT_EQ(r.err, REFUSED);
  }
  {  // A kit that does not match the packaged content: refused before any credential.
    Package p;
    std::string kit = program_test::read_text(p.root / "realm.kit");
    kit.replace(kit.find("127.0.0.1:40000"), 15, "192.0.2.1:40000");
    std::ofstream(p.root / "realm.kit", std::ios::trunc) << kit;
    p.write_document();
    const auto r = p.play();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"public kit endpoint/gameplay/catalog differs before "
                     "credential read\" }\n");
  }
  {  // Invalid keys pass play's own parser and are refused by the public-joined checks.
    Package p;
    const auto r = p.play({"--move-keys", "abcde"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keyboard binding"), std::string::npos) << r.err;
  }
}

}  // namespace
