// tessary_gpu: the program's entry. Parses the command line and admits the command in a fixed
// order: play, sign-in, provenance, joined-diagnostic, public-joined, scene without a pack,
// pack admission, scene, the asset load, then smoke or window. The requested asset is decoded
// before any window, surface or GPU device exists.
//
// Exit status: 0 on success; 1 with one line "Error: <diagnostic form>" on standard error when
// the command fails; 2 with the parser's message on standard error for a usage error; a help
// request prints the help on standard output and exits 0. Every line written to standard error
// has its control characters escaped, so no argument or file name can forge a line or drive
// the terminal. Output that could not be written (a full device, an I/O error) fails the command
// with the system's text, help included; a closed pipe ends the program by SIGPIPE, as ever.
// Descriptors 0 to 2 are made open before anything else (on /dev/null where closed), so no file
// or connection the program opens can stand in for a standard stream.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/diagnostics.hpp"
#include "sl_client_gpu/joined_diagnostic.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/player.hpp"
#include "sl_client_gpu/provenance.hpp"
#include "sl_client_gpu/public_joined.hpp"
#include "sl_client_gpu/reporting/ui/context.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"
#include "sl_client_gpu/scene_preview.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_client_gpu/smoke_capture.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/process.hpp"
#include "sl_platform/text.hpp"

