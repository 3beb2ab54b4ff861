/*
 * Gets a packaged client ready to start and runs its browser sign-in. play takes the path of the
 * running executable, verifies the package around it, builds a fixed command line from the
 * manifest, parses that with parse_cli and checks the sources it names before it hands back a Cli.
 * credential is a separate path: it begins a sign-in, shows or opens its link, waits, and wraps
 * the authorization for the transport, while sign_in runs the same flow only to report that it
 * worked. Failures are returned as values, as plain text from play and as CredentialError from the
 * sign-in side.
 */
#include "sl_client_gpu/player.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "sl_client_gpu/public_joined.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/process.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::player {

namespace {

// The line and its line feed, written whole; a line that could not be written is an error.
std::expected<void, sl_platform::net::IoError> print_line(std::FILE* out, std::string_view text) {
  return sl_platform::process::write_all(out, std::string(text) + "\n");
}

}  // namespace

// An error that is not a SignInError is read as an IoError. A third alternative in the variant
// would make std::get throw here and in debug, so both must change with it.
std::string CredentialError::display() const {
  if (const auto* kind = std::get_if<sl_account::SignInError>(&error)) return std::string(sl_account::display(*kind));
  return std::get<sl_platform::net::IoError>(error).text();
}

std::string CredentialError::debug() const {
  if (const auto* kind = std::get_if<sl_account::SignInError>(&error)) return std::string(sl_account::name(*kind));
  const auto& io = std::get<sl_platform::net::IoError>(error);
  // A zero os_code means the system gave no error number, so the stored message is shown.
  // Otherwise the text comes from strerror and io.message is not used: code 2 on Linux reads "No
  // such file or directory".
  if (io.os_code == 0)
    return "Custom { kind: " + std::string(sl_platform::net::io_kind_name(io.kind)) +
           ", error: " + sl_platform::text::quoted(io.message) + " }";
  return "Os { code: " + std::to_string(io.os_code) + ", kind: " + std::string(sl_platform::net::io_kind_name(io.kind)) +
         ", message: " + sl_platform::text::quoted(std::strerror(io.os_code)) + " }";
}

std::expected<void, sl_platform::net::IoError> open_browser(const std::string& url) {
  return sl_platform::process::open_url(url);
}

// Blocks until the sign-in finishes, fails or runs out of the given wait. The link comes from the
// pending sign-in, so begin must succeed before anything is printed or opened.
std::expected<sl_transport::Credential, CredentialError> credential(std::string_view endpoint,
                                                                    std::string_view client_id, bool manual,
                                                                    std::FILE* out, const Opener& opener,
                                                                    std::chrono::nanoseconds wait) {
  auto pending = sl_account::player_signin::begin(endpoint, client_id);
  if (!pending) return std::unexpected(CredentialError{pending.error()});
  // A link or a line the user never sees ends it before any wait, as a browser that cannot be
  // opened does; the pending sign-in goes first: its listener is closed and nothing waits.
  const auto refuse = [&](const sl_platform::net::IoError& error) {
    { auto dropped = std::move(*pending); }
    // The pending sign-in has already been destroyed with the local it was moved into. The error
    // refers to the result of the print or the opener, not to the sign-in, so it is still valid
    // here.
    return std::unexpected(CredentialError{error});
  };
  // Manual mode prints the link and never calls the opener. Otherwise the link is not printed, so
  // an opener that fails ends the sign-in instead of leaving the user with nothing to follow.
  if (manual) {
    if (auto printed = print_line(out, "Sign in on this computer: " + std::string(pending->url())); !printed)
      return refuse(printed.error());
  } else if (auto opened = opener(std::string(pending->url())); !opened) {
    return refuse(opened.error());
  }
  if (auto printed = print_line(out, "Finish signing in in your browser. Close this command to cancel."); !printed)
    return refuse(printed.error());
  // Being const, this flag cannot be set: the user cancels by closing the command, as the printed
  // line says.
  const std::atomic<bool> cancel = false;
  // The pending sign-in is moved away here, so refuse must not be used past this point.
  auto authorization = sl_account::player_signin::wait(std::move(*pending), cancel, wait);
  if (!authorization) return std::unexpected(CredentialError{authorization.error()});
  // The fields are filled by position and share one type, so a swapped pair would still compile.
  // Keep the order code, verifier, redirect address.
  return sl_transport::Credential{sl_transport::Credential::BrowserAuthorization{
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->code)),
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->verifier)),
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->redirect_uri))}};
}

