// The sign-in's executable side: the printed lines, the opener, the credential it builds.
#include "sl_client_gpu/player.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace player_test {
namespace {

using namespace sl_client_gpu;
using namespace std::chrono_literals;

constexpr std::string_view ENDPOINT = "https://id.example.org/authorize";

std::string query_value(std::string_view url, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  std::size_t at = url.find("&" + needle);
  at = at == url.npos ? url.find("?" + needle) : at;
  const std::size_t start = at + needle.size() + 1;
  return std::string(url.substr(start, url.find('&', start) - start));
}

// What a browser does with the URL: calls back with a code, on its own thread.
std::future<void> call_back(std::string url, std::string code) {
  return std::async(std::launch::async, [url = std::move(url), code = std::move(code)] {
    const std::string redirect = query_value(url, "redirect_uri");
    const std::string port = redirect.substr(std::string("http%3A%2F%2F127.0.0.1%3A").size(),
                                             redirect.size() - std::string("http%3A%2F%2F127.0.0.1%3A").size() -
                                                 std::string("%2Fcallback").size());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET /callback?code=" + code + "&state=" + query_value(url, "state") +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
      (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[256];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  });
}

// Whether something accepts a connection on the redirect port the sign-in `url` names.
bool redirect_port_accepts(std::string_view url) {
  const std::string redirect = query_value(url, "redirect_uri");
  const int port = std::stoi(redirect.substr(26, redirect.size() - 26 - 11));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// Lines written to a FILE*, read back after the call.
struct Lines {
  std::FILE* file = std::tmpfile();
  ~Lines() { std::fclose(file); }
  std::string text() const {
    std::rewind(file);
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
    return out;
  }
};

TEST(PlayerCredential, OpenedBrowserGivesTheBrowserCredential) {
  Lines lines;
  std::future<void> browser;
  std::string opened;
  auto credential = player::credential(ENDPOINT, "tessary", false, lines.file, [&](const std::string& url) {
    opened = url;
    browser = call_back(url, "the-code");
    return std::expected<void, sl_platform::net::IoError>{};
  });
  ASSERT_TRUE(credential.has_value()) << credential.error().debug();
  browser.get();
  EXPECT_EQ(credential->wire_kind(), 4);
  const auto& browser_kind = std::get<sl_transport::Credential::BrowserAuthorization>(credential->value);
  EXPECT_EQ(browser_kind.code.view().size(), 8u);
  EXPECT_EQ(browser_kind.verifier.view().size(), 43u);
  EXPECT_EQ(lines.text(), "Finish signing in in your browser. Close this command to cancel.\n");
  EXPECT_EQ(opened.rfind(ENDPOINT, 0), 0u);
}

TEST(PlayerCredential, ManualLinkThenFinishThenClosingLine) {
  // The link goes to the lines; the test plays the browser from it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  auto browser = std::async(std::launch::async, [read_fd = fds[0]] {
    std::string text;
    char c;
    while (::read(read_fd, &c, 1) == 1 && c != '\n') text += c;
    const std::string prefix = "Sign in on this computer: ";
    if (text.rfind(prefix, 0) == 0) call_back(text.substr(prefix.size()), "abc").get();
    std::string rest;
    while (::read(read_fd, &c, 1) == 1) rest += c;
    ::close(read_fd);
    return text.substr(0, prefix.size()) + "|" + rest;
  });
  auto done = player::sign_in(ENDPOINT, "tessary", true, out);
  std::fclose(out);
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(browser.get(),
            "Sign in on this computer: |Finish signing in in your browser. Close this command to cancel.\n"
            "Browser authorization received. This command has no selected realm connection.\n");
}

TEST(PlayerCredential, FailuresAndTheirForms) {
  Lines lines;
  // An invalid provider: nothing printed, nothing opened.
  bool called = false;
  auto invalid = player::credential("http://id.example.org/", "tessary", false, lines.file, [&](const std::string&) {
    called = true;
    return std::expected<void, sl_platform::net::IoError>{};
  });
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().debug(), "InvalidConfiguration");
  EXPECT_EQ(invalid.error().display(), "player sign-in: invalid provider configuration");
  EXPECT_FALSE(called);
  EXPECT_EQ(lines.text(), "");

  // A browser that cannot be opened: no finish line, and the listener is closed.
  std::string url;
  auto refused = player::credential(ENDPOINT, "tessary", false, lines.file, [&](const std::string& u) {
    url = u;
    return std::expected<void, sl_platform::net::IoError>(
        std::unexpected(sl_platform::net::IoError::fixed("The browser could not be opened.")));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), "Custom { kind: Other, error: \"The browser could not be opened.\" }");
  EXPECT_EQ(lines.text(), "");
  EXPECT_FALSE(redirect_port_accepts(url));

  // No callback: timed out.
  auto timed_out = player::credential(ENDPOINT, "tessary", true, lines.file, player::open_browser, 50ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().debug(), "TimedOut");
  const auto missing = player::CredentialError{sl_platform::net::IoError::from_errno(ENOENT)};
  EXPECT_EQ(missing.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

// Lines to a full device: the link (manual) or the finish line (opened) is lost, and the sign-in
// ends with the write's error rather than wait the longest wait it takes for a callback no one can
// make; by then the listener is closed.
TEST(PlayerCredential, ALostLineEndsItWithoutWaiting) {
  std::FILE* full = std::fopen("/dev/full", "we");
  ASSERT_NE(full, nullptr);
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "opened");
    std::string url;
    auto lost = player::credential(
        ENDPOINT, "tessary", manual, full,
        [&](const std::string& u) {
          url = u;
          return std::expected<void, sl_platform::net::IoError>{};
        },
        sl_account::MAX_WAIT);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().debug(), "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
    // The link is only in the lost line: nothing was opened.
    EXPECT_EQ(url.empty(), manual);
    if (!manual) {
      EXPECT_FALSE(redirect_port_accepts(url));
    }
  }
  std::fclose(full);
}

}  // namespace
}  // namespace player_test
