/*
 * Drives the loopback sign-in from provider validation to the final result, with a second thread
 * playing the browser over a real TCP socket. begin yields a pending sign-in whose URL carries the
 * port, state and challenge; small helpers read these back out so that a test can build a matching
 * or a deliberately wrong callback. The browser thread has to start before wait, because wait
 * takes over the pending sign-in and blocks until a callback, a cancel or a deadline. Tests of the
 * exchange mostly compare both the returned result and the bytes the browser received.
 */
#include "sl_account/player_signin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "sl_account/base64url.hpp"
#include "sl_platform/crypto.hpp"

namespace player_signin_test {
namespace {

using namespace sl_account;
using namespace std::chrono_literals;

constexpr std::string_view ENDPOINT = "https://id.example.org/oauth2/authorize";
// The space makes the URL test cover escaping of the client id, which has to appear as
// tessary%20desktop.
constexpr std::string_view CLIENT = "tessary desktop";

TEST(ValidateProvider, EndpointClientAndHostRules) {
  struct Case {
    std::string endpoint;
    std::string client = "tessary";
    bool ok;
  };
  // 63 characters is the longest label DNS allows; the row that appends one more "a" makes 64 and
  // has to fail.
  const std::string long_label(63, 'a');
  // Many rows sit on either side of a limit: port 65535 passes and 65536 fails, a client of 256
  // bytes passes and one of 257 fails. Leading zeros in a port are accepted (000443) but a sign is
  // not (+443). The endpoint needs at least "/" after the host, and the scheme is matched in lower
  // case only.
  const Case cases[] = {
      {"https://id.example.org/authorize", "tessary", true},
      {"https://id.example.org/", "tessary", true},
      {"HTTPS://id.example.org/authorize", "tessary", false},
      {"http://id.example.org/authorize", "tessary", false},
      {"https://id.example.org", "tessary", false},
      {"https://id.example.org/a?b", "tessary", false},
      {"https://id.example.org/a#b", "tessary", false},
      {"https://user@id.example.org/a", "tessary", false},
      {"https://id.example.org/a\\b", "tessary", false},
      {"https://id.example.org/a b", "tessary", false},
      {"https://id.example.org/\xc3\xa9", "tessary", false},
      {"https://id.example.org:0/", "tessary", false},
      {"https://id.example.org:/", "tessary", false},
      {"https://id.example.org:65536/", "tessary", false},
      {"https://id.example.org:+443/", "tessary", false},
      {"https://id.example.org:65535/", "tessary", true},
      {"https://id.example.org:000443/", "tessary", true},
      {"https://-id.example.org/", "tessary", false},
      {"https://id-.example.org/", "tessary", false},
      {"https://" + long_label + ".org/", "tessary", true},
      {"https://" + long_label + "a.org/", "tessary", false},
      {"https://id..org/", "tessary", false},
      {"https://id.org./", "tessary", false},
      {"https://id_x.org/", "tessary", false},
      {"https://192.168.10.1/", "tessary", true},
      {"https://[::1]/", "tessary", true},
      {"https://[2001:db8::7]:8443/", "tessary", true},
      {"https://[::1/", "tessary", false},
      {"https://[id.example]/", "tessary", false},
      {"https://[::1]x/", "tessary", false},
      {"https:///", "tessary", false},
      {"https://id.example.org/", "", false},
      {"https://id.example.org/", std::string(256, 'c'), true},
      {"https://id.example.org/", std::string(257, 'c'), false},
      {"https://id.example.org/", "with space", true},
      {"https://id.example.org/", "tab\there", false},
      {"https://id.example.org/", "nel\xc2\x85", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(player_signin::validate_provider(c.endpoint, c.client).has_value(), c.ok)
        << c.endpoint << " / " << c.client;
  // The length rule: 2048 bytes pass it, 2049 fail.
  std::string at_bound = "https://id.example.org/" + std::string(2048 - 23, 'p');
  // The fixed prefix is 23 bytes long, so 23 + 2025 letters give exactly 2048.
  EXPECT_TRUE(player_signin::validate_provider(at_bound, "c").has_value());
  EXPECT_FALSE(player_signin::validate_provider(at_bound + "p", "c").has_value());
  // The table checks only success or failure; this line checks which error is reported. Calling
  // error() is valid only on a failed result, so the one-line checks of this kind depend on the
  // call failing.
  EXPECT_EQ(player_signin::validate_provider("ftp://x/", "c").error(), SignInError::InvalidConfiguration);
}

TEST(SignInError, NamesAndTexts) {
  EXPECT_EQ(name(SignInError::StateMismatch), "StateMismatch");
  EXPECT_EQ(display(SignInError::StateMismatch), "player sign-in: callback state mismatch");
  EXPECT_EQ(display(SignInError::MissingCode), "player sign-in: callback has no code");
  EXPECT_EQ(display(SignInError::Socket), "player sign-in: loopback socket unavailable");
  std::ostringstream out;
  out << SignInError::TimedOut;
  EXPECT_EQ(out.str(), "TimedOut");
  // The reply sizes are fixed here, so an edit that changes the length of either text has to
  // update these numbers too.
  EXPECT_EQ(SUCCESS_REPLY.size(), 154u);
  EXPECT_EQ(REFUSAL_REPLY.size(), 138u);
}

// The value of `key` in the authorization URL's query.
std::string query_value(std::string_view url, std::string_view key) {
  // The leading "&" and trailing "=" force a match on the whole name, so looking for
  // "code_challenge" does not stop at "code_challenge_method". The first parameter follows "?"
  // instead, hence the second search.
  const std::string needle = "&" + std::string(key) + "=";
  std::size_t at = url.find(needle);
  if (at == url.npos) {
    const std::string first = "?" + std::string(key) + "=";
    at = url.find(first);
    if (at == url.npos) return {};
  }
  // Both search strings have the same length, so needle.size() is right whichever one matched.
  const std::size_t start = at + needle.size();
  // For the last parameter find returns npos, and the huge count that results makes substr run to
  // the end of the URL. The value is returned still percent-encoded.
  return std::string(url.substr(start, url.find('&', start) - start));
}

std::uint16_t port_of(std::string_view url) {
  const std::string redirect = query_value(url, "redirect_uri");
  const std::string prefix = "http%3A%2F%2F127.0.0.1%3A";
  // Only the length of the prefix is used, not its text. stoi stops at the first non-digit, so
  // "49152%2Fcallback" gives 49152. A URL without redirect_uri makes substr throw, because the
  // empty value is shorter than the prefix.
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size())));
}

TEST(Begin, BuildsTheAuthorizationUrl) {
  auto pending = player_signin::begin(ENDPOINT, CLIENT);
  ASSERT_TRUE(pending.has_value());
  const std::string url(pending->url());
  const std::uint16_t port = port_of(url);
  const std::string state = query_value(url, "state");
  const std::string challenge = query_value(url, "code_challenge");
  // 43 characters is the unpadded base64url length of 32 bytes, which is also the size of a
  // SHA-256 digest.
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  const std::string expected = std::string(ENDPOINT) +
                               "?response_type=code&client_id=tessary%20desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                               std::to_string(port) + "%2Fcallback&scope=openid&state=" + state +
                               "&code_challenge=" + challenge + "&code_challenge_method=S256";
  // Port, state and challenge were read from this same URL, so the comparison proves the order,
  // the fixed parameters and the escaping, but not those three values.
  EXPECT_EQ(url, expected);
  // Two sign-ins draw different values and ports.
  auto other = player_signin::begin(ENDPOINT, CLIENT);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(query_value(other->url(), "state"), state);
  // The first pending sign-in is still alive here, so the two hold their ports at the same time
  // and cannot share one.
  EXPECT_NE(port_of(other->url()), port);
  // The largest configuration stays below the URL bound.
  const std::string endpoint = "https://id.example.org/" + std::string(2048 - 23, 'p');
  // The character is 0x7d, a closing brace, which escapes to three characters. The client id
  // therefore grows to 768, and 2048 + 768 + 234 for the remaining parameters gives about 3050,
  // just under the bound.
  auto largest = player_signin::begin(endpoint, std::string(256, '\x7e' - 1));
  ASSERT_TRUE(largest.has_value());
  EXPECT_LT(largest->url().size(), 3100u);
  EXPECT_EQ(player_signin::begin("https://x.org", "c").error(), SignInError::InvalidConfiguration);
}

// A browser of our own: connects to the listener, sends `request` and reads the reply to the end.
std::future<std::string> browse(std::uint16_t port, std::string request, std::chrono::milliseconds pause_after = 0ms) {
  // launch::async is needed: a deferred task would not run until get(), which is called after wait
  // has returned, so no callback would ever arrive. The request is moved into the closure so that
  // the thread owns its bytes.
  return std::async(std::launch::async, [port, request = std::move(request), pause_after] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // There is no retry, and the thread may get here before wait is entered, so the port has to be
    // listening once begin returns.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      // This text equals neither reply, so a failed connection shows up in the tests that compare
      // the reply.
      return std::string("connect failed");
    }
    // An empty request leaves the connection open and silent, which the timeout test uses.
    // MSG_NOSIGNAL stops a peer that has already closed from killing the test process with
    // SIGPIPE.
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause_after);
    std::string reply;
    char buffer[512];
    // Reading ends when the peer closes or the connection fails, so the thread finishes only after
    // the sign-in side has let go of the socket.
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
  });
}

