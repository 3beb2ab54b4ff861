/*
 * Builds an authorization URL around fresh secrets and an open loopback listener, then turns one
 * browser request into an Authorization. begin binds before it writes the URL, because the
 * redirect address carries the port the system chose. wait takes over the PendingSignIn, polls
 * non-blocking sockets so that cancel and the deadline are seen between reads, and hands the
 * connection to parse_callback. That reads the head line by line and passes the query to
 * parse_query, which compares the state before it judges the code. The verifier then moves from
 * the PendingSignIn to the Authorization, and the destructors wipe what each still holds.
 */
#include "sl_account/player_signin.hpp"

#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "sl_account/base64url.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/text.hpp"

namespace sl_account {

namespace {

using Clock = std::chrono::steady_clock;
using sl_platform::net::IoKind;

// Both tables are indexed by the enum's number, so their order must follow SignInError:
// StateMismatch is 8 and takes the ninth entry. A new kind needs an entry in each table and a
// larger array size.
constexpr std::array<std::string_view, 11> NAMES = {
    "InvalidConfiguration", "EntropyUnavailable", "Socket",          "InvalidWait",
    "Cancelled",            "TimedOut",           "CallbackTooLarge", "MalformedCallback",
    "StateMismatch",        "ProviderRefused",    "MissingCode"};
constexpr std::array<std::string_view, 11> DISPLAYS = {
    "player sign-in: invalid provider configuration", "player sign-in: entropy unavailable",
    "player sign-in: loopback socket unavailable",     "player sign-in: invalid wait bound",
    "player sign-in: cancelled",                       "player sign-in: callback timed out",
    "player sign-in: callback exceeds bounds",         "player sign-in: malformed callback",
    "player sign-in: callback state mismatch",         "player sign-in: provider refused",
    "player sign-in: callback has no code"};

// The zeroing comes first because clear() only resets the length and leaves the old bytes in the
// buffer. It covers size() bytes, so call it while the string still holds its text.
void wipe(std::string& s) noexcept {
  sl_platform::crypto::secure_zero(s.data(), s.size());
  s.clear();
}

std::unexpected<SignInError> fail(SignInError e) { return std::unexpected(e); }

// Takes a code point, not a byte: U+0080 to U+009F take two bytes in UTF-8 and can only be
// recognised after decoding.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Every character of `s` passes `ok`; false for invalid UTF-8.
template <class Ok>
bool all_chars(std::string_view s, Ok ok) {
  // The index moves by the decoded length, so ok sees whole code points. An empty string passes; a
  // caller that needs text must check for that itself.
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = sl_platform::text::decode_utf8(s, i);
    if (!cp || !ok(cp->value)) return false;
    i += cp->length;
  }
  return true;
}

bool ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool valid_host_name(std::string_view host) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!ascii_alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the sum small: value is at most 65535 before the next step,
    // so it cannot pass 655359 and never wraps, however long the text. Leading zeros are accepted,
    // so "0443" is 443.
    if (value > 65535) return false;
  }
  return value >= 1;
}

