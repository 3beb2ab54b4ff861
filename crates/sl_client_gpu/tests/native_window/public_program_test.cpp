// `tessary_gpu public-joined` and `play` end to end on a real X display and device: a player
// package generated from the shipped content release (tools/player_package) for a realm played
// by the transport's loopback world-server peer, sources verified against the compiled-in pins,
// the session admitted (operator token, or the browser sign-in through a fake opener), three
// actors disclosed on the green, and the finite window closed with its line. The screen under the
// window is kept as public-joined-window.png / play-window.png for inspection.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"
#include "sl_client_gpu/native_window/lifecycle.hpp"
#include "sl_platform/png.hpp"
#include "sl_platform/text.hpp"
#include "support/fake_browser.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/launcher.hpp"
#include "support/peer.hpp"
#include "support/public_release.hpp"
#include "test_paths.hpp"

namespace public_program_test {
namespace {

namespace fs = std::filesystem;
using sl_transport::Credential;

const std::string TOKEN = "5eed0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
const std::string BROWSER_CODE = "player-code-7c1e";
constexpr std::uint64_t FRAMES = 150;

// The world and catalog of the shared-household realm the package's kit names.
sl_transport::ServerKit shared_kit_template() {
  auto kit = sl_transport::ServerKit::parse(test_support::public_kit_text(
      tessary::release_pins::RELEASE_DIR, "127.0.0.1:1", test_support::SHARED_KIT_TEMPLATE));
  EXPECT_TRUE(kit.has_value());
  return *kit;
}

bool is_token(const Credential& c) {
  const auto* op = std::get_if<Credential::OperatorProvisioned>(&c.value);
  return op && sl_platform::text::hex(op->token.view()) == TOKEN;
}

bool is_browser_code(const Credential& c) {
  const auto* browser = std::get_if<Credential::BrowserAuthorization>(&c.value);
  if (!browser) return false;
  const auto code = browser->code.view();
  return std::string(code.begin(), code.end()) == BROWSER_CODE;
}

sl_transport::test::PeerOptions realm_options() {
  const auto kit = shared_kit_template();
  sl_transport::test::PeerOptions options;
  options.world = kit.world;
  options.catalog = kit.catalog;
  options.also_admits = [](const Credential& c) { return is_token(c) || is_browser_code(c); };
  return options;
}

// A generated package for the realm played by `peer`.
struct Package {
  program_test::TempDir dir;
  fs::path root = dir.path() / "Tessary-1";