// Success means only that an authorization arrived. A closing line that cannot be printed turns
// even a completed sign-in into an error.
std::expected<void, CredentialError> sign_in(std::string_view endpoint, std::string_view client_id, bool manual,
                                             std::FILE* out, const Opener& opener, std::chrono::nanoseconds wait) {
  auto obtained = credential(endpoint, client_id, manual, out, opener, wait);
  if (!obtained) return std::unexpected(std::move(obtained.error()));
  // The credential is dropped here: nothing is stored, printed or sent.
  if (auto printed =
          print_line(out, "Browser authorization received. This command has no selected realm connection.");
      !printed)
    return std::unexpected(CredentialError{printed.error()});
  return {};
}

// Each value is its own element, so paths with spaces need no quoting. dir must come without a
// trailing slash, since one is added: "/opt/game" gives "/opt/game/realm.kit".
std::vector<std::string> public_joined_arguments(const package::Options& o, const std::string& dir,
                                                 const package::Manifest& manifest) {
  const auto at = [&](std::string_view name) { return dir + "/" + std::string(name); };
  std::vector<std::string> args = {std::string(package::EXECUTABLE_NAME),
                                   "public-joined",
                                   "--shared-households",
                                   "--profile",
                                   "standard",
                                   "--standard-root",
                                   at("standard"),
                                   "--geometry-inputs",
                                   at("geometry"),
                                   "--rules-root",
                                   at("rules"),
                                   "--kit",
                                   at("realm.kit"),
                                   "--pack-root",
                                   at("visual"),
                                   "--sha256",
                                   manifest.visual_sha256,
                                   "--authorize-endpoint",
                                   manifest.authorize_endpoint,
                                   "--client-id",
                                   manifest.client_id};
  // After verify_package, a host is present exactly when the manifest uses the second schema.
  if (manifest.discovery_host) args.insert(args.end(), {"--discovery-host", *manifest.discovery_host});
  // Options from here on are passed along only when set. verify_only is not among them, because
  // play acts on it itself.
  if (o.manual_browser) args.emplace_back("--manual-browser");
  if (o.gui_drive_dir) args.insert(args.end(), {"--gui-drive-dir", *o.gui_drive_dir});
  if (o.report_dir) args.insert(args.end(), {"--report-dir", *o.report_dir});
  if (o.validation_frames) args.insert(args.end(), {"--validation-frames", std::to_string(*o.validation_frames)});
  if (o.move_keys) args.insert(args.end(), {"--move-keys", *o.move_keys});
  if (o.turn_keys) args.insert(args.end(), {"--turn-keys", *o.turn_keys});
  return args;
}

// The link is resolved to the real file, so a start through a symbolic link still finds the
// package beside the executable and not beside the link.
std::expected<std::string, std::string> running_executable() {
  auto path = sl_platform::fs::canonicalize("/proc/self/exe");
  if (!path) return std::unexpected(path.error().message());
  return *path;
}

// Has three outcomes: an error text, an empty optional when only verification was asked for, or
// the Cli to run.
std::expected<std::optional<Cli>, std::string> play(const package::Options& options, const std::string& executable,
                                                    std::FILE* out) {
  // 3-4: the packaged name, byte for byte, and the directory that holds it.
  const std::size_t slash = executable.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(executable)
                                                           : std::string_view(executable).substr(slash + 1);
  // A slash at index 0 would leave an empty directory, and no slash leaves none at all, so both
  // are refused along with a wrong name. For "/opt/tessary/x" the slash is at 12, the name is "x"
  // and the directory "/opt/tessary".
  if (name != package::EXECUTABLE_NAME || slash == std::string::npos || slash == 0)
    return std::unexpected(package::package_refused().debug());
  const std::string dir = executable.substr(0, slash);
  // 5: the package.
  // The payloads' bytes are kept as they are verified, so the content check below admits exactly
  // those bytes without reading and hashing them again.
  auto verified = std::make_shared<sl_content::VerifiedFiles>();
  auto manifest = package::verify_package(dir, verified.get());
  if (!manifest) return std::unexpected(manifest.error().debug());
  // 6-8: the fixed command line, parsed by the program's own parser.
  const std::vector<std::string> args = public_joined_arguments(options, dir, *manifest);
  auto cli = parse_cli(args);
  if (!cli) return std::unexpected(cli.error().text);
  // This pointer looks into cli, so cli may be moved only after its last use.
  const auto* joined = std::get_if<public_joined::Options>(&cli->command);
  if (joined == nullptr) return std::unexpected(package::package_refused().debug());
  // 9: the packaged content and realm, before any credential or browser.
  if (auto checked = public_joined::verify_sources(*joined, *cli, std::move(verified)); !checked)
    return std::unexpected(checked.error().debug());
  // Comes after verify_sources, so a verify-only run passes the same checks as a real start.
  if (options.verify_only) {
    if (auto printed = print_line(out, "Tessary package files verified."); !printed)
      return std::unexpected(printed.error().text());
    return std::optional<Cli>{};
  }
  return std::optional<Cli>(std::move(*cli));
}

}  // namespace sl_client_gpu::player