bool ieq(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::expected<void, SignInError> check_wait(const std::atomic<bool>& cancel, Clock::time_point deadline) {
  // Cancellation is tested first, so a sign-in that is both cancelled and late reports Cancelled.
  if (cancel.load(std::memory_order_acquire)) return fail(SignInError::Cancelled);
  if (Clock::now() >= deadline) return fail(SignInError::TimedOut);
  return {};
}

std::expected<void, SignInError> pause_poll(const std::atomic<bool>& cancel, Clock::time_point deadline) {
  if (auto st = check_wait(cancel, deadline); !st) return st;
  const auto left = deadline - Clock::now();
  // The sleep is cut to the time left: with 3 ms to go it sleeps 3 ms, not 10. If the deadline
  // passes after the check above, left is negative and sleep_for does not wait.
  std::this_thread::sleep_for(left < POLL_PAUSE ? left : Clock::duration(POLL_PAUSE));
  return {};
}

// Reads one byte per call so that nothing beyond the newline is taken from the socket; the next
// call then starts at the next line with no buffer to carry over. The deadline is tested before
// each byte, so a slow sender cannot stretch it.
std::expected<std::string, SignInError> read_callback_line(sl_platform::net::TcpStream& connection,
                                                           const std::atomic<bool>& cancel,
                                                           Clock::time_point deadline) {
  std::string line;
  line.reserve(MAX_LINE_BYTES);
  for (;;) {
    if (auto st = check_wait(cancel, deadline); !st) return std::unexpected(st.error());
    std::uint8_t byte = 0;
    auto got = connection.receive(std::span(&byte, 1));
    if (!got) {
      if (got.error().kind == IoKind::WouldBlock) {
        if (auto st = pause_poll(cancel, deadline); !st) return std::unexpected(st.error());
        continue;
      }
      if (got.error().kind == IoKind::Interrupted) continue;
      return fail(SignInError::Socket);
    }
    // Zero bytes means the peer closed its side before the line ended, so a partial line is never
    // returned.
    if (*got == 0) return fail(SignInError::MalformedCallback);
    // The limit includes the line ending: at most 4096 bytes are stored, which leaves 4094 for the
    // text once CR and LF are removed.
    if (line.size() >= MAX_LINE_BYTES) return fail(SignInError::CallbackTooLarge);
    line += static_cast<char>(byte);
    if (byte == '\n') break;
  }
  // A line must end in CR LF; a lone LF is refused. An empty result is valid and marks the end of
  // the head for parse_callback.
  if (line.size() < 2 || line[line.size() - 2] != '\r') return fail(SignInError::MalformedCallback);
  line.resize(line.size() - 2);
  if (!sl_platform::text::is_valid_utf8(line)) return fail(SignInError::MalformedCallback);
  return line;
}

std::expected<std::string, SignInError> parse_callback(sl_platform::net::TcpStream& connection,
                                                       std::string_view expected_host,
                                                       std::string_view expected_state,
                                                       const std::atomic<bool>& cancel,
                                                       Clock::time_point deadline) {
  auto request = read_callback_line(connection, cancel, deadline);
  if (!request) return std::unexpected(request.error());
  const std::string_view line = *request;
  const std::size_t s1 = line.find(' ');
  // The test on s1 keeps npos out of the addition. The request line must have exactly two spaces:
  // "GET /callback?code=a&state=b HTTP/1.1" gives s1 = 3 and s2 = 28, so the target is the 24
  // characters between them.
  const std::size_t s2 = s1 == line.npos ? line.npos : line.find(' ', s1 + 1);
  if (s2 == line.npos || line.find(' ', s2 + 1) != line.npos) return fail(SignInError::MalformedCallback);
  const std::string_view method = line.substr(0, s1);
  const std::string_view target = line.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view version = line.substr(s2 + 1);
  if (method != "GET" || version != "HTTP/1.1") return fail(SignInError::MalformedCallback);
  constexpr std::string_view PREFIX = "/callback?";
  if (!target.starts_with(PREFIX)) return fail(SignInError::MalformedCallback);
  const std::string query(target.substr(PREFIX.size()));
  // Browsers keep the fragment to themselves, so a literal "#" does not belong in a request
  // target. An escaped %23 passes here and is decoded later as part of a value.
  if (query.find('#') != std::string::npos) return fail(SignInError::MalformedCallback);

  bool host_seen = false;
  bool length_seen = false;
  // The blank line counts towards the limit too, so a request may carry at most 31 headers before
  // it.
  for (std::size_t read = 0; read < MAX_HEAD_LINES; ++read) {
    auto header = read_callback_line(connection, cancel, deadline);
    if (!header) return std::unexpected(header.error());
    const std::string_view h = *header;
    if (h.empty()) {
      // The query is parsed only once the whole head has been read and has named the expected
      // host, so a cut-off or misaddressed request never yields a code.
      if (!host_seen) return fail(SignInError::MalformedCallback);
      return player_signin::parse_query(query, expected_state);
    }
    const std::size_t colon = h.find(':');
    if (colon == h.npos) return fail(SignInError::MalformedCallback);
    const std::string_view name = h.substr(0, colon);
    const std::string_view value = h.substr(colon + 1);
    if (name.empty()) return fail(SignInError::MalformedCallback);
    for (const char c : name)
      if (!ascii_alnum(c) && c != '-') return fail(SignInError::MalformedCallback);
    if (!all_chars(value, [](char32_t c) { return c == U'\t' || !is_control(c); }))
      return fail(SignInError::MalformedCallback);
    if (ieq(name, "host")) {
      // The value must be this listener's own address and port. A request addressed to "localhost"
      // is refused even though it reaches the same socket, and so is a second Host header, even an
      // identical one.
      if (host_seen || sl_platform::text::trim(value) != expected_host) return fail(SignInError::MalformedCallback);
      host_seen = true;
    } else if (ieq(name, "content-length")) {
      // The body is never read, so the only length accepted is the literal "0". Transfer-Encoding
      // is refused below for the same reason.
      if (length_seen || sl_platform::text::trim(value) != "0") return fail(SignInError::MalformedCallback);
      length_seen = true;
    } else if (ieq(name, "transfer-encoding")) {
      return fail(SignInError::MalformedCallback);
    }
  }
  return fail(SignInError::CallbackTooLarge);
}

bool is_loopback(const sl_platform::net::SocketAddress& peer) noexcept {
  const auto octets = peer.octets();
  if (peer.is_v4()) return octets[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (octets[i] != 0) return false;
  return octets[15] == 1;
}

// The send result is dropped on purpose of the flow: wait has already settled its outcome, and a
// browser that has gone away does not change it.
void reply(sl_platform::net::TcpStream& connection, std::string_view text) {
  (void)connection.send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// The module's own access to a pending sign-in's parts.
struct PendingAccess {
  static sl_platform::net::TcpListener& listener(PendingSignIn& p) noexcept { return p.listener_; }
  static std::string_view state(const PendingSignIn& p) noexcept { return p.state_; }
  // After this the Authorization owns the text, and its destructor does the wiping.
  static std::string take_verifier(PendingSignIn& p) noexcept { return std::move(p.verifier_); }
  static std::string take_redirect_uri(PendingSignIn& p) noexcept { return std::move(p.redirect_uri_); }
  static PendingSignIn make(std::string verifier, std::string state, std::string redirect_uri, std::string url,
                            sl_platform::net::TcpListener listener) {
    return PendingSignIn(std::move(verifier), std::move(state), std::move(redirect_uri), std::move(url),
                         std::move(listener));
  }
};

std::string_view name(SignInError error) noexcept { return NAMES[static_cast<std::size_t>(error)]; }
std::string_view display(SignInError error) noexcept { return DISPLAYS[static_cast<std::size_t>(error)]; }
std::ostream& operator<<(std::ostream& out, SignInError error) { return out << name(error); }

// wait takes its PendingSignIn by value, so this also runs on each of its error returns. The
// redirect address is no secret and is left alone.
PendingSignIn::~PendingSignIn() {
  wipe(verifier_);
  wipe(state_);
}

Authorization::~Authorization() {
  wipe(code);
  wipe(verifier);
}

namespace player_signin {

// The character checks run over the whole endpoint before any splitting, so the later steps can
// treat it as printable ASCII and compare single bytes.
std::expected<void, SignInError> validate_provider(std::string_view endpoint, std::string_view client_id) {
  const auto invalid = fail(SignInError::InvalidConfiguration);
  if (endpoint.size() > MAX_ENDPOINT_BYTES) return invalid;
  if (client_id.empty() || client_id.size() > MAX_CLIENT_ID_BYTES) return invalid;
  if (!all_chars(client_id, [](char32_t c) { return !is_control(c); })) return invalid;
  for (const char c : endpoint)
    if (static_cast<unsigned char>(c) > 127) return invalid;
  for (const char c : endpoint)
    if (static_cast<unsigned char>(c) < 33 || c == 127) return invalid;
  // begin appends its own "?" and parameters, so an endpoint with a query would end up with two,
  // and a "#" would turn those parameters into a fragment. "@" would put user information before
  // the host.
  if (endpoint.find_first_of("?#@\\") != endpoint.npos) return invalid;
  constexpr std::string_view SCHEME = "https://";
  if (!endpoint.starts_with(SCHEME)) return invalid;
  const std::string_view rest = endpoint.substr(SCHEME.size());
  const std::size_t slash = rest.find('/');
  if (slash == rest.npos) return invalid;
  const std::string_view authority = rest.substr(0, slash);
  std::string_view host;
  // Absent and empty differ: "id.example" leaves this unset, while "id.example:" sets it to an
  // empty text, which valid_port refuses.
  std::optional<std::string_view> port;
  // An IPv6 address contains colons itself, so the brackets must be taken off before a colon can
  // be read as the start of the port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == authority.npos) return invalid;
    host = authority.substr(1, close - 1);
    if (!sl_platform::net::parse_ipv6(host)) return invalid;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    // Without a colon the count is npos and the host is the whole authority.
    host = authority.substr(0, colon);
    if (colon != authority.npos) port = authority.substr(colon + 1);
    if (!valid_host_name(host)) return invalid;
  }
  if (host.empty() || host.size() > 253) return invalid;
  if (port && !valid_port(*port)) return invalid;
  return {};
}

std::expected<PendingSignIn, SignInError> begin(std::string_view endpoint, std::string_view client_id) {
  if (auto valid = validate_provider(endpoint, client_id); !valid) return std::unexpected(valid.error());
  std::array<std::uint8_t, 32> random{};
  if (!sl_platform::crypto::try_random_bytes(random)) return fail(SignInError::EntropyUnavailable);
  std::string verifier = base64url_encode(random);
  // The same buffer is filled twice, which is fine because the verifier already has its own
  // encoded copy. The state must come from a separate draw: it is sent in the URL, while the
  // verifier stays here until the sign-in ends.
  if (!sl_platform::crypto::try_random_bytes(random)) {
    wipe(verifier);
    return fail(SignInError::EntropyUnavailable);
  }
  std::string state = base64url_encode(random);
  sl_platform::crypto::secure_zero(random.data(), random.size());
  // The hash covers the verifier's 43 characters, not the 32 random bytes behind them, because
  // PKCE has the provider repeat it over the verifier text it is later given.
  const std::string challenge = base64url_encode(sl_platform::crypto::sha256(verifier));

  // Port 0 asks the system for a free port, so the real number must be read back from the listener
  // before the redirect address can be written.
  auto listener = sl_platform::net::TcpListener::bind(sl_platform::net::SocketAddress::loopback(
      sl_platform::net::Family::V4, 0));
  if (!listener || !listener->set_nonblocking()) return fail(SignInError::Socket);
  const auto local = listener->local_address();
  if (!local) return fail(SignInError::Socket);
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(local->port()) + "/callback";

  std::string url;
  url.reserve(endpoint.size() + 256);
  // The state and the challenge go in unescaped because the base64url alphabet has no reserved
  // characters. The client id and the redirect address can contain ":" or "/" and are encoded.
  url.append(endpoint)
      .append("?response_type=code&client_id=")
      .append(percent_encode(client_id))
      .append("&redirect_uri=")
      .append(percent_encode(redirect_uri))
      .append("&scope=openid&state=")
      .append(state)
      .append("&code_challenge=")
      .append(challenge)
      .append("&code_challenge_method=S256");
  // Escaping can triple the client id, from 256 bytes to 768 characters, so the length is measured
  // on the finished URL.
  if (url.size() > MAX_URL_BYTES) {
    wipe(verifier);
    wipe(state);
    return fail(SignInError::InvalidConfiguration);
  }
  return PendingAccess::make(std::move(verifier), std::move(state), std::move(redirect_uri), std::move(url),
                             std::move(*listener));
}

std::expected<std::string, SignInError> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be present: "%4" at the end of the text is refused, not passed through.
      if (i + 2 >= text.size()) return fail(SignInError::MalformedCallback);
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return fail(SignInError::MalformedCallback);
      out += static_cast<char>(hi * 16 + lo);
      // Skipping the digits means decoded output is never decoded again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  // The check runs on the decoded text because an escape can produce what the raw text did not
  // show: "%0A" is a line feed, and "%C3" alone is broken UTF-8.
  if (!all_chars(out, [](char32_t cp) { return !is_control(cp); })) return fail(SignInError::MalformedCallback);
  return out;
}

std::expected<std::string, SignInError> parse_query(std::string_view query, std::string_view expected_state) {
  std::optional<std::string> state;
  std::optional<std::string> code;
  bool error_seen = false;
  for (std::size_t start = 0;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == query.npos ? query.npos : amp - start);
    const std::size_t eq = piece.find('=');
    // A piece without "=" is refused, which also rules out an empty query and a trailing "&". Only
    // the first "=" splits, so "code=a=b" has the value "a=b".
    if (eq == piece.npos) return fail(SignInError::MalformedCallback);
    auto key = percent_decode(piece.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = percent_decode(piece.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    // Keys are compared after decoding, so "%73tate" is also the state and counts as a repeat.
    // Other keys must decode properly but are otherwise ignored, and may repeat.
    if (*key == "state") {
      if (state) return fail(SignInError::MalformedCallback);
      state = std::move(*value);
    } else if (*key == "code") {
      if (code) return fail(SignInError::MalformedCallback);
      code = std::move(*value);
    } else if (*key == "error") {
      if (error_seen) return fail(SignInError::MalformedCallback);
      error_seen = true;
      wipe(*value);
    }
    if (amp == query.npos) break;
    start = amp + 1;
  }
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The state is judged before the error and the code, so a request with a wrong or absent state
  // gets StateMismatch whatever else it claims.
  if (!state || !sl_platform::crypto::ct_equal(bytes(*state), bytes(expected_state)))
    return fail(SignInError::StateMismatch);
  // An error beside a code contradicts itself and is malformed; an error alone is the provider's
  // refusal.
  if (error_seen) return fail(code ? SignInError::MalformedCallback : SignInError::ProviderRefused);
  if (!code || code->empty()) return fail(SignInError::MissingCode);
  // The limit applies to the decoded code, so 512 escaped characters that take 1536 bytes in the
  // query still fit.
  if (code->size() > MAX_CODE_BYTES) {
    wipe(*code);
    return fail(SignInError::CallbackTooLarge);
  }
  return std::move(*code);
}

std::expected<Authorization, SignInError> wait(PendingSignIn pending, const std::atomic<bool>& cancel,
                                               std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > MAX_WAIT) return fail(SignInError::InvalidWait);
  const Clock::time_point now = Clock::now();
  // Subtracting from the maximum tests for overflow without causing it; now + timeout could wrap
  // before it was compared.
  if (now > Clock::time_point::max() - timeout) return fail(SignInError::InvalidWait);
  const Clock::time_point deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
  auto& listener = PendingAccess::listener(pending);
  for (;;) {
    if (auto st = check_wait(cancel, deadline); !st) return std::unexpected(st.error());
    auto accepted = listener.accept();
    if (!accepted) {
      if (accepted.error().kind == IoKind::WouldBlock) {
        if (auto st = pause_poll(cancel, deadline); !st) return std::unexpected(st.error());
        continue;
      }
      if (accepted.error().kind == IoKind::Interrupted) continue;
      return fail(SignInError::Socket);
    }
    sl_platform::net::TcpStream connection = std::move(*accepted);
    if (!is_loopback(connection.peer())) return fail(SignInError::MalformedCallback);
    if (!connection.set_nonblocking()) return fail(SignInError::Socket);
    // One connection gets at most 5 seconds, and less if the whole wait ends sooner: with 2
    // seconds left it gets 2.
    const Clock::time_point connection_deadline = std::min(deadline, Clock::now() + CONNECTION_TIME);
    const auto local = listener.local_address();
    if (!local) return fail(SignInError::Socket);
    const std::string expected_host = "127.0.0.1:" + std::to_string(local->port());
    auto code = parse_callback(connection, expected_host, PendingAccess::state(pending), cancel, connection_deadline);
    // This tests the whole wait's deadline, not the connection's. After a cancel the browser gets
    // no reply; if only the 5 seconds ran out, the check passes, the refusal is sent and TimedOut
    // is returned below.
    if (auto st = check_wait(cancel, deadline); !st) {
      if (code) wipe(*code);
      return std::unexpected(st.error());
    }
    reply(connection, code ? SUCCESS_REPLY : REFUSAL_REPLY);
    if (!code) return std::unexpected(code.error());
    // A cancel or deadline that arrives while the reply is being sent still wins, and the code is
    // wiped instead of returned.
    if (auto st = check_wait(cancel, deadline); !st) {
      wipe(*code);
      return std::unexpected(st.error());
    }
    Authorization authorization;
    authorization.code = std::move(*code);
    authorization.verifier = PendingAccess::take_verifier(pending);
    authorization.redirect_uri = PendingAccess::take_redirect_uri(pending);
    return authorization;
  }
}

}  // namespace player_signin

}  // namespace sl_account
