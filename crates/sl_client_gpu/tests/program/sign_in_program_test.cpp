// `tessary_gpu sign-in` end to end: a fake browser opener on PATH calls the loopback listener
// back, as a browser that completed the provider's login would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "program/program_support.hpp"

namespace {

namespace fs = std::filesystem;

// An "xdg-open" that plays the browser with bash's /dev/tcp: it reads the state and the port
// from the URL, sends the callback request and exits (the listener finds it waiting).
void write_opener(const fs::path& dir, const std::string& callback_query) {
  const fs::path script = dir / "xdg-open";
  std::ofstream(script) << R"(#!/bin/bash
url="$1"
printf '%s\n' "$url" > ")" << (dir / "opened-url").string() << R"("
state="${url#*&state=}"; state="${state%%&*}"
port="${url#*redirect_uri=http%3A%2F%2F127.0.0.1%3A}"; port="${port%%%2F*}"
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
printf 'GET /callback?)" << callback_query << R"( HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$state" "$port" >&3
exit 0
)";
  fs::permissions(script, fs::perms::owner_all);
}

struct PathWith {
  std::string old;
  explicit PathWith(const fs::path& dir) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
  }
  ~PathWith() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(SignInProgram, BrowserCallbackEndsWithTheClosingLine) {
  program_test::TempDir dir;
  write_opener(dir.path(), "code=secret-code-123&state=%s");
  PathWith path(dir.path());
  const auto r = program_test::run(
      {"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "-tessary desktop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Finish signing in in your browser. Close this command to cancel.\n"
            "Browser authorization received. This command has no selected realm connection.\n");
  EXPECT_EQ(r.err, "");
  // The code never reaches any output; a client id that begins with "-" stays a value.
  EXPECT_EQ(r.out.find("secret-code"), std::string::npos);
  EXPECT_NE(program_test::read_text(dir.path() / "opened-url").find("client_id=-tessary%20desktop&"), std::string::npos);
}

TEST(SignInProgram, RefusedCallbackAndFailingOpener) {
  program_test::TempDir dir;
  write_opener(dir.path(), "error=access_denied&state=%s");
  {
    PathWith path(dir.path());
    const auto r = program_test::run(
        {"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "tessary"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: ProviderRefused\n");
    EXPECT_EQ(r.err.find("access_denied"), std::string::npos);
  }
  std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\nexit 4\n";
  PathWith path(dir.path());
  const auto r = program_test::run(
      {"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "tessary"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Custom { kind: Other, error: \"The browser could not be opened.\" }\n");
}

}  // namespace
