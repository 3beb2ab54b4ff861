#include "sl_platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace sl_platform;

// A directory holding a fake opener that records its arguments, one per line, and exits with
// `status`.
struct FakeOpener {
  fs::path dir;
  explicit FakeOpener(int status) {
    char pattern[] = "/tmp/tessary-opener-XXXXXX";
    dir = ::mkdtemp(pattern);
    const fs::path script = dir / "fake-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" << (dir / "args").string()
                          << "\"; done\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~FakeOpener() { fs::remove_all(dir); }
  std::string args() const {
    std::ifstream in(dir / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(OpenUrl, TheUrlIsOneArgumentNeverAShellLine) {
  FakeOpener ok(0);
  const std::string url = "https://id.example/a?x=1&y=$(touch pwned);z `id` \"q\"";
  auto opened = process::open_url(url, (ok.dir / "fake-open").string());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(ok.args(), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(OpenUrl, FailuresAreErrors) {
  FakeOpener refuses(3);
  auto failed = process::open_url("https://x/", (refuses.dir / "fake-open").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "The browser could not be opened.");
  auto missing = process::open_url("https://x/", "/nonexistent/opener");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().os_code, 0);
}

TEST(OpenUrl, TheOpenerIsFoundOnPath) {
  FakeOpener ok(0);
  fs::rename(ok.dir / "fake-open", ok.dir / "xdg-open");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (ok.dir.string() + ":" + old_path).c_str(), 1);
  auto opened = process::open_url("https://found/");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ok.args(), "https://found/\n");
}

}  // namespace