  explicit Package(const sl_transport::test::LoopbackPeer& peer) {
    const std::string endpoint = "127.0.0.1:" + std::to_string(peer.endpoint().port());
    const auto made = program_test::run_program(
        test_paths::PLAYER_PACKAGE_TOOL,
        {"--release", std::string(tessary::release_pins::RELEASE_DIR), "--out", root.string(), "--executable",
         test_paths::GPU_PROGRAM, "--endpoint", endpoint, "--server-key", sl_platform::text::hex(peer.identity()),
         "--authorize-endpoint", "https://id.example.org/authorize", "--client-id", "tessary-desktop"});
    EXPECT_EQ(made.status, 0) << made.err;
  }
};

// An "xdg-open" that plays the browser: it calls the loopback listener back with a code.
struct FakeBrowser {
  program_test::TempDir dir;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeBrowser() {
    test_support::write_fake_opener(dir.path(), "code=" + BROWSER_CODE + "&state=%s");
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  ~FakeBrowser() { ::setenv("PATH", old_path.c_str(), 1); }
};

struct Outcome {
  program_test::Run run;
  std::optional<window_test::ScreenImage> screen;
};

// Pixels of the green's lawn colour.
std::size_t lawn_pixels(const window_test::ScreenImage& screen) {
  std::size_t lawn = 0;
  for (std::size_t i = 0; i < screen.rgba.size(); i += 4) {
    const int r = screen.rgba[i], g = screen.rgba[i + 1], b = screen.rgba[i + 2];
    lawn += g > r + 20 && g > b + 20 && g > 120;
  }
  return lawn;
}

// Groups of columns holding the actors' chestnut coat (a red-leaning brown, lit or in shade).
std::size_t actor_runs(const window_test::ScreenImage& screen) {
  std::vector<bool> columns(screen.width, false);
  for (std::uint32_t y = 64; y < screen.height; ++y)  // below the report button
    for (std::uint32_t x = 0; x < screen.width; ++x) {
      const std::size_t i = (std::size_t{y} * screen.width + x) * 4;
      const int r = screen.rgba[i], g = screen.rgba[i + 1], b = screen.rgba[i + 2];
      if (r > 40 && r > g * 3 / 2 && g > b && r - b > 30) columns[x] = true;
    }
  // A figure's ears and legs leave narrow gaps; figures stand metres apart.
  std::size_t runs = 0;
  std::optional<std::size_t> last;
  for (std::size_t x = 0; x < columns.size(); ++x) {
    if (!columns[x]) continue;
    if (!last || x - *last > 24) ++runs;
    last = x;
  }
  return runs;
}

std::size_t lit_pixels(const window_test::ScreenImage& screen) {
  std::size_t lit = 0;
  for (std::size_t i = 0; i < screen.rgba.size(); i += 4)
    lit += (screen.rgba[i] + screen.rgba[i + 1] + screen.rgba[i + 2]) > 60;
  return lit;
}

// Runs the program while the realm discloses three actors once it admitted the client, and keeps
// the last screen under the window before the program ends.
Outcome run_against(sl_transport::test::LoopbackPeer& peer, const std::string& program,
                    const std::vector<std::string>& args) {
  Outcome out;
  std::atomic<bool> done = false;
  std::thread child([&] {
    out.run = program_test::run_program(program, args);
    done = true;
  });
  bool admitted = false;
  for (int i = 0; i < 600 && !done && !admitted; ++i)
    admitted = peer.wait_until([](const auto& st) { return st.authenticates >= 1; }, std::chrono::milliseconds(100));
  if (admitted) {
    peer.run([](sl_transport::test::PeerSession& s) {
      s.send_downstream(joined_fixtures::heartbeat(1, 5));
      s.send_downstream(joined_fixtures::three_on_the_green(1, 5));
    });
    std::uint64_t tick = 6;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peer.run([tick](sl_transport::test::PeerSession& s) { s.send_downstream(joined_fixtures::heartbeat(1, tick)); });
      ++tick;
      if (auto screen = window_test::capture_window(960, 640); screen && lit_pixels(*screen) > screen->rgba.size() / 16)
        out.screen = std::move(screen);
    }
  }
  child.join();
  return out;
}

void keep_png(const window_test::ScreenImage& screen, const std::string& name) {
  auto png = sl_platform::png::encode_rgba8(screen.width, screen.height, screen.rgba, {}, std::size_t{64} << 20);
  ASSERT_TRUE(png);
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

void expect_no_credential(const program_test::Run& r) {
  for (const std::string& secret : {TOKEN, TOKEN.substr(0, 16), BROWSER_CODE}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
  }
}

const std::string CLOSING = "public Green joined preview closed after " + std::to_string(FRAMES) +
                            " frames; no performance claim\n";

TEST(NativeWindowScreen, PublicJoinedProgramShowsTheGreenWithThreeActorsAndCloses) {
  sl_transport::test::LoopbackPeer peer(realm_options());
  Package package(peer);
  program_test::TempDir work;
  program_test::TempDir drive;  // apart from the token file's and the report directory's folders
  std::ofstream(work.path() / "operator.token") << "schema_version 1\ntoken " << TOKEN << "\n";
  const fs::path& p = package.root;
  const Outcome o = run_against(
      peer, test_paths::GPU_PROGRAM,
      test_support::public_joined_args(p, tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256, work / "operator.token",
                                       work / "reports",
                                       {"--gui-drive-dir", drive / "drive", "--validation-frames",
                                        std::to_string(FRAMES), "--public-diagnostics", work / "cadence.jsonl"}));
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_TRUE(o.run.out.ends_with(CLOSING)) << o.run.out;
  expect_no_credential(o.run);
  EXPECT_TRUE(peer.stats().credential_matched);
  ASSERT_TRUE(o.screen.has_value());
  keep_png(*o.screen, "public-joined-window.png");
  EXPECT_GT(lawn_pixels(*o.screen), o.screen->rgba.size() / 4 / 3);
  EXPECT_EQ(actor_runs(*o.screen), 3u);
  EXPECT_NE(program_test::read_text(work.path() / "cadence.jsonl").find("\"returned\""), std::string::npos);
}

// A launcher starts public-joined with the lifecycle channel on a pipe for its standard input:
// closing the window asks for the finish step in a published request file; the launcher's close
// line ends the run, and a launcher that goes away without it ends the run refused.
TEST(NativeWindowScreen, PublicJoinedUnderALauncherEndsOnTheCloseLine) {
  namespace lc = sl_client_gpu::native_window::lifecycle;
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "close line" : "launcher gone");
    sl_transport::test::LoopbackPeer peer(realm_options());
    Package package(peer);
    program_test::TempDir work;
    program_test::TempDir root;
    std::ofstream(work.path() / "operator.token") << "schema_version 1\ntoken " << TOKEN << "\n";
    const fs::path& p = package.root;
    drive_test::Launcher launcher;
    const std::uint64_t deadline = drive_test::monotonic_ns() + 120 * drive_test::SECOND_NS;
    std::atomic<bool> done = false;
    program_test::Run run;
    std::thread child([&] {
      run = program_test::run_program(
          test_paths::GPU_PROGRAM,
          test_support::public_joined_args(p, tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256,
                                           work / "operator.token", work / "reports",
                                           {"--local-lifecycle-root", root.path().string(),
                                            "--local-lifecycle-deadline-ticks", std::to_string(deadline),
                                            "--local-lifecycle-generation", "0"}),
          {}, launcher.input());
      done = true;
    });
    std::thread realm([&] {
      bool admitted = false;
      for (int i = 0; i < 600 && !done && !admitted; ++i)
        admitted =
            peer.wait_until([](const auto& st) { return st.authenticates >= 1; }, std::chrono::milliseconds(100));
      for (std::uint64_t tick = 5; admitted && !done; ++tick) {
        peer.run([tick](sl_transport::test::PeerSession& s) { s.send_downstream(joined_fixtures::heartbeat(1, tick)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });

    // The window manager's close button, then the launcher's answer to the published request.
    const fs::path published = root.path() / lc::request_file_name(0);
    bool closed = false;
    bool requested = false;
    for (int i = 0; i < 1200 && !done && !requested; ++i) {
      if (!closed) closed = window_test::close_window(960, 640);
      requested = closed && fs::exists(published);
      if (requested && answers) {
        EXPECT_TRUE(launcher.send(lc::close_text(0)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    launcher.close_input();
    child.join();
    realm.join();
    EXPECT_TRUE(requested);
    if (answers) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(run.out.starts_with("public Green joined preview closed after ")) << run.out;
    } else {
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_TRUE(run.err.ends_with(
          "\nError: Error { code: Admission, detail: \"local lifecycle refused; retained state, no retry\" }\n"))
          << run.err;
    }
    expect_no_credential(run);
    EXPECT_EQ(program_test::read_text(published),
              R"({"action":"finish","generation":0,"schema":"tessary.local-lifecycle-request/1"})");
  }
}

TEST(NativeWindowScreen, PlayFromTheGeneratedPackageSignsInAndShowsTheGreen) {
  sl_transport::test::LoopbackPeer peer(realm_options());
  Package package(peer);
  FakeBrowser browser;
  program_test::TempDir work;
  program_test::TempDir drive;
  const Outcome o = run_against(peer, (package.root / "Tessary").string(),
                                {"play", "--report-dir", work / "reports", "--gui-drive-dir", drive / "drive",
                                 "--validation-frames", std::to_string(FRAMES)});
  EXPECT_EQ(o.run.status, 0) << o.run.err;
  EXPECT_EQ(o.run.out, "Finish signing in in your browser. Close this command to cancel.\n" + CLOSING);
  expect_no_credential(o.run);
  EXPECT_TRUE(peer.stats().credential_matched);
  ASSERT_TRUE(o.screen.has_value());
  keep_png(*o.screen, "play-window.png");
  EXPECT_GT(lawn_pixels(*o.screen), o.screen->rgba.size() / 4 / 3);
  EXPECT_EQ(actor_runs(*o.screen), 3u);
}

TEST(PublicJoinedProgram, RefusalsBeforeAnyCredential) {
  sl_transport::test::LoopbackPeer peer(realm_options());
  Package package(peer);
  program_test::TempDir work;
  const fs::path& p = package.root;
  const std::vector<std::string> base = {
      "public-joined", "--shared-households", "--profile", "standard", "--standard-root", p / "standard",
      "--geometry-inputs", p / "geometry", "--rules-root", p / "rules", "--pack-root", p / "visual", "--sha256",
      std::string(tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256)};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return program_test::run(args);
  };
  // A mistyped token file: refused from inside the window start, contents withheld.
  std::ofstream(work.path() / "typo.token") << "schema_version 1\ntokn " << TOKEN << "\n";
  auto r = with({"--kit", p / "realm.kit", "--operator-credential-file", work / "typo.token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"operator credential file refused (contents withheld)\" }\n");
  expect_no_credential(r);
  EXPECT_EQ(peer.stats().authenticates, 0u);
  // A kit that does not load: its loader's text after the fixed words.
  std::ofstream(work.path() / "bad.kit") << "schema_version 3\n";
  r = with({"--kit", work / "bad.kit", "--operator-credential-file", work / "missing.token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: \"public server kit refused: ")) << r.err;
  // The plain world's kit against the shared-household content: refused before the token is read.
  std::ofstream(work.path() / "plain.kit")
      << test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:40000");
  r = with({"--kit", work / "plain.kit", "--operator-credential-file", work / "missing.token"});
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"public kit endpoint/gameplay/catalog differs before "
                   "credential read\" }\n");
  // Lifecycle options in part; a drive without a report directory.
  r = with({"--kit", p / "realm.kit", "--operator-credential-file", work / "missing.token", "--local-lifecycle-root",
            work.path().string()});
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"all local lifecycle options required\" }\n");
  r = with({"--kit", p / "realm.kit", "--operator-credential-file", work / "missing.token", "--gui-drive-dir",
            work / "drive"});
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"GUI drive requires an explicit local report directory\" }\n");
  // All three lifecycle options: without --pack-root, and with a browser credential.
  const std::vector<std::string> lifecycle = {"--local-lifecycle-root", work.path().string(),
                                              "--local-lifecycle-deadline-ticks", "1", "--local-lifecycle-generation", "0"};
  std::vector<std::string> args = {"public-joined", "--shared-households", "--profile", "standard", "--standard-root",
                                   p / "standard", "--geometry-inputs", p / "geometry", "--rules-root", p / "rules",
                                   "--kit", p / "realm.kit", "--operator-credential-file", work / "missing.token"};
  args.insert(args.end(), lifecycle.begin(), lifecycle.end());
  r = program_test::run(args);
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"explicit visual root required\" }\n");
  std::vector<std::string> browser = {"--kit", p / "realm.kit", "--authorize-endpoint", "https://id.example.org/a",
                                      "--client-id", "tessary"};
  browser.insert(browser.end(), lifecycle.begin(), lifecycle.end());
  r = with(browser);
  EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"browser player join cannot use local lifecycle options\" }\n");
  // A report directory the draft store cannot open: refused before the sign-in and the window.
  args = base;
  args.insert(args.end(), {"--kit", p / "realm.kit", "--operator-credential-file", work / "missing.token",
                           "--report-dir", "relative-reports"});
  r = program_test::run(args, work.path());
  EXPECT_EQ(r.err, "Error: Error { code: Diagnostics, detail: \"diagnostic/report path must be absolute\" }\n");
  EXPECT_FALSE(fs::exists(work.path() / "relative-reports"));
  EXPECT_EQ(peer.stats().authenticates, 0u);
  // The realm refuses the credential: the admission refusal with the session's own words.
  std::ofstream(work.path() / "other.token") << "schema_version 1\ntoken " << std::string(64, '1') << "\n";
  r = with({"--kit", p / "realm.kit", "--operator-credential-file", work / "other.token", "--report-dir",
            work / "reports"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: Error { code: Admission, detail: \"public transport admission refused: "))
      << r.err;
  expect_no_credential(r);
}

}  // namespace
}  // namespace public_program_test