namespace {

using namespace sl_client_gpu;

// How the program ends when it does not succeed: an error's diagnostic form (the text after
// "Error: ", status 1), the parser's usage message (status 2) or the help text (status 0).
struct Failure {
  enum class Kind : std::uint8_t { Error, Usage, Help };
  std::string form;
  Kind kind = Kind::Error;
};
using Outcome = std::expected<void, Failure>;

// A refusal text of the front door: quoted, escaped.
Failure refusal(std::string_view text) { return Failure{sl_platform::text::quoted(text)}; }
Failure failure(const Error& error) { return Failure{error.debug()}; }
Failure failure(const sl_content::AdmissionError& error) { return Failure{error.debug()}; }

// The report form's draft root: --report-dir, else the platform's per-user default. With neither,
// or with a root the draft store would refuse to open (relative, or with a "." or ".."
// component), the window would have nowhere to keep a draft: the command ends before any window
// or session.
std::expected<std::filesystem::path, Failure> report_root_or_refuse(const std::optional<std::string>& report_dir) {
  auto root = reporting::ui::checked_report_root(report_dir);
  if (!root) return std::unexpected(failure(root.error()));
  return std::filesystem::path(*root);
}
// An operating-system or writer failure: its own text.
Failure os_failure(std::string_view text) { return Failure{std::string(text)}; }

std::string escape_controls(std::string_view text) { return terminal_safe(text); }

// Standard error: nothing is left to tell when it fails.
void write_error(const std::string& text) { (void)sl_platform::process::write_all(stderr, text); }

// ---------------------------------------------------------------------------------------------
// Commands of the player entry and the joined session.

Outcome run_sign_in(const SignInOptions& options) {
  auto signed_in = player::sign_in(options.authorize_endpoint, options.client_id, options.manual_browser);
  if (!signed_in) return std::unexpected(Failure{signed_in.error().debug()});
  return {};
}

// The start (observation reservation, kit, loopback test, token file, connect), then the window
// over the connected host, which writes the observation document into the reserved file when it
// ends (a refusal before the window leaves that file on disk, empty).
Outcome run_joined_diagnostic(const joined_diagnostic::Options& options) {
  auto root = report_root_or_refuse(options.report_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  auto started = joined_diagnostic::start(
      {options.kit, options.operator_credential_file, options.duration_secs, options.observation_file});
  if (!started) return std::unexpected(Failure{started.error().diagnostic()});
  // The report options exactly as for `window`.
  native_window::ReportOptions reports;
  reports.root = std::move(*root);
  reports.open = options.report_open;
  reports.bindings = reporting::ui::report_bindings(options.report_key, options.report_button);
  if (auto ran = native_window::run_joined_diagnostic(std::move(started->host), std::move(reports),
                                                     std::move(started->observation));
      !ran)
    return std::unexpected(failure(ran.error()));
  return {};
}

Outcome run_public_joined(const Cli& cli, const public_joined::Options& options) {
  auto ran = public_joined::run(options, cli);
  if (!ran) return std::unexpected(Failure{std::move(ran.error())});
  return {};
}

Outcome run_play(const player::package::Options& options) {
  auto executable = player::running_executable();
  if (!executable) return std::unexpected(os_failure(executable.error()));
  auto played = player::play(options, *executable);
  if (!played) return std::unexpected(Failure{std::move(played.error())});
  if (!*played) return {};  // verified only
  const Cli& cli = **played;
  return run_public_joined(cli, std::get<public_joined::Options>(cli.command));
}

Outcome run_window(AssetLibrary library, const Cli& cli, const WindowOptions& options) {
  // The consented diagnostics start after the asset library exists and before the window opens;
  // a refusal ends the program before any window.
  auto root = report_root_or_refuse(options.report_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  std::optional<diagnostics::NativeDiagnostics> native;
  if (options.diagnostics) {
    auto started = diagnostics::NativeDiagnostics::start(*options.diagnostics, library.pack(), cli.asset,
                                                         options.consent_diagnostics);
    if (!started) return std::unexpected(failure(started.error()));
    native = std::move(*started);
  }
  native_window::ReportOptions report;
  report.root = std::move(*root);
  report.open = options.report_open;
  report.bindings = reporting::ui::report_bindings(options.report_key, options.report_button);
  report.context = reporting::ui::startup(library.pack());
  auto ran = native_window::run(std::move(library), cli.asset, options.frames, std::move(report), std::move(native));
  if (!ran) return std::unexpected(failure(ran.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Commands of the front door.

Outcome run_provenance() {
  const sl_platform::json::WriteOptions pretty{sl_platform::json::Style::Pretty, sl_platform::json::MemberOrder::Sorted};
  auto printed = sl_platform::process::print(sl_platform::json::write(provenance::source_receipt(), pretty) + "\n");
  if (!printed) return std::unexpected(os_failure(printed.error().text()));
  return {};
}

Outcome run_smoke(AssetLibrary library, const Cli& cli, const SmokeOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(options.out, ec);
  if (ec) return std::unexpected(os_failure(ec.message()));
  auto captured = smoke_capture::capture(library, cli.asset, options.out, options.width, options.height);
  if (!captured) {
    if (auto written = smoke_capture::write_failure(options.out, captured.error()); !written)
      return std::unexpected(os_failure(written.error()));
    return std::unexpected(failure(captured.error()));
  }
  return {};
}

Outcome dispatch(std::span<const std::string> args) {
  // 1. No arguments at all: play with its default options, without parsing.
  if (args.size() == 1) return run_play(player::package::Options{});
  // 2. Parse (usage errors and help are handled by the caller).
  auto parsed = parse_cli(args);
  if (!parsed)
    return std::unexpected(Failure{std::move(parsed.error().text), parsed.error().kind == CliError::Kind::Help
                                                                       ? Failure::Kind::Help
                                                                       : Failure::Kind::Usage});
  const Cli& cli = *parsed;
  // 3-7. Commands that take no pack.
  if (const auto* play = std::get_if<player::package::Options>(&cli.command)) {
    if (!cli.globals_at_defaults()) return std::unexpected(refusal("play uses only its verified packaged content"));
    return run_play(*play);
  }
  if (const auto* sign_in = std::get_if<SignInOptions>(&cli.command)) return run_sign_in(*sign_in);
  if (std::holds_alternative<ProvenanceOptions>(cli.command)) return run_provenance();
  if (const auto* joined = std::get_if<joined_diagnostic::Options>(&cli.command)) {
    if (!cli.globals_at_defaults())
      return std::unexpected(
          refusal("joined-diagnostic uses only synthetic markers; art/pack options are unavailable"));
    return run_joined_diagnostic(*joined);
  }
  if (const auto* joined = std::get_if<public_joined::Options>(&cli.command)) return run_public_joined(cli, *joined);
  const auto* scene = std::get_if<scene_preview::Options>(&cli.command);
  // 8. The scene preview needs an explicit pack.
  if (scene && !cli.pack_root)
    return std::unexpected(refusal("scene preview requires an explicit --pack-root and --sha256"));
  // 9. Pack admission.
  std::optional<sl_content::AdmittedPack> pack;
  if (cli.pack_root) {
    if (!cli.sha256) return std::unexpected(refusal("--pack-root requires --sha256"));
    auto admitted = sl_content::admit_pack(*cli.pack_root, cli.manifest, *cli.sha256, to_asset_profile(cli.profile));
    if (!admitted) return std::unexpected(failure(admitted.error()));
    pack = std::move(*admitted);
  } else {
    if (cli.profile != Profile::Compact)
      return std::unexpected(refusal("fixture has only Compact bytes; supply a real admitted Standard/HD pack"));
    auto admitted = smoke::admit_fixture();
    if (!admitted) return std::unexpected(failure(admitted.error()));
    pack = std::move(*admitted);
  }
  // 10. The scene preview.
  if (scene) {
    auto previewed = scene_preview::run(std::move(*pack), *scene);
    if (!previewed) return std::unexpected(failure(previewed.error()));
    return {};
  }
  // 11. The asset, decoded before any window or device exists.
  AssetLibrary library(std::move(*pack), Limits::defaults());
  if (auto loaded = library.load(cli.asset); !loaded) return std::unexpected(failure(loaded.error()));
  // 12-13.
  if (const auto* smoke = std::get_if<SmokeOptions>(&cli.command)) return run_smoke(std::move(library), cli, *smoke);
  if (const auto* window = std::get_if<WindowOptions>(&cli.command))
    return run_window(std::move(library), cli, *window);
  // 14.
  return {};
}

}  // namespace

int run_program(int argc, char** argv) {
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.empty()) args.emplace_back("tessary_gpu");
    auto outcome = dispatch(args);
    if (!outcome && outcome.error().kind == Failure::Kind::Help) {
      (void)sl_platform::process::print(outcome.error().form);
      outcome = {};
    }
    // Success only when all that the command printed reached standard output.
    if (outcome) {
      const auto lost = sl_platform::process::output_failure();
      if (!lost) return 0;
      outcome = std::unexpected(os_failure(lost->text()));
    }
    const Failure& end = outcome.error();
    if (end.kind == Failure::Kind::Usage) {
      write_error(escape_controls(end.form) + "\nRun with --help for more information.\n");
      return 2;
    }
    write_error("Error: " + escape_controls(end.form) + "\n");
    return 1;
  } catch (const std::exception& error) {
    write_error("Error: " + escape_controls(error.what()) + "\n");
    return 1;
  } catch (...) {
    write_error("Error: unexpected failure\n");
    return 1;
  }
}

int main(int argc, char** argv) {
  // First of all, before any file, socket or library opens a descriptor.
  if (auto opened = sl_platform::process::open_standard_streams(); !opened) {
    write_error("Error: " + escape_controls(opened.error().text()) + "\n");
    return 1;
  }
  const int code = run_program(argc, argv);
  // A diagnostics thread that outlived its bound must not run into static destruction.
  if (sl_client_gpu::diagnostics::thread_still_running()) sl_client_gpu::diagnostics::leave_process(code);
  return code;
}
