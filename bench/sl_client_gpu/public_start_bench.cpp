// From `play` to the first presented frame of the public window, on the display in $DISPLAY
// (Xvfb in CI) and the Vulkan device (lavapipe), against the transport's loopback world-server
// peer playing the realm of a generated player package, with a fake browser opener on PATH.
//
// One iteration runs the packaged program twice:
//   - `play --verify-only`: verification (package files hashed, content and realm checked);
//   - `play --validation-frames 1`: the whole start, split by what can be seen from outside:
//       admission   start .. the sign-in line, less the verification (the start admits again);
//       window      the sign-in line .. the realm's first datagram (browser callback, window,
//                   device, uploads, report overlay);
//       connect     first datagram .. the realm took the Authenticate (handshake, authentication);
//       first_frame Authenticate .. "native-window: first-presented" (binding, first pump, the
//                   first redraw and present).
// Counters are milliseconds; the manual time is the whole start to the first presented frame.
// BM_VerifyPackage times the package check of the first run alone, in this process, and
// BM_VerifyPackageAndSources the whole of that run's verification.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_paths.hpp"
#include "player_package/package.hpp"
#include "sl_client_gpu/player.hpp"
#include "sl_client_gpu/player/package.hpp"
#include "sl_client_gpu/public_joined.hpp"
#include "sl_platform/text.hpp"
#include "support/fake_browser.hpp"
#include "support/peer.hpp"
#include "support/public_release.hpp"

extern char** environ;

