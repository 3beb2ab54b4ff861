/*
 * Collects the facts a new report starts with and picks the folder for drafts. startup() reads the
 * admitted pack and the build facts and passes them to startup_with(), which records what is well
 * formed and leaves the rest unavailable. set_renderer() needs the pack's profile, so it has no
 * effect until a pack is in the context.
 */
#include "sl_client_gpu/reporting/ui/context.hpp"

#include <cstdlib>

#include "sl_client_gpu/provenance.hpp"
#include "sl_content/pack_manifest.hpp"

namespace sl_client_gpu::reporting::ui {

BuildFacts build_facts() {
  BuildFacts out;
  if (auto digest = provenance::executable_sha256()) out.executable_sha256 = provenance::hex(*digest);
  // With no known commit the reference is empty, which fails the 40-digit check in startup_with(),
  // so the build is left unavailable.
  out.source_ref = provenance::source_commit().value_or("");
  out.dirty = std::string(provenance::build_facts().dirty);
  return out;
}

br::ReportContext startup_with(const BuildFacts& build, std::string_view pack_id, std::string_view manifest_sha256,
                               br::Profile profile) {
  auto context = br::ReportContext::unavailable(br::Platform::Linux);
  if (build.executable_sha256 && br::valid_hex(build.source_ref, 40)) {
    // Text other than "true" or "false" leaves the dirty state unknown instead of passing for a
    // clean build.
    br::Available<bool> dirty = br::Available<bool>::unknown(br::Unavailable::NotCaptured);
    if (build.dirty == "true") dirty = br::Available<bool>::known(true);
    if (build.dirty == "false") dirty = br::Available<bool>::known(false);
    context.build = br::build_fact(*build.executable_sha256, build.source_ref, std::move(dirty));
  }
  // A pack fact that would break the context's rules is left out rather than poison every draft.
  (void)context.add_pack(br::PackContext{std::string(pack_id), std::string(manifest_sha256), profile});
  return context;
}

br::ReportContext startup(const sl_content::AdmittedPack& pack) {
  br::Profile profile = br::Profile::Standard;
  switch (pack.manifest().profile) {
    case sl_content::AssetProfile::Standard: profile = br::Profile::Standard; break;
    case sl_content::AssetProfile::Hd: profile = br::Profile::Hd; break;
    case sl_content::AssetProfile::Compact: profile = br::Profile::Compact; break;
  }
  return startup_with(build_facts(), pack.manifest().pack_id, pack.manifest_sha256(), profile);
}

void set_renderer(br::ReportContext& context, GpuBackend backend) {
  // The render entry repeats the first pack's profile, so without a pack it can't be filled in.
  if (context.packs.empty()) return;
  br::Renderer renderer = br::Renderer::Vulkan;
  switch (backend) {
    case GpuBackend::Vulkan: renderer = br::Renderer::Vulkan; break;
    case GpuBackend::Metal: renderer = br::Renderer::Metal; break;
    case GpuBackend::Dx12: renderer = br::Renderer::Dx12; break;
    case GpuBackend::Other: return;
  }
  context.render = br::Available<br::RenderContext>::known(br::RenderContext{renderer, context.packs.front().profile});
}

// Uses XDG_DATA_HOME only when it is an absolute path; a relative or empty value falls back to
// HOME. With HOME set to "/home/u" the base is "/home/u/.local/share". Returns nothing when
// neither helps.
std::optional<std::string> default_root(const Environment& environment) {
  std::optional<std::string> base;
  if (auto xdg = environment("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else if (auto home = environment("HOME"); home && !home->empty()) {
    base = *home + (home->back() == '/' ? "" : "/") + ".local/share";
  }
  if (!base) return std::nullopt;
  if (base->back() != '/') *base += '/';
  return *base + "tessary/v3/report-drafts";
}

std::optional<std::string> default_root() {
  return default_root([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace sl_client_gpu::reporting::ui
