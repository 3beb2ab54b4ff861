#pragma once
// public_joined/sources: the immutable content of the public town, admitted from files before any
// credential is read. Two layers stay separate: the authority layer (the server rules, the fixed
// world layout, the original Standard pack and the four ground-source documents, which must be
// exactly the pinned release) and the visual layer (the pack that is drawn, which must place
// exactly the original scene and carry the original public visual instances).
//
//   auto prepared = sources::Prepared::load(standard, geometry, rules, visual_root, "pack.json", sha);
//   if (prepared) prepared->check_kit(kit);   // before the credential is read
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_gpu/lib.hpp"
#include "sl_content/ground_source/component.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_content/presentation.hpp"
#include "sl_content/scene_manifest.hpp"
#include "sl_content/world_import.hpp"
#include "sl_content/world_import/public_green.hpp"
#include "sl_transport/kit.hpp"

namespace sl_client_gpu::public_joined {

// The refusal of the public-joined start: an Admission error with a fixed detail.
Error refusal(std::string_view detail);

namespace sources {

// The compiled-in pins of the public release (tests inject their own).
struct Pins {
  std::string original_standard;       // SHA-256 of the original Standard pack's pack.json
  std::string layout_sha256;           // SHA-256 of world_layout.json
  sl_content::SourceIdentity source;   // the layout's source identity
  sl_content::PublicGreenPins green;   // the ground sources' exact lengths and digests
};
// The pins of the content release this program is built with.
const Pins& product_pins();

// The bounded read of one public source file: opened, checked as a regular file of at most
// `maximum` bytes, read through maximum + 1.
// Errors: Admission "public source file unreadable" / "public source metadata unreadable" /
// "public source read refused"; Capacity "public source file bound" / "public source byte bound".
// A file that `verified` holds at `path` is taken from there, under the same bounds.
Result<std::vector<std::uint8_t>> read(const std::filesystem::path& path, std::uint64_t maximum,
                                       const sl_content::VerifiedFiles* verified = nullptr);

// The scope and scene in `dir` admitted against `pack` and the world.
// Errors: those of read; Admission "admitted public scene refused".
Result<sl_content::AdmittedScene> scene(const sl_content::AdmittedPack& pack, const std::filesystem::path& dir,
                                        std::span<const std::uint8_t> layout, const sl_content::AdmittedWorld& world,
                                        const sl_content::VerifiedFiles* verified = nullptr);

// Prepared: the admitted public content.
struct Prepared {
  std::shared_ptr<const sl_content::PublicGreenFrame> frame;
  sl_content::PresentationCatalog catalog;
  sl_content::AdmittedPack visual;
  sl_content::AdmittedScene scene;

  static Result<Prepared> load(const std::filesystem::path& standard_root, const std::filesystem::path& geometry,
                               const std::filesystem::path& rules_root, const std::string& visual_root,
                               std::string_view visual_manifest, std::string_view visual_sha256);
  static Result<Prepared> load_shared(const std::filesystem::path& standard_root, const std::filesystem::path& geometry,
                                      const std::filesystem::path& rules_root, const std::string& visual_root,
                                      std::string_view visual_manifest, std::string_view visual_sha256);
  static Result<Prepared> load_selected(const std::filesystem::path& standard_root,
                                        const std::filesystem::path& geometry, const std::filesystem::path& rules_root,
                                        const std::string& visual_root, std::string_view visual_manifest,
                                        std::string_view visual_sha256, bool shared, const Pins& pins = product_pins(),
                                        std::shared_ptr<const sl_content::VerifiedFiles> verified = nullptr);

  // The kit of a direct local connection: a loopback endpoint, then check_discoverable_kit.
  Result<void> check_kit(const sl_transport::ServerKit& kit) const;
  // A kit whose address is discovered: a non-zero port, this world's gameplay identity, this
  // catalog's identity and definition ids.
  Result<void> check_discoverable_kit(const sl_transport::ServerKit& kit) const;
};

}  // namespace sources
}  // namespace sl_client_gpu::public_joined