struct Outcome {
  std::expected<Authorization, SignInError> result;
  std::string reply;
  std::string url;
};

// One sign-in whose browser sends what `make_request` builds from the host and state.
template <class Make>
Outcome sign_in(Make make_request, std::chrono::nanoseconds timeout = 5s) {
  auto pending = player_signin::begin(ENDPOINT, CLIENT);
  EXPECT_TRUE(pending.has_value());
  // The URL is copied now because wait takes the pending sign-in, while callers still compare the
  // URL with the result afterwards.
  std::string url(pending->url());
  const std::uint16_t port = port_of(url);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto reply = browse(port, make_request(host, query_value(url, "state")));
  std::atomic<bool> cancel = false;
  auto result = player_signin::wait(std::move(*pending), cancel, timeout);
  // Taking the reply after wait has returned matters: get() blocks until the browser thread sees
  // the connection close, so calling it earlier would hang.
  return Outcome{std::move(result), reply.get(), url};
}

std::string request(std::string_view query, std::string_view headers) {
  // The final CR LF is the empty line that ends the header block, so every header passed in has to
  // bring its own line ending.
  return "GET /callback?" + std::string(query) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

TEST(Wait, AGoodCallbackGivesTheCodeAndTheCredentialParts) {
  auto out = sign_in([](const std::string& host, const std::string& state) {
    // "%2B" has to decode to a plus and the bare "+" to a space, giving "abc+d e". The extra
    // blanks around the host value have to be trimmed, and the unknown parameter ignored.
    return request("code=abc%2Bd+e&state=" + state + "&extra=1", "Host:  " + host + " \r\nUser-Agent: test\r\n");
  });
  ASSERT_TRUE(out.result.has_value()) << name(out.result.error());
  EXPECT_EQ(out.result->code, "abc+d e");
  EXPECT_EQ(out.reply, SUCCESS_REPLY);
  EXPECT_EQ(out.result->verifier.size(), 43u);
  // This is the S256 relation of PKCE: the challenge is the base64url form of the SHA-256 of the
  // verifier's text, not of the bytes it encodes. It ties the returned verifier to the URL the
  // browser was given.
  EXPECT_EQ(query_value(out.url, "code_challenge"), base64url_encode(sl_platform::crypto::sha256(out.result->verifier)));
  EXPECT_EQ(out.result->redirect_uri, "http://127.0.0.1:" + std::to_string(port_of(out.url)) + "/callback");
}

TEST(Wait, CallbackTable) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& host, const std::string& state)> make;
    std::optional<SignInError> error;  // empty: success
  };
  // Port and state exist only once a sign-in has begun, so a row stores a builder rather than a
  // finished request. The inner lambda copies both strings because it is called long after this
  // one has returned.
  const auto with = [](std::string query_tail, std::string headers_extra = "") {
    return [=](const std::string& host, const std::string& state) {
      std::string q = query_tail;
      std::string escaped;  // every character of the state as an escape
      for (const char c : state) {
        static constexpr char HEX[] = "0123456789abcdef";
        // Each character becomes a percent sign and two lower-case hex digits, for example "k"
        // (0x6b) becomes "%6b".
        escaped += {'%', HEX[static_cast<unsigned char>(c) >> 4], HEX[c & 15]};
      }
      // PSTATE has to be replaced first, since it contains STATE; in the other order a stray "P"
      // would stay in front of the plain state.
      for (std::size_t at; (at = q.find("PSTATE")) != std::string::npos;) q.replace(at, 6, escaped);
      for (std::size_t at; (at = q.find("STATE")) != std::string::npos;) q.replace(at, 5, state);
      return request(q, "Host: " + host + "\r\n" + headers_extra);
    };
  };
  const std::string code512(512, 'c');
  const std::string header31 = [] {
    std::string h;
    // This adds 30 lines, and the Host line makes 31, the most that is accepted. The row with
    // X-Last reaches 32 and is refused.
    for (int i = 0; i < 30; ++i) h += "X-N" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  // Some rows fix which check wins. A provider error with a wrong state reports StateMismatch, so
  // ProviderRefused needs a matching state, while an error together with a code is malformed even
  // when the state is right.
  const Case cases[] = {
      {"parameters in any order", with("state=STATE&code=xyz"), std::nullopt},
      {"percent-encoded state", with("code=1&state=PSTATE"), std::nullopt},
      {"content-length 0", with("code=1&state=STATE", "Content-Length: 0\r\n"), std::nullopt},
      {"31 header lines", with("code=1&state=STATE", header31), std::nullopt},
      {"32 header lines", with("code=1&state=STATE", header31 + "X-Last: v\r\n"), SignInError::CallbackTooLarge},
      {"code of 512 bytes", with("code=" + code512 + "&state=STATE"), std::nullopt},
      {"code of 513 bytes", with("code=" + code512 + "c&state=STATE"), SignInError::CallbackTooLarge},
      {"no host", [](const std::string&, const std::string& s) { return request("code=1&state=" + s, ""); },
       SignInError::MalformedCallback},
      {"localhost", [](const std::string& h, const std::string& s) {
         return request("code=1&state=" + s, "Host: localhost:" + h.substr(10) + "\r\n");
       }, SignInError::MalformedCallback},
      {"two hosts", with("code=1&state=STATE", "Host: x\r\n"), SignInError::MalformedCallback},
      {"content-length 5", with("code=1&state=STATE", "Content-Length: 5\r\n"), SignInError::MalformedCallback},
      {"two content-lengths", with("code=1&state=STATE", "Content-Length: 0\r\ncontent-length: 0\r\n"),
       SignInError::MalformedCallback},
      {"transfer-encoding", with("code=1&state=STATE", "Transfer-Encoding: chunked\r\n"), SignInError::MalformedCallback},
      {"header name with _", with("code=1&state=STATE", "X_Y: 1\r\n"), SignInError::MalformedCallback},
      {"header without colon", with("code=1&state=STATE", "Nothing\r\n"), SignInError::MalformedCallback},
      {"bare LF", [](const std::string& h, const std::string& s) {
         // Rows that need a broken or different request line write it out in full, because
         // request() produces only the well-formed GET form.
         return "GET /callback?code=1&state=" + s + " HTTP/1.1\nHost: " + h + "\n\n";
       }, SignInError::MalformedCallback},
      {"other path", [](const std::string& h, const std::string& s) {
         return "GET /other?code=1&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
       }, SignInError::MalformedCallback},
      {"POST", [](const std::string& h, const std::string& s) {
         return "POST /callback?code=1&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
       }, SignInError::MalformedCallback},
      {"doubled space", [](const std::string& h, const std::string& s) {
         return "GET  /callback?code=1&state=" + s + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
       }, SignInError::MalformedCallback},
      {"fragment", with("code=1&state=STATE#x"), SignInError::MalformedCallback},
      {"error and right state", with("error=access_denied&state=STATE"), SignInError::ProviderRefused},
      {"error and wrong state", with("error=access_denied&state=nope"), SignInError::StateMismatch},
      {"error and code", with("error=x&code=1&state=STATE"), SignInError::MalformedCallback},
      {"empty code", with("code=&state=STATE"), SignInError::MissingCode},
      {"no code", with("state=STATE"), SignInError::MissingCode},
      {"no state", with("code=1"), SignInError::StateMismatch},
      {"repeated state", with("code=1&state=STATE&state=STATE"), SignInError::MalformedCallback},
      {"piece without =", with("code=1&state=STATE&flag"), SignInError::MalformedCallback},
      {"trailing &", with("code=1&state=STATE&"), SignInError::MalformedCallback},
      {"escape at the end", with("code=1&state=STATE&x=%2"), SignInError::MalformedCallback},
      {"non-hex escape", with("code=1%G0&state=STATE"), SignInError::MalformedCallback},
      {"escape to LF", with("code=1%0A&state=STATE"), SignInError::MalformedCallback},
  };
  for (const Case& c : cases) {
    // The trace adds the row's name to a failure message. A failing ASSERT leaves the whole test,
    // so later rows do not run after it.
    SCOPED_TRACE(c.what);
    auto out = sign_in(c.make);
    if (!c.error) {
      ASSERT_TRUE(out.result.has_value()) << name(out.result.error());
      EXPECT_EQ(out.reply, SUCCESS_REPLY);
    } else {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error(), *c.error);
      // Every refused row still has to send the browser the refusal page, whichever error the
      // caller gets.
      EXPECT_EQ(out.reply, REFUSAL_REPLY);
    }
  }
}

