#pragma once
// player_signin: the player's browser sign-in, an OAuth 2.0 authorization-code request with PKCE
// (S256) for a native application. The browser visits the provider's HTTPS authorization
// endpoint; the answer comes back to a one-shot HTTP listener on 127.0.0.1. Nothing is exchanged
// with the provider here: the code, the verifier and the redirect address become the player's
// credential for the game server.
//
//   auto pending = player_signin::begin("https://id.example/authorize", "tessary-desktop");
//   open or print pending->url();
//   std::atomic<bool> cancel = false;
//   auto authorization = player_signin::wait(std::move(*pending), cancel, std::chrono::seconds(300));
//
// Everything runs on the caller's thread; no thread is started and no file is read. No error
// carries detail: the code, the state and the provider's error text are never printed or kept.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "sl_platform/net.hpp"

namespace sl_account {

// SignInError: the sign-in's refusals; each kind's name is its debug form.
enum class SignInError : std::uint8_t {
  InvalidConfiguration = 0,
  EntropyUnavailable = 1,
  Socket = 2,
  InvalidWait = 3,
  Cancelled = 4,
  TimedOut = 5,
  CallbackTooLarge = 6,
  MalformedCallback = 7,
  StateMismatch = 8,
  ProviderRefused = 9,
  MissingCode = 10,
};

// The kind's name ("StateMismatch"): its debug form.
std::string_view name(SignInError error) noexcept;
// The display text ("player sign-in: callback state mismatch").
std::string_view display(SignInError error) noexcept;
std::ostream& operator<<(std::ostream& out, SignInError error);

inline constexpr std::size_t MAX_ENDPOINT_BYTES = 2048;
inline constexpr std::size_t MAX_CLIENT_ID_BYTES = 256;
inline constexpr std::size_t MAX_URL_BYTES = 4096;
inline constexpr std::size_t MAX_LINE_BYTES = 4096;
inline constexpr std::size_t MAX_HEAD_LINES = 32;
inline constexpr std::size_t MAX_CODE_BYTES = 512;
inline constexpr std::chrono::seconds MAX_WAIT{600};
inline constexpr std::chrono::milliseconds POLL_PAUSE{10};
inline constexpr std::chrono::milliseconds CONNECTION_TIME{5000};

// The two fixed answers to the browser.
inline constexpr std::string_view SUCCESS_REPLY =
    "HTTP/1.1 200 OK\r\nContent-Length: 45\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\nReturn to the game to finish authentication.\n";
inline constexpr std::string_view REFUSAL_REPLY =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 20\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n"
    "Connection: close\r\n\r\nSign-in refused.\r\n\r\n";

// PendingSignIn: a prepared sign-in, its listener open. Dropping it closes the listener; its
// verifier and state are wiped when it goes.
class PendingSignIn {
 public:
  PendingSignIn(PendingSignIn&&) noexcept = default;
  PendingSignIn& operator=(PendingSignIn&&) noexcept = default;
  ~PendingSignIn();

  // The authorization URL that the browser opens.
  std::string_view url() const noexcept { return url_; }

 private:
  friend struct PendingAccess;
  PendingSignIn(std::string verifier, std::string state, std::string redirect_uri, std::string url,
                sl_platform::net::TcpListener listener)
      : verifier_(std::move(verifier)),
        state_(std::move(state)),
        redirect_uri_(std::move(redirect_uri)),
        url_(std::move(url)),
        listener_(std::move(listener)) {}

  std::string verifier_;
  std::string state_;
  std::string redirect_uri_;
  std::string url_;
  sl_platform::net::TcpListener listener_;
};

// Authorization: what the callback proved, in the order of the browser credential's byte
// strings. The code and the verifier are wiped when it goes.
struct Authorization {
  std::string code;
  std::string verifier;
  std::string redirect_uri;

  Authorization() = default;
  Authorization(Authorization&&) noexcept = default;
  Authorization& operator=(Authorization&&) noexcept = default;
  ~Authorization();
};

namespace player_signin {

// validate_provider
//   Checks an authorization endpoint (an "https://" URL of at most 2048 ASCII bytes with a host
//   name, dotted IPv4 or bracketed IPv6 address, an optional port from 1 to 65535, a "/" after
//   the authority, and no query, fragment, user information, space or backslash) and a public
//   client id (1 to 256 bytes, no control character). Errors: InvalidConfiguration.
std::expected<void, SignInError> validate_provider(std::string_view endpoint, std::string_view client_id);

// begin
//   Draws the state and the PKCE verifier (32 random bytes each, base64url), binds the listener
//   on 127.0.0.1 with a port the system chooses and builds the authorization URL.
//   Errors: InvalidConfiguration (also for a URL over 4096 bytes), EntropyUnavailable, Socket.
std::expected<PendingSignIn, SignInError> begin(std::string_view endpoint, std::string_view client_id);

// wait
//   Waits for the first connection to the listener, reads and checks its request, answers it
//   and returns the code. The first connection decides. `cancel` is read, never written.
//   Errors: every kind but InvalidConfiguration and EntropyUnavailable.
std::expected<Authorization, SignInError> wait(PendingSignIn pending, const std::atomic<bool>& cancel,
                                               std::chrono::nanoseconds timeout);

// The steps of wait, exposed for their tests.
// One query key or value: "%XX" escapes (either case) and "+" as a space; the result must be
// UTF-8 without control characters. Errors: MalformedCallback.
std::expected<std::string, SignInError> percent_decode(std::string_view text);
// The code of a callback query whose state must equal `expected_state`.
std::expected<std::string, SignInError> parse_query(std::string_view query, std::string_view expected_state);

}  // namespace player_signin
}  // namespace sl_account
