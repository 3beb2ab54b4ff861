#pragma once
// cli: the command line of tessary_gpu, parsed into one `Cli` value.
//
//   auto cli = parse_cli({"tessary_gpu", "smoke", "--out", "probe", "--profile", "compact"});
//   if (!cli) { cli.error().kind == CliError::Kind::Usage; cli.error().text; }  // parser's words
//   std::get<SmokeOptions>(cli->command).out == "probe";
//
// Every parse builds a fresh parser; nothing is kept between calls. Global options are accepted
// before or after the subcommand name. No option has a short form and there is no version option.
// Every option or flag given twice is a usage error, except --target-mm of `scene`, whose
// occurrences (exactly three values each: three arguments or one comma-separated) append to one
// list. A flag takes no value ("--report-open=false" is a usage error). "--option=" gives the
// option the empty value, exactly as "--option ''" does, and never takes the argument after it;
// a path option refuses the empty value ("--out: an empty path is refused"), a text option keeps
// it. Integers are decimal digits only (a sign only where the type is signed) and must fit their
// type. `public-joined` needs --operator-credential-file unless both --authorize-endpoint and
// --client-id are given. Unexpected arguments are named in the order given.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sl_client_gpu/scene_preview.hpp"
#include "sl_content/pack_manifest.hpp"

namespace sl_client_gpu {

// The asset profile of --profile; the values are the lower-case names.
enum class Profile : std::uint8_t { Standard, Hd, Compact };
sl_content::AssetProfile to_asset_profile(Profile profile) noexcept;

// The report form's opening key and pad button.
enum class ReportKey : std::uint8_t { F8, F9, F10 };
enum class ReportButton : std::uint8_t { Start, LeftShoulder };

// `smoke`.
struct SmokeOptions {
  std::string out = "build/probes/v3/gpu-client";
  std::uint32_t width = 960;
  std::uint32_t height = 640;
};

// `window`.
struct WindowOptions {
  std::uint64_t frames = 0;
  std::optional<std::string> diagnostics;
  bool consent_diagnostics = false;
  std::optional<std::string> report_dir;
  ReportKey report_key = ReportKey::F8;
  ReportButton report_button = ReportButton::Start;
  bool report_open = false;
};

// `provenance` takes no options.
struct ProvenanceOptions {};

// `sign-in`.
struct SignInOptions {
  std::string authorize_endpoint;
  std::string client_id;
  bool manual_browser = false;
};

namespace player::package {
// `play`; the default value is what a start without arguments runs.
struct Options {
  bool verify_only = false;
  bool manual_browser = false;
  std::optional<std::string> gui_drive_dir;
  std::optional<std::uint64_t> validation_frames;
  std::optional<std::string> report_dir;
  std::optional<std::string> move_keys;
  std::optional<std::string> turn_keys;
};
}  // namespace player::package

namespace joined_diagnostic {
// `joined-diagnostic`.
struct Options {
  std::string kit;
  std::string operator_credential_file;
  std::uint64_t duration_secs = 60;
  std::optional<std::string> report_dir;
  ReportKey report_key = ReportKey::F8;
  ReportButton report_button = ReportButton::Start;
  bool report_open = false;
  std::optional<std::string> observation_file;
};
}  // namespace joined_diagnostic

namespace public_joined {
// `public-joined`.
struct Options {
  std::string standard_root;
  std::string geometry_inputs;
  std::string rules_root;
  std::string kit;
  std::optional<std::string> discovery_host;
  std::optional<std::string> operator_credential_file;
  bool shared_households = false;
  std::optional<std::string> authorize_endpoint;
  std::optional<std::string> client_id;
  bool manual_browser = false;
  std::optional<std::uint64_t> validation_frames;
  std::optional<std::string> public_diagnostics;
  std::optional<std::string> local_lifecycle_root;
  std::optional<std::uint64_t> local_lifecycle_deadline_ticks;
  std::optional<std::uint8_t> local_lifecycle_generation;
  std::optional<std::string> report_dir;
  ReportKey report_key = ReportKey::F8;
  ReportButton report_button = ReportButton::Start;
  bool report_open = false;
  std::optional<std::string> gui_drive_dir;
  std::string move_keys = "wasd";
  std::string turn_keys = "qe";
};
}  // namespace public_joined

// The subcommand with its options, in the order the help lists them.
using Command = std::variant<SignInOptions, player::package::Options, joined_diagnostic::Options,
                             scene_preview::Options, public_joined::Options, ProvenanceOptions, SmokeOptions,
                             WindowOptions>;

// The smoke fixture's asset, the default of --asset.
inline constexpr std::string_view DEFAULT_ASSET = "fixture.glider";
inline constexpr std::string_view DEFAULT_MANIFEST = "pack.json";

// Cli: the subcommand and the five global options.
struct Cli {
  Command command;
  std::optional<std::string> pack_root;
  std::string manifest = std::string(DEFAULT_MANIFEST);
  std::optional<std::string> sha256;
  Profile profile = Profile::Compact;
  std::string asset = std::string(DEFAULT_ASSET);

  // Whether every global option holds its default value (an explicit default counts as default).
  bool globals_at_defaults() const noexcept;
};

// CliError: a help request (the help text, for standard output) or a usage error (the parser's
// message, for standard error).
struct CliError {
  enum class Kind : std::uint8_t { Help, Usage };
  Kind kind = Kind::Usage;
  std::string text;
};

// terminal_safe
//   `text` for one line of a terminal: control characters (C0, DEL, C1) written as \n, \r, \t or
//   \u{hex}, and a byte that is not part of valid UTF-8 as \x{hh}; everything else unchanged.
std::string terminal_safe(std::string_view text);

// parse_cli
//   Parses `args` (program name first) with a fresh parser. Never throws and never exits.
std::expected<Cli, CliError> parse_cli(std::span<const std::string> args);

}  // namespace sl_client_gpu