TEST(Wait, LineBound) {
  // A request line of exactly 4096 bytes with its CR LF is read; one byte more is too large.
  const auto line_of = [](std::size_t total, const std::string& state) {
    std::string head = "GET /callback?code=1&state=" + state + "&pad=";
    const std::string tail = " HTTP/1.1\r\n";
    // With a 43-character state the head is 75 bytes and the tail 11, so a total of 4096 takes
    // 4010 padding letters. A total below 86 would wrap the unsigned subtraction.
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  auto ok = sign_in([&](const std::string& h, const std::string& s) { return line_of(4096, s) + "Host: " + h + "\r\n\r\n"; });
  EXPECT_TRUE(ok.result.has_value());
  auto big = sign_in([&](const std::string& h, const std::string& s) { return line_of(4097, s) + "Host: " + h + "\r\n\r\n"; });
  ASSERT_FALSE(big.result.has_value());
  EXPECT_EQ(big.result.error(), SignInError::CallbackTooLarge);
  EXPECT_EQ(big.reply, REFUSAL_REPLY);
}

TEST(Wait, BoundsCancelAndTimeouts) {
  std::atomic<bool> cancel = false;
  // Zero and one nanosecond over 600 s lie just outside the accepted range at either end.
  for (const std::chrono::nanoseconds bad : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(600s) + 1ns}) {
    auto pending = player_signin::begin(ENDPOINT, CLIENT);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(player_signin::wait(std::move(*pending), cancel, bad).error(), SignInError::InvalidWait);
  }
  // 600 s is accepted; the flag, checked first, ends it at once.
  std::atomic<bool> set = true;
  auto pending = player_signin::begin(ENDPOINT, CLIENT);
  EXPECT_EQ(player_signin::wait(std::move(*pending), set, 600s).error(), SignInError::Cancelled);
  pending = player_signin::begin(ENDPOINT, CLIENT);
  // Even with a deadline that passes almost at once, a flag that is already set has to give
  // Cancelled rather than TimedOut.
  EXPECT_EQ(player_signin::wait(std::move(*pending), set, 1ns).error(), SignInError::Cancelled);
  // Nobody calls: timed out shortly after the deadline.
  pending = player_signin::begin(ENDPOINT, CLIENT);
  // The clock is read before the call, so a slow machine can only lengthen the measured time and
  // cannot break the lower bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(player_signin::wait(std::move(*pending), cancel, 50ms).error(), SignInError::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // Cancelled from another thread while waiting.
  pending = player_signin::begin(ENDPOINT, CLIENT);
  std::atomic<bool> later = false;
  // The task holds a reference to the flag. The future is declared after the flag and so is
  // destroyed first, and its destructor waits for the task to finish.
  auto setter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(30ms);
    later = true;
  });
  EXPECT_EQ(player_signin::wait(std::move(*pending), later, 10s).error(), SignInError::Cancelled);
}

