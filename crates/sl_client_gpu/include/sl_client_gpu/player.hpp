#pragma once
// player: the executable's side of the browser sign-in. `credential` runs one whole sign-in and
// turns its result into the player's transport credential; `sign_in` is the `sign-in` command.
//
//   auto credential = player::credential(endpoint, client_id, /*manual=*/true);
//   // prints "Sign in on this computer: <url>" and waits up to 300 s for the callback
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "sl_account/player_signin.hpp"
#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/player/package.hpp"
#include "sl_platform/net.hpp"
#include "sl_transport/credential.hpp"

namespace sl_client_gpu::player {

// How long the sign-in waits for the browser's callback.
inline constexpr std::chrono::seconds SIGN_IN_WAIT{300};

// CredentialError: a sign-in refusal (its debug form is the kind's name) or the failure to start
// the browser.
struct CredentialError {
  std::variant<sl_account::SignInError, sl_platform::net::IoError> error;

  std::string display() const;
  // "TimedOut"; `Custom { kind: Other, error: "The browser could not be opened." }`;
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`.
  std::string debug() const;
};

// Hands a URL to the user's default browser and waits for the handler (not the browser).
using Opener = std::function<std::expected<void, sl_platform::net::IoError>(const std::string& url)>;
std::expected<void, sl_platform::net::IoError> open_browser(const std::string& url);

// credential
//   begin, then the link printed (`manual`) or opened, "Finish signing in in your browser. Close
//   this command to cancel." printed, then the wait; the result as the browser credential (code,
//   verifier, redirect URI). A browser that cannot be opened, or a line that cannot be written
//   (its write's error), ends it before any wait, the listener closed. Lines go to `out`.
std::expected<sl_transport::Credential, CredentialError> credential(std::string_view endpoint,
                                                                    std::string_view client_id, bool manual,
                                                                    std::FILE* out = stdout,
                                                                    const Opener& opener = open_browser,
                                                                    std::chrono::nanoseconds wait = SIGN_IN_WAIT);

// The `sign-in` command: a credential obtained and dropped, then "Browser authorization
// received. This command has no selected realm connection." (a failed write is an error).
std::expected<void, CredentialError> sign_in(std::string_view endpoint, std::string_view client_id, bool manual,
                                             std::FILE* out = stdout, const Opener& opener = open_browser,
                                             std::chrono::nanoseconds wait = SIGN_IN_WAIT);

// play
//   The package beside `executable` (canonical path; its name must be the packaged executable's)
//   verified, the fixed `public-joined` command line built from it and parsed, its sources
//   verified. With --verify-only the line "Tessary package files verified." goes to `out` and
//   nothing more is asked; otherwise the parsed command line to run. Errors: the debug form of
//   the failure (the package refusal, an operating-system error, the parser's message, a
//   public-joined refusal); the text of a failed write of the line.
std::expected<std::optional<Cli>, std::string> play(const package::Options& options, const std::string& executable,
                                                    std::FILE* out = stdout);
// The argument list `play` builds for the package in `package_dir`.
std::vector<std::string> public_joined_arguments(const package::Options& options, const std::string& package_dir,
                                                 const package::Manifest& manifest);
// The canonical path of the running executable.
std::expected<std::string, std::string> running_executable();

}  // namespace sl_client_gpu::player