namespace public_start_bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Scratch {
  fs::path path;
  Scratch() {
    char pattern[] = "/tmp/tessary-public-start-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The realm of the shared-household kit: its world and catalog, admitting the fake browser's code.
sl_transport::test::PeerOptions realm() {
  auto kit = sl_transport::ServerKit::parse(
      test_support::public_kit_text(bench_paths::RELEASE_DIR, "127.0.0.1:1", test_support::SHARED_KIT_TEMPLATE));
  sl_transport::test::PeerOptions options;
  if (kit) {
    options.world = kit->world;
    options.catalog = kit->catalog;
  }
  options.also_admits = [](const sl_transport::Credential& c) {
    return std::holds_alternative<sl_transport::Credential::BrowserAuthorization>(c.value);
  };
  return options;
}

// A child with its standard output and error on pipes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

std::optional<Child> spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  const int spawned = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  if (spawned != 0) return std::nullopt;
  return child;
}

// Reads both streams to their end; `seen` is called with each complete line and the instant it
// arrived, and `tick` at least every millisecond. Returns the exit status.
template <class Seen, class Tick>
int follow(Child child, Seen seen, Tick tick) {
  std::string pending[2];
  bool open[2] = {true, true};
  const int fds[2] = {child.out, child.err};
  while (open[0] || open[1]) {
    pollfd polled[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        polled[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    ::poll(polled, n, 1);
    tick();
    for (nfds_t k = 0; k < n; ++k) {
      if (!(polled[k].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      const int i = which[k];
      if (got <= 0) {
        open[i] = false;
        continue;
      }
      pending[i].append(buffer, static_cast<std::size_t>(got));
      for (std::size_t at; (at = pending[i].find('\n')) != std::string::npos;) {
        seen(i, pending[i].substr(0, at), Clock::now());
        pending[i].erase(0, at + 1);
      }
    }
  }
  ::close(child.out);
  ::close(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A player package of the shipped release and this build's program, for the given realm.
std::expected<void, std::string> write_bench_package(const fs::path& package, const std::string& endpoint,
                                                     const std::string& server_key) {
  return player_package::write_package({.release_dir = bench_paths::RELEASE_DIR,
                                       .output = package.string(),
                                       .executable = bench_paths::GPU_PROGRAM,
                                       .endpoint = endpoint,
                                       .server_key = server_key,
                                       .authorize_endpoint = "https://id.example.org/authorize",
                                       .client_id = "tessary-bench",
                                       .discovery_host = std::nullopt,
                                       .release = "bench-1"});
}

void BM_PlayToFirstFrame(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  sl_transport::test::LoopbackPeer peer(realm());
  Scratch scratch;
  const fs::path package = scratch.path / "Tessary-bench";
  auto made = write_bench_package(package, "127.0.0.1:" + std::to_string(peer.endpoint().port()),
                                  sl_platform::text::hex(peer.identity()));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  test_support::write_fake_opener(scratch.path, "code=bench-code&state=%s");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (scratch.path.string() + ":" + old_path).c_str(), 1);
  const std::string program = (package / "Tessary").string();

  double verification = 0, admission = 0, window = 0, connect = 0, first_frame = 0, total = 0;
  std::size_t run = 0;
  for (auto _ : state) {
    const Clock::time_point v0 = Clock::now();
    auto verify = spawn({program, "play", "--verify-only"});
    if (!verify || follow(*verify, [](int, const std::string&, Clock::time_point) {}, [] {}) != 0) {
      state.SkipWithError("play --verify-only failed");
      break;
    }
    const Clock::duration verified = Clock::now() - v0;

    const fs::path reports = scratch.path / ("reports-" + std::to_string(run));
    // The drive directory may not nest with the report directory's or the kit's folders.
    Scratch drive_parent;
    const auto before = peer.stats();
    std::optional<Clock::time_point> signed_in, datagram, authenticated, presented;
    const Clock::time_point t0 = Clock::now();
    auto child = spawn({program, "play", "--report-dir", reports.string(), "--gui-drive-dir",
                        (drive_parent.path / "drive").string(), "--validation-frames", "1"});
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    const int status = follow(
        *child,
        [&](int stream, const std::string& line, Clock::time_point at) {
          if (stream == 0 && line.starts_with("Finish signing in") && !signed_in) signed_in = at;
          if (stream == 1 && line == "native-window: first-presented" && !presented) presented = at;
        },
        [&] {
          if (authenticated) return;
          const auto now = peer.stats();
          if (!datagram && now.datagrams > before.datagrams) datagram = Clock::now();
          if (now.authenticates > before.authenticates) authenticated = Clock::now();
        });
    if (status != 0 || !signed_in || !datagram || !authenticated || !presented) {
      const std::string why = "play did not reach its first presented frame: status " + std::to_string(status) +
                              (signed_in ? "" : ", no sign-in line") + (datagram ? "" : ", no datagram") +
                              (authenticated ? "" : ", no authentication") + (presented ? "" : ", nothing presented");
      state.SkipWithError(why.c_str());
      break;
    }
    verification += ms(verified);
    admission += ms(*signed_in - t0) - ms(verified);
    window += ms(*datagram - *signed_in);
    connect += ms(*authenticated - *datagram);
    first_frame += ms(*presented - *authenticated);
    total += ms(*presented - t0);
    state.SetIterationTime(std::chrono::duration<double>(*presented - t0).count());
    ++run;
  }
  ::setenv("PATH", old_path.c_str(), 1);
  if (run > 0) {
    const double n = static_cast<double>(run);
    state.counters["verification_ms"] = verification / n;
    state.counters["admission_ms"] = admission / n;
    state.counters["window_ms"] = window / n;
    state.counters["connect_ms"] = connect / n;
    state.counters["first_frame_ms"] = first_frame / n;
    state.counters["play_to_first_frame_ms"] = total / n;
  }
}
BENCHMARK(BM_PlayToFirstFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The package check alone, in this process: `verify_package` over the package the start above
// plays (the program and every content file hashed, the tree walked).
void BM_VerifyPackage(benchmark::State& state) {
  Scratch scratch;
  const fs::path package = scratch.path / "Tessary-bench";
  auto made = write_bench_package(package, "127.0.0.1:40000", std::string(64, 'a'));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  std::size_t files = 0;
  for (auto _ : state) {
    auto verified = sl_client_gpu::player::package::verify_package(package.string());
    if (!verified) {
      state.SkipWithError(verified.error().debug().c_str());
      break;
    }
    files = verified->files.size();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["program_bytes"] = static_cast<double>(fs::file_size(package / "Tessary"));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verification as `play` runs it, in this process: the package check, then the content and realm
// check. Argument 0 admits the content from the files again; 1 admits the bytes the package check
// kept, as `play` does.
void BM_VerifyPackageAndSources(benchmark::State& state) {
  namespace player = sl_client_gpu::player;
  Scratch scratch;
  // Canonical, as `play` has it: the kept files are found by the paths admission reads.
  const fs::path package = fs::canonical(scratch.path) / "Tessary-bench";
  auto made = write_bench_package(package, "127.0.0.1:40000", std::string(64, 'a'));
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const bool keep = state.range(0) != 0;
  for (auto _ : state) {
    auto kept = std::make_shared<sl_content::VerifiedFiles>();
    auto manifest = player::package::verify_package(package.string(), keep ? kept.get() : nullptr);
    if (!manifest) {
      state.SkipWithError(manifest.error().debug().c_str());
      break;
    }
    const auto args = player::public_joined_arguments({}, package.string(), *manifest);
    auto cli = sl_client_gpu::parse_cli(args);
    const auto* joined = cli ? std::get_if<sl_client_gpu::public_joined::Options>(&cli->command) : nullptr;
    if (joined == nullptr) {
      state.SkipWithError("the package's command line does not parse");
      break;
    }
    if (auto checked = sl_client_gpu::public_joined::verify_sources(*joined, *cli, keep ? kept : nullptr); !checked) {
      state.SkipWithError(checked.error().debug().c_str());
      break;
    }
  }
}
BENCHMARK(BM_VerifyPackageAndSources)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace public_start_bench