// The 8 s passed here replaces the helper's default of 5 s, which would equal the connection's own
// limit and leave it open which one expires first. The test takes about five seconds to run.
TEST(Wait, SilentConnectionTimesOutWithTheRefusal) {
  // The connection has 5 s to deliver its request; the overall deadline is later, so the
  // browser is still told.
  auto out = sign_in([](const std::string&, const std::string&) { return std::string(); }, 8s);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), SignInError::TimedOut);
  EXPECT_EQ(out.reply, REFUSAL_REPLY);
}

TEST(Wait, OverallDeadlineDuringTheRequestLeavesNoReply) {
  auto out = sign_in([](const std::string&, const std::string&) { return std::string("GET /callback?"); }, 200ms);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error(), SignInError::TimedOut);
  // An empty reply means the connection was made and then closed without a byte; a failed
  // connection would have returned its own text.
  EXPECT_EQ(out.reply, "");
}

TEST(PercentDecode, EscapesPlusAndControls) {
  EXPECT_EQ(player_signin::percent_decode("a%2Fb%2fc+d").value(), "a/b/c d");
  EXPECT_EQ(player_signin::percent_decode("%C3%A9").value(), "\xc3\xa9");
  // The rows cover cut-off and non-hex escapes, ASCII controls, and "%C2%85", which is well-formed
  // UTF-8 but encodes the control character U+0085. "%FF" can never occur in UTF-8.
  for (const char* bad : {"%", "%2", "%zz", "%0A", "%7F", "%C2%85", "%FF"})
    EXPECT_EQ(player_signin::percent_decode(bad).error(), SignInError::MalformedCallback) << bad;
}

}  // namespace
}  // namespace player_signin_test
