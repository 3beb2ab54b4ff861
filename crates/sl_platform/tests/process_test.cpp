#include "sl_platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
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

// PATH is `dir` alone while the value lives.
struct PathOnly {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit PathOnly(const fs::path& dir) { ::setenv("PATH", dir.c_str(), 1); }
  ~PathOnly() { ::setenv("PATH", old.c_str(), 1); }
};

TEST(OpenUrl, FailuresAreErrors) {
  FakeOpener refuses(3);
  auto failed = process::open_url("https://x/", (refuses.dir / "fake-open").string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "The browser could not be opened.");
  EXPECT_EQ(failed.error().kind, net::IoKind::Other);

  // A start that fails is the start's own error, of the kind its errno has for a file.
  auto missing = process::open_url("https://x/", "/nonexistent/opener");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), net::IoError::from_errno(ENOENT));
  EXPECT_EQ(missing.error().kind, net::IoKind::NotFound);
  {
    // No opener anywhere on PATH.
    PathOnly path(refuses.dir);
    auto none = process::open_url("https://x/");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, net::IoKind::NotFound);
    EXPECT_EQ(none.error().os_code, ENOENT);
    EXPECT_EQ(net::io_kind_name(none.error().kind), "NotFound");
  }
  // An opener that may not be run (no execute permission, which root needs too).
  fs::permissions(refuses.dir / "fake-open", fs::perms::owner_read | fs::perms::owner_write);
  auto denied = process::open_url("https://x/", (refuses.dir / "fake-open").string());
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, net::IoKind::PermissionDenied);
  EXPECT_EQ(denied.error().os_code, EACCES);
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
