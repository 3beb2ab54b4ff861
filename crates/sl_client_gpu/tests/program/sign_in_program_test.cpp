// `tessary_gpu sign-in` end to end: a fake browser opener on PATH calls the loopback listener
// back, as a browser that completed the provider's login would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program/program_support.hpp"
#include "support/fake_browser.hpp"

namespace sign_in_program_test {
namespace {

namespace fs = std::filesystem;

struct PathWith {
  std::string old;
  explicit PathWith(const fs::path& dir) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old).c_str(), 1);
  }
  ~PathWith() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(SignInProgram, BrowserCallbackEndsWithTheClosingLine) {
  program_test::TempDir dir;
  test_support::write_fake_opener(dir.path(), "code=secret-code-123&state=%s");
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
  test_support::write_fake_opener(dir.path(), "error=access_denied&state=%s");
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

// "--client-id=" is the empty client id, as "--client-id ''" is: the provider configuration is
// refused before anything is printed or opened, and the flag after it stays a flag.
TEST(SignInProgram, AnEmptyClientIdIsRefusedBeforeAnyBrowser) {
  program_test::TempDir dir;
  test_support::write_fake_opener(dir.path(), "code=c&state=%s");
  PathWith path(dir.path());
  for (const auto& client_id : std::vector<std::vector<std::string>>{{"--client-id="}, {"--client-id", ""}}) {
    std::vector<std::string> args{"sign-in", "--authorize-endpoint", "https://id.example.org/authorize"};
    args.insert(args.end(), client_id.begin(), client_id.end());
    for (const bool manual : {true, false}) {
      std::vector<std::string> line = args;
      if (manual) line.push_back("--manual-browser");
      const auto r = program_test::run(line);
      EXPECT_EQ(r.status, 1) << client_id.front();
      EXPECT_EQ(r.out, "") << client_id.front();
      EXPECT_EQ(r.err, "Error: InvalidConfiguration\n") << client_id.front();
      EXPECT_FALSE(fs::exists(dir.path() / "opened-url")) << client_id.front() << " started the opener";
    }
  }
}

// Standard output on a full device: the link line (with --manual-browser) or the finish line is
// lost, so no one could finish the sign-in; it ends at once with the write's error instead of
// waiting for a callback. Without --manual-browser the opener has run by then.
TEST(SignInProgram, ALostLineEndsItBeforeAnyWait) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "opened");
    program_test::TempDir dir;
    // An opener that records the URL and never calls back.
    const std::string recorded = (dir.path() / "opened-url").string();
    std::ofstream(dir.path() / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << recorded << "'\n";
    fs::permissions(dir.path() / "xdg-open", fs::perms::owner_all);
    std::vector<std::string> args{"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id",
                                  "tessary"};
    if (manual) args.push_back("--manual-browser");
    const char* path = std::getenv("PATH");
    program_test::Child child(
        args, program_test::environment_with({{"PATH", dir.path().string() + ":" + (path ? path : "")}}),
        program_test::Spawn{{}, {}, program_test::Stream::file("/dev/full"), program_test::Stream::read()});
    // Far less than the sign-in's own wait for the callback (300 s).
    const auto status = child.wait(std::chrono::seconds(150));
    ASSERT_TRUE(status) << "still waiting; stderr:\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    EXPECT_EQ(child.err(), "Error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n");
    EXPECT_EQ(fs::exists(dir.path() / "opened-url"), !manual);
  }
}

TEST(SignInProgram, NoOpenerOnPath) {
  // PATH names one directory, which holds no opener: the start's own error, as a missing file.
  program_test::TempDir dir;
  const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  const auto r = program_test::run(
      {"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "tessary"});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
}

}  // namespace
}  // namespace sign_in_program_test
