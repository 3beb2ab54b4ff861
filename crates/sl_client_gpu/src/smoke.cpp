/*
 * Builds a small fixed scene for exercising the renderer and saves rendered pixels as PNG files.
 * Actors are not written into the client core directly: rows are encoded as wire frames and handed
 * to on_downstream, so encoder, decoder and core state are exercised together. fixture() discloses
 * three actors over two streams and adds two scenery placements outside the core. withdraw() then
 * drops one of those actors and relies on the stream and sequence numbers that fixture() used, so
 * it must run after it on the same core.
 */
#include "sl_client_gpu/smoke.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>
#include <tessary/fixture_pack.hpp>

#include "sl_intent/bindings.hpp"
#include "sl_intent/replication.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/png.hpp"

namespace sl_client_gpu::smoke {

std::string_view pack_hash() noexcept { return tessary::fixture_pack::MANIFEST_SHA256; }
std::string_view fixture_root() noexcept { return tessary::fixture_pack::ROOT; }

Result<sl_content::AdmittedPack> admit_fixture() {
  // The root and the manifest hash both come from the fixture package's compiled-in constants, so
  // the caller cannot point this at another pack.
  auto pack = sl_content::admit_pack(std::string(fixture_root()), "pack.json", pack_hash(),
                                     sl_content::AssetProfile::Compact);
  if (!pack) return std::unexpected(from_admission(pack.error()));
  return std::move(*pack);
}

namespace {

// Fills the header shared by state and drop frames. The world tick simply follows the sequence
// number, which keeps the fixture independent of any clock.
sl_intent::StateHead head(std::uint64_t stream, std::uint32_t seq, sl_intent::StateFamily family) {
  sl_intent::StateHead h;
  h.family = family;
  h.handle = sl_intent::SubscriptionHandle::from_raw(stream);
  h.seq = seq;
  h.generation = 1;
  h.world_tick = seq;
  // A full frame stands alone and names baseline 0; a delta names the frame just before it.
  // withdraw() passes seq 2, giving baseline 1, the full frame fixture() sent on that stream. A
  // delta therefore needs seq of at least 1, or the unsigned subtraction wraps.
  h.baseline_seq = family == sl_intent::StateFamily::Full ? 0 : seq - 1;
  h.records = 0;
  return h;
}

glm::mat4 placed(float x, float z, float yaw_radians) {
  const glm::mat4 translation = glm::translate(glm::mat4(1.0f), glm::vec3(x, 0.0f, z));
  const glm::mat4 rotation = glm::rotate(glm::mat4(1.0f), yaw_radians, glm::vec3(0.0f, 1.0f, 0.0f));
  // Rotation applies first, so the object turns about its own origin and is then moved. The
  // reverse product would swing it around the world origin and change its position.
  return translation * rotation;
}

}  // namespace

// Sends the rows as one full frame on the given stream. Local ids are scoped by the stream:
// fixture() uses id 1 on both of its streams for two different actors.
Result<void> disclose(sl_client_core::ClientCore& core, std::uint64_t stream, std::uint32_t seq,
                      std::span<const FixtureRow> rows) {
  std::vector<sl_intent::StateRecord> records;
  records.reserve(rows.size());
  for (const FixtureRow& row : rows) {
    sl_intent::StateRecord r;
    r.local_id = row.local_id;
    r.band = sl_intent::Band::Near;
    r.position_mm = std::pair{row.x_mm, row.z_mm};
    r.facing_ddeg = 0;
    r.controlled = false;
    // This must stay equal to the definition that fixture() puts in the catalog and the appearance
    // bindings; with another id the actors would no longer match the bound asset.
    r.presentation = sl_intent::PresentationDefId::from_raw(1);
    records.push_back(r);
  }
  std::array<std::uint8_t, sl_intent::MAX_DOWNSTREAM_BYTES> buffer{};
  auto length = sl_intent::encode_state_frame(head(stream, seq, sl_intent::StateFamily::Full), records, buffer);
  if (!length) return std::unexpected(Error(ErrorCode::InvalidAsset, "fixture wire: " + sl_intent::to_string(length.error())));
  // The buffer has the maximum frame size, so the span is cut to the encoded length to keep the
  // zero padding out of the frame.
  auto applied = core.on_downstream(std::span<const std::uint8_t>(buffer.data(), *length));
  if (!applied)
    return std::unexpected(Error(ErrorCode::InvalidAsset, "fixture apply: " + sl_client_core::debug_form(applied.error())));
  return {};
}

Result<void> withdraw(sl_client_core::ClientCore& core) {
  std::array<std::uint8_t, sl_intent::MAX_DOWNSTREAM_BYTES> buffer{};
  const std::array<std::uint16_t, 1> ids{1};
  // Drops id 1 of stream 1, the actor at x = -2600 mm. Id 1 of stream 2 is a separate actor, so
  // two of the three remain. The fixed seq 2 continues from the seq 1 that fixture() disclosed.
  auto length = sl_intent::encode_drop_frame(head(1, 2, sl_intent::StateFamily::Delta), ids, buffer);
  if (!length)
    return std::unexpected(Error(ErrorCode::InvalidAsset, "fixture withdrawal: " + sl_intent::to_string(length.error())));
  auto applied = core.on_downstream(std::span<const std::uint8_t>(buffer.data(), *length));
  if (!applied)
    return std::unexpected(
        Error(ErrorCode::InvalidAsset, "fixture withdrawal apply: " + sl_client_core::debug_form(applied.error())));
  return {};
}

Result<Fixture> fixture(std::string_view asset) {
  auto doc = sl_intent::BindingDoc::parse(KEYBOARD);
  if (!doc) return std::unexpected(Error(ErrorCode::InvalidAsset, "fixture binding: " + sl_intent::debug_form(doc.error())));
  sl_client_core::ClientCore core(sl_intent::BindingSet::from_defaults(*doc));
  const auto definition = sl_intent::PresentationDefId::from_raw(1);
  if (!definition) return std::unexpected(Error(ErrorCode::InvalidAsset, "fixture definition invalid"));
  core.bind_catalog(sl_client_core::CatalogBinding{CATALOG, {*definition}});
  sl_client_core::CameraRig rig;
  rig.attachment = sl_client_core::RigAttachment::point(0, 1500);
  // Distances are in millimetres and angles in thousandths of a degree: 15 m away, pitched by -30
  // degrees and yawed by 20.
  rig.distance_mm = 15000;
  rig.pitch_millideg = -30000;
  rig.yaw_millideg = 20000;
  core.set_rig(rig);
  const std::array<FixtureRow, 2> stream1{{{1, -2600, 0}, {2, 2600, 0}}};
  if (auto done = disclose(core, 1, 1, stream1); !done) return std::unexpected(std::move(done.error()));
  const std::array<FixtureRow, 1> stream2{{{1, 0, 4200}}};
  if (auto done = disclose(core, 2, 1, stream2); !done) return std::unexpected(std::move(done.error()));
  auto bindings = Bindings::create({Appearance{CATALOG, *definition, AssetId(asset)}});
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  std::vector<StaticPlacement> scenery;
  // Scenery goes straight into matrices as floats, with yaw in radians, unlike the integer
  // millimetres of the actor rows. It bypasses the core, so a withdrawal on the wire leaves it in
  // place.
  scenery.push_back(StaticPlacement{AssetId(asset), placed(-5.0f, 5.0f, -0.6f)});
  scenery.push_back(StaticPlacement{AssetId(asset), placed(5.0f, 5.0f, 0.6f)});
  return Fixture{std::move(core), std::move(*bindings), std::move(scenery)};
}

Result<void> write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba) {
  // The whole image is checked and encoded before the file exists, so a refused buffer never
  // leaves a partial file behind.
  const std::uint64_t expected = static_cast<std::uint64_t>(width) * height * 4;
  if (rgba.size() != expected)
    return std::unexpected(Error(ErrorCode::Capture, "pixel buffer is " + std::to_string(rgba.size()) +
                                                         " bytes, expected width x height x 4 = " +
                                                         std::to_string(expected)));
  const sl_platform::png::TextChunk scope{std::string(PNG_SCOPE_KEYWORD), std::string(PNG_SCOPE_TEXT)};
  auto encoded = sl_platform::png::encode_rgba8(width, height, rgba, std::span(&scope, 1),
                                                std::numeric_limits<std::size_t>::max());
  if (!encoded) return std::unexpected(Error(ErrorCode::Capture, encoded.error()));
  // O_EXCL makes an existing file an error instead of overwriting it, so a repeated run needs
  // fresh file names or a fresh directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error(ErrorCode::Capture, sl_platform::fs::IoError::from_errno(errno).message()));
  sl_platform::fs::File file(fd);
  // The exclusive open above proves that this call created the file, so removing it after a failed
  // write cannot delete an earlier capture.
  if (auto written = file.write_all(*encoded); !written) {
    ::unlink(path.c_str());
    return std::unexpected(Error(ErrorCode::Capture, written.error().message()));
  }
  return {};
}

}  // namespace sl_client_gpu::smoke
