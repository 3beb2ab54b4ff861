#pragma once
// smoke: the fixed GPU smoke scene, driven through the real client core and pack admission.
//
//   auto pack = smoke::admit_fixture();                  // the built-in Compact pack
//   auto scene = smoke::fixture(smoke::ASSET);           // core with 3 actors, bindings, 2 scenery
//   smoke::withdraw(scene->core);                         // a drop frame: 2 actors remain
//   smoke::write_png("before.png", w, h, rgba);           // new file, "Scope" text chunk
//
// The fixture pack is written by the build (tools/fixture_pack) and pinned by its manifest digest.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_intent/presentation.hpp"

namespace sl_client_gpu::smoke {

inline constexpr sl_intent::CatalogIdentity CATALOG{1, 0xF1006001};
inline constexpr std::string_view ASSET = "fixture.glider";
inline constexpr std::string_view KEYBOARD =
    R"({"schema_version":8,"options":{"text_scale_permille":1000,"palette":"default","aim_assist":{"cone_millideg":0,"why":"GPU fixture camera only"}},"device":"keyboard","bindings":[{"action":"cycle","chord":"key:f","scope":"world"}]})";
inline constexpr std::string_view PNG_SCOPE_KEYWORD = "Scope";
inline constexpr std::string_view PNG_SCOPE_TEXT =
    "Tessary v3 GPU smoke fixture; existing Compact glider; not town gameplay, Standard art acceptance or FPS "
    "evidence";

// The pinned SHA-256 of the fixture manifest "pack.json", set by the build that wrote the pack.
std::string_view pack_hash() noexcept;
// The fixture pack's directory, as the build wrote it.
std::string_view fixture_root() noexcept;

// admit_fixture: the fixture pack admitted under pack_hash() with the Compact profile; Admission
// with the admission error's display text otherwise.
Result<sl_content::AdmittedPack> admit_fixture();

// One fixture row: local id and (x, z) millimetres.
struct FixtureRow {
  std::uint16_t local_id;
  std::int32_t x_mm;
  std::int32_t z_mm;
};

struct Fixture {
  sl_client_core::ClientCore core;
  Bindings bindings;
  std::vector<StaticPlacement> scenery;
};

// fixture: the core (three disclosed actors), the bindings of definition 1 to `asset` and the two
// scenery placements of `asset`.
Result<Fixture> fixture(std::string_view asset);

// disclose: one full state frame of fixture rows on `stream`, applied to the core.
Result<void> disclose(sl_client_core::ClientCore& core, std::uint64_t stream, std::uint32_t seq,
                      std::span<const FixtureRow> rows);

// withdraw: the drop frame of stream 1, sequence 2, withdrawing local id 1.
Result<void> withdraw(sl_client_core::ClientCore& core);

// write_png
//   An 8-bit RGBA PNG with the "Scope" text chunk, created as a new file: the pixel buffer is
//   checked (width x height x 4 bytes) and the image encoded before the file system is touched,
//   and an existing file of that name is refused, never replaced. Capture with the error's text.
Result<void> write_png(const std::string& path, std::uint32_t width, std::uint32_t height,
                       std::span<const std::uint8_t> rgba);

}  // namespace sl_client_gpu::smoke
