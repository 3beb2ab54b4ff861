#pragma once
// reporting/ui/context: the report facts gathered once at start-up, and the default draft root.
//
//   auto base = startup(admitted_pack);        // build, platform and pack facts
//   set_renderer(base, GpuBackend::Vulkan);     // after each GPU device creation
//   auto root = default_root();                 // $XDG_DATA_HOME/tessary/v3/report-drafts
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sl_client_core/bug_report.hpp"

namespace sl_content {
class AdmittedPack;
}

namespace sl_client_gpu::reporting::ui {

namespace br = sl_client_core::bug_report;

// The build facts of this program: the executable's SHA-256 (none when it cannot be read), the
// compiled-in source revision and dirty flag text.
struct BuildFacts {
  std::optional<std::string> executable_sha256;
  std::string source_ref;
  std::string dirty;
};
BuildFacts build_facts();

// startup: every fact unavailable but the platform, then the build (only when both the digest
// and a 40-digit lower-case revision are there) and one pack fact.
br::ReportContext startup(const sl_content::AdmittedPack& pack);
br::ReportContext startup_with(const BuildFacts& build, std::string_view pack_id, std::string_view manifest_sha256,
                               br::Profile profile);

enum class GpuBackend : std::uint8_t { Vulkan, Metal, Dx12, Other };
// Fills the render facts from the first pack's profile; ignores a context without packs and
// backends other than the three named.
void set_renderer(br::ReportContext& context, GpuBackend backend);

// default_root: XDG_DATA_HOME when it is an absolute path, else HOME/.local/share, joined with
// "tessary/v3/report-drafts"; none when neither serves. Never a temporary or working directory.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> default_root(const Environment& environment);
std::optional<std::string> default_root();

}  // namespace sl_client_gpu::reporting::ui
