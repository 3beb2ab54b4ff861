// The public window start on a real X display and device over the content release this build
// ships: the order of the start (device and overlay before the connect), its failure precedence,
// the window a GUI drive gets, and a finite run to its closing line with the cadence file written.
#include "sl_client_gpu/native_window/public_joined.hpp"

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "native_window/busy_display.hpp"
#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"
#include "sl_client_gpu/joined/host/public_realm.hpp"
#include "sl_client_gpu/native_window/lifecycle/clock.hpp"
#include "sl_client_gpu/public_joined.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"
#include "support/public_release.hpp"

namespace public_start_test {
namespace {

namespace fs = std::filesystem;
using sl_client_gpu::Error;
using sl_client_gpu::ErrorCode;
using sl_client_gpu::Result;
namespace joined = sl_client_gpu::joined;
namespace diagnostics = sl_client_gpu::diagnostics;
namespace lifecycle = sl_client_gpu::native_window::lifecycle;
namespace drive = sl_client_gpu::native_window::drive;
namespace start = sl_client_gpu::native_window::public_joined;
using sl_client_gpu::native_window::App;
using sl_client_gpu::native_window::INITIAL_HEIGHT;
using sl_client_gpu::native_window::INITIAL_WIDTH;
using sl_client_gpu::native_window::Instant;
using sl_client_gpu::native_window::ReportOptions;
using start::Connect;
using start::Startup;
using sl_client_gpu::public_joined::sources::Prepared;

// The shipped release laid out as the public start reads it, admitted once for the binary.
struct Release {
  program_test::TempDir dir;
  std::optional<Prepared> prepared;
  std::optional<sl_transport::ServerKit> kit;

  Release() {
    const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, dir.path());
    auto loaded = Prepared::load(layout.standard, layout.geometry, layout.rules, layout.visual.string(), "pack.json",
                                 tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
    if (!loaded) ADD_FAILURE() << loaded.error().debug();
    prepared.emplace(std::move(*loaded));
    auto parsed = sl_transport::ServerKit::parse(
        test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:40000"));
    if (!parsed) ADD_FAILURE() << "kit";
    kit.emplace(*parsed);
  }
};

const Release& release() {
  static const Release r;
  return r;
}

joined::PreparedPublicJoined visual() {
  const Prepared& s = *release().prepared;
  auto made = joined::PreparedPublicJoined::prepare(s.frame, s.visual, s.scene, s.catalog);
  EXPECT_TRUE(made) << made.error().debug();
  return std::move(*made);
}

// A connect over a scripted transport admitted by the release kit's realm; `calls` counts calls.
Connect scripted_connect(std::shared_ptr<int> calls) {
  return [calls]() -> Result<joined::DiagnosticHost> {
    ++*calls;
    auto script = std::make_shared<joined_fixtures::Script>();
    script->polls.push_back(joined_fixtures::poll_of({joined_fixtures::heartbeat(1, 5), joined_fixtures::three_on_the_green(1, 5)}));
    const Release& r = release();
    auto host = joined::public_realm::client20(*r.kit, joined_fixtures::scripted(script),
                                               r.prepared->frame->gameplay_identity(),
                                               joined::SessionEnvironment::standard());
    if (!host) return std::unexpected(Error(ErrorCode::Admission, host.error().display()));
    return std::move(*host);
  };
}

Connect failing_connect(std::shared_ptr<int> calls, std::string detail) {
  return [calls, detail]() -> Result<joined::DiagnosticHost> {
    ++*calls;
    return std::unexpected(Error(ErrorCode::Admission, detail));
  };
}

ReportOptions reports_in(const program_test::TempDir& dir) {
  ReportOptions options;
  options.root = dir.path() / "reports";
  return options;
}

// Whether a thread of this process carries `name`.
bool thread_named(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = program_test::read_text(task.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (std::string_view(name).starts_with(comm) && !comm.empty()) return true;
  }
  return false;
}

// A thread names itself once it runs: waits up to 5 s for one with that name.
bool comes_to_be_named(std::string_view name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!thread_named(name)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Environment variables changed for one scope.
struct EnvWithout {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  explicit EnvWithout(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvWithout() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
};

TEST(PublicWindowStart, FailurePrecedence) {
  program_test::TempDir dir;
  {  // The loop ended before any resumed event.
    auto calls = std::make_shared<int>(0);
    Startup startup = Startup::create(visual(), scripted_connect(calls), reports_in(dir), std::nullopt, std::nullopt,
                                      std::nullopt, 0);
    auto ended = std::move(startup).conclude({});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), Error(ErrorCode::Admission, "public window never initialized"));
    EXPECT_EQ(*calls, 0);
  }
  {  // The loop's own error comes before a recorded initialization failure.
    Startup startup = Startup::create(visual(), scripted_connect(std::make_shared<int>(0)), reports_in(dir),
                                      std::nullopt, std::nullopt, std::nullopt, 0);
    startup.failure = start::startup_error("public startup already consumed");
    auto ended = std::move(startup).conclude(std::unexpected(Error(ErrorCode::Surface, "loop broke")));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), Error(ErrorCode::Surface, "loop broke"));
  }
  {  // The lifecycle's finish has passed before the first resumed event: no window, no connect.
    auto calls = std::make_shared<int>(0);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    program_test::TempDir root;
    // The counter reads 5000 while the lifecycle is prepared, so a deadline 2 ms later is ahead
    // however long preparing takes; the finish is then 2 ms after that read, and has passed once
    // 20 ms have.
    const lifecycle::CounterSource at_5000 = [] {
      return std::expected<lifecycle::CounterReading, std::string_view>(lifecycle::CounterReading{5'000, 1'000'000'000});
    };
    auto local = lifecycle::LocalLifecycle::prepare(root.path().string(), 0, 5'000 + 2'000'000, {},
                                                    {.input_fd = input[0], .counter = at_5000});
    ASSERT_TRUE(local) << local.error().debug();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto ran = start::run_prepared(visual(), scripted_connect(calls), reports_in(dir), std::nullopt,
                                           std::move(*local), std::nullopt, 0);
    ::close(input[0]);
    ::close(input[1]);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Error(ErrorCode::Admission, "local public startup expired"));
    EXPECT_EQ(*calls, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "reports"));
  }
  {  // The connect fails after the overlay exists: its error, with the report worker joined first.
    auto calls = std::make_shared<int>(0);
    const std::string refused = "public transport admission refused: Connect: no answer";
    auto ran = start::run_prepared(visual(), failing_connect(calls, refused), reports_in(dir), std::nullopt,
                                   std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Error(ErrorCode::Admission, refused));
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(fs::exists(dir.path() / "reports"));
    EXPECT_FALSE(thread_named("tessary-report-drafts"));
  }
  {  // Diagnostics without any report root: the notice before the loop, then the start fails.
    // On an X display that refuses the first two connections (a busy X server), with nothing
    // naming SDL's driver or a Wayland display: the window layer keeps SDL on X11 for every
    // attempt, so Wayland's library adds no complaint of its own to standard error.
    window_test::BusyDisplay busy(2);
    ASSERT_FALSE(busy.name().empty()) << busy.why();
    EnvWithout env({"HOME", "XDG_DATA_HOME", "SDL_VIDEODRIVER", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DISPLAY"});
    ::setenv("DISPLAY", busy.name().c_str(), 1);
    auto calls = std::make_shared<int>(0);
    testing::internal::CaptureStderr();
    auto ran = start::run_prepared(
        visual(), scripted_connect(calls), ReportOptions{},
        start::DiagnosticsRequest{(dir.path() / "cadence.jsonl").string(),
                                          diagnostics::public_::ColdStart::begin()},
        std::nullopt, std::nullopt, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), Error(ErrorCode::Diagnostics, "local report directory unavailable; specify --report-dir"));
    EXPECT_EQ(err, "public diagnostics unavailable: report root unknown\n");
    EXPECT_EQ(*calls, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "cadence.jsonl"));
    EXPECT_EQ(busy.refused(), 2);
  }
}

TEST(NativeWindowScreen, PublicStartWithADriveOpensTheValidationWindowAndTheFormThenRunsToItsFrameLimit) {
  program_test::TempDir dir;
  program_test::TempDir drive_parent;
  const std::string drive_dir = (drive_parent.path() / "drive").string();
  const std::string report_dir = (dir.path() / "reports").string();
  auto drive = drive::prepare_gui_drive(drive_dir, std::vector<std::string>{report_dir}, {});
  ASSERT_TRUE(drive) << drive.error().debug();

  // What the window looks like when the connect runs: it exists, titled for automated validation.
  std::optional<std::string> title_at_connect;
  auto calls = std::make_shared<int>(0);
  Connect inner = scripted_connect(calls);
  Connect connect = [&title_at_connect, inner = std::move(inner)]() mutable {
    title_at_connect = window_test::window_title(INITIAL_WIDTH, INITIAL_HEIGHT);
    return inner();
  };
  const std::string cadence = (dir.path() / "cadence.jsonl").string();
  ReportOptions reports = reports_in(dir);
  reports.open = true;  // the form opens after the start, before the first pump
  Startup startup = Startup::create(
      visual(), std::move(connect), std::move(reports),
      start::DiagnosticsRequest{cadence, diagnostics::public_::ColdStart::begin()}, std::nullopt,
      std::move(*drive), 5);
  EXPECT_TRUE(startup.report_options->root.has_value());
  auto loop = sl_platform::window::EventLoop::create();
  ASSERT_TRUE(loop);
  loop->set_wait();
  testing::internal::CaptureStdout();
  auto ran = loop->run(startup);
  ASSERT_TRUE(ran);
  ASSERT_TRUE(startup.app.has_value()) << (startup.failure ? startup.failure->debug() : "");
  EXPECT_TRUE(startup.app->drive_configured);
  EXPECT_TRUE(startup.app->drive.has_value());
  EXPECT_EQ(startup.app->frame_limit, 5u);
  EXPECT_TRUE(startup.app->overlay.has_value());
  EXPECT_TRUE(startup.app->public_diagnostics.has_value());
  EXPECT_TRUE(startup.app->source.is_public_joined());
  EXPECT_EQ(startup.app->presented, 5u);
  EXPECT_FALSE(startup.app->report_options.open);
  EXPECT_TRUE(startup.app->overlay->blocks_world());
  auto ended = std::move(startup).conclude({});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(out, "public Green joined preview closed after 5 frames; no performance claim\n");
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(title_at_connect, std::optional<std::string>(std::string(start::TITLE_AUTOMATED)));
  // The cadence file ends with its end record.
  const std::string lines = program_test::read_text(cadence);
  EXPECT_NE(lines.find("\"returned\""), std::string::npos) << lines.substr(0, 400);
}

TEST(NativeWindowScreen, PublicStartWithoutADriveOpensThePreparingWindow) {
  program_test::TempDir dir;
  std::optional<std::string> title_at_connect;
  auto calls = std::make_shared<int>(0);
  Connect connect = [&title_at_connect, calls]() -> Result<joined::DiagnosticHost> {
    ++*calls;
    title_at_connect = window_test::window_title(INITIAL_WIDTH, INITIAL_HEIGHT);
    return std::unexpected(Error(ErrorCode::Admission, "stop here"));
  };
  auto ran =
      start::run_prepared(visual(), std::move(connect), reports_in(dir), std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), Error(ErrorCode::Admission, "stop here"));
  EXPECT_EQ(title_at_connect, std::optional<std::string>(std::string(start::TITLE_PREPARING)));
}

// The handler driven one callback at a time: the connect comes after the device, the uploads and
// the report overlay; the same resumed event pumps the session once, before any redraw; later
// callbacks make no second window or connect.
TEST(PublicWindowStart, ConnectsLastAndPumpsBeforeTheFirstRedraw) {
  program_test::TempDir dir;
  auto calls = std::make_shared<int>(0);
  bool overlay_at_connect = false;
  const Startup* self = nullptr;
  Connect inner = scripted_connect(calls);
  // The report overlay (and with it the draft worker) exists when the connect is called. Its
  // worker names itself once it runs, so the overlay is looked at, not the thread's name.
  Connect connect = [&overlay_at_connect, &self, inner = std::move(inner)]() mutable {
    overlay_at_connect = self != nullptr && self->reports.has_value();
    return inner();
  };
  Startup startup = Startup::create(visual(), std::move(connect), reports_in(dir), std::nullopt, std::nullopt,
                                    std::nullopt, 0);
  self = &startup;
  auto loop = sl_platform::window::EventLoop::create();
  ASSERT_TRUE(loop);
  // No App yet: window events and wake-ups are dropped.
  startup.window_event(*loop, sl_platform::window::WindowEvent(sl_platform::window::CloseRequested{}));
  startup.new_events(*loop, sl_platform::window::StartCause::Init);
  startup.about_to_wait(*loop);
  EXPECT_FALSE(loop->exiting());
  EXPECT_EQ(*calls, 0);

  startup.resumed(*loop);
  ASSERT_TRUE(startup.app.has_value()) << (startup.failure ? startup.failure->debug() : "");
  EXPECT_EQ(*calls, 1);
  EXPECT_TRUE(overlay_at_connect);
  App& app = *startup.app;
  EXPECT_TRUE(app.renderer && app.surface && app.overlay);
  EXPECT_FALSE(startup.reports || startup.visual || startup.connect || startup.report_options || startup.report_base);
  // Pumped once, nothing drawn yet, the preparing title replaced by the session's.
  EXPECT_GE(app.source.joined_host()->session().counters().pumps, 1u);
  EXPECT_EQ(app.presented, 0u);
  EXPECT_FALSE(app.first_redraw_entered);
  EXPECT_NE(app.window->title(), start::TITLE_PREPARING);
  EXPECT_FALSE(loop->exiting());

  const auto* window = app.window.get();
  startup.resumed(*loop);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(startup.app->window.get(), window);

  testing::internal::CaptureStdout();
  auto ended = std::move(startup).conclude({});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(out, "public Green joined preview closed after 0 frames; no performance claim\n");
  EXPECT_FALSE(thread_named("tessary-report-drafts"));
}

// A failed start is never retried: later resumed events only ask the loop to exit again, and the
// overlay stays for the end of the run to join its worker.
TEST(PublicWindowStart, AFailedStartStaysFailed) {
  program_test::TempDir dir;
  auto calls = std::make_shared<int>(0);
  Startup startup = Startup::create(visual(), failing_connect(calls, "refused once"), reports_in(dir), std::nullopt,
                                    std::nullopt, std::nullopt, 0);
  auto loop = sl_platform::window::EventLoop::create();
  ASSERT_TRUE(loop);
  startup.resumed(*loop);
  EXPECT_TRUE(loop->exiting());
  EXPECT_FALSE(startup.app.has_value());
  ASSERT_TRUE(startup.failure.has_value());
  EXPECT_EQ(*startup.failure, Error(ErrorCode::Admission, "refused once"));
  EXPECT_TRUE(startup.reports.has_value());
  EXPECT_TRUE(comes_to_be_named("tessary-report-drafts"));

  startup.window_event(*loop, sl_platform::window::WindowEvent(sl_platform::window::CloseRequested{}));
  startup.resumed(*loop);
  startup.resumed(*loop);
  EXPECT_EQ(*calls, 1);
  EXPECT_FALSE(startup.app.has_value());
  EXPECT_EQ(*startup.failure, Error(ErrorCode::Admission, "refused once"));

  auto ended = std::move(startup).conclude({});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), Error(ErrorCode::Admission, "refused once"));
  EXPECT_FALSE(thread_named("tessary-report-drafts"));
}

// The lifecycle's finish passes while the device and the uploads are made: the start ends just
// before the connect, with the overlay made and its worker joined at the end. The start's clock is
// stepped: short of the finish at the first check, at it from the second on.
TEST(NativeWindowScreen, PublicStartExpiresDuringDeviceSetUp) {
  program_test::TempDir dir;
  program_test::TempDir root;
  auto calls = std::make_shared<int>(0);
  Startup startup = Startup::create(visual(), scripted_connect(calls), reports_in(dir), std::nullopt, std::nullopt,
                                    std::nullopt, 0);
  auto loop = sl_platform::window::EventLoop::create();
  ASSERT_TRUE(loop);
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  auto counter = lifecycle::read_performance_counter();
  ASSERT_TRUE(counter);
  // Ten minutes ahead on the real counter: only the stepped clock below ever reaches the finish.
  auto local = lifecycle::LocalLifecycle::prepare(root.path().string(), 0, counter->counter + counter->frequency * 600,
                                                  {}, {.input_fd = input[0]});
  ASSERT_TRUE(local) << local.error().debug();
  const Instant finish = local->finish();
  startup.local.emplace(std::move(*local));
  int reads = 0;
  bool reports_at_second_read = false;
  startup.now = [&] {
    ++reads;
    if (reads == 1) return finish - std::chrono::nanoseconds(1);
    reports_at_second_read = startup.reports.has_value();
    return finish;
  };
  startup.resumed(*loop);
  ::close(input[0]);
  ::close(input[1]);
  ASSERT_TRUE(startup.failure.has_value());
  EXPECT_EQ(*startup.failure, Error(ErrorCode::Admission, "local public startup expired"));
  EXPECT_EQ(*calls, 0);
  // Expired at the second check, once the window, the device, the uploads and the overlay were made.
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(reports_at_second_read);
  EXPECT_TRUE(startup.reports.has_value());
  auto ended = std::move(startup).conclude({});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), Error(ErrorCode::Admission, "local public startup expired"));
  EXPECT_FALSE(thread_named("tessary-report-drafts"));
}

// The public start's connect step against the loopback realm of the release kit's world.
TEST(PublicJoinedConnect, CredentialAndTheThreeWaysToConnect) {
  namespace pj = sl_client_gpu::public_joined;
  const Release& r = release();
  sl_transport::test::PeerOptions options;
  options.world = r.kit->world;
  options.catalog = r.kit->catalog;
  sl_transport::test::LoopbackPeer peer(options);
  sl_transport::ServerKit kit = *r.kit;
  kit.endpoint = peer.endpoint();
  kit.server_key = peer.identity();
  const auto state = [&](std::optional<sl_transport::Credential> credential) {
    pj::ConnectState s{std::move(credential), std::nullopt, std::nullopt, std::nullopt, r.prepared->frame, kit,
                       *sl_client_gpu::joined::KeyboardBindings::parse("zqsd", "ae")};
    return s;
  };
  {  // The token file is read only now; a missing one is refused with its contents withheld.
    program_test::TempDir dir;
    auto s = state(std::nullopt);
    s.operator_file = (dir.path() / "gone.token").string();
    auto host = pj::public_joined_connect(std::move(s));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error(), Error(ErrorCode::Admission, "operator credential file refused (contents withheld)"));
    EXPECT_EQ(peer.stats().datagrams, 0u);
  }
  {  // The kit's own loopback endpoint; the keyboard letters are set on the host.
    auto host = pj::public_joined_connect(state(peer.credential()));
    ASSERT_TRUE(host) << host.error().debug();
    EXPECT_EQ(host->keyboard_bindings(), *sl_client_gpu::joined::KeyboardBindings::parse("zqsd", "ae"));
  }
  {  // A lifecycle finish bounds the session.
    auto s = state(peer.credential());
    const auto finish = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    s.finish = finish;
    auto host = pj::public_joined_connect(std::move(s));
    ASSERT_TRUE(host) << host.error().debug();
    EXPECT_LE(host->finish(), finish);
  }
  {  // A discovered kit: the discovered endpoint is used as given.
    auto s = state(peer.credential());
    s.discovered = kit;
    s.kit.endpoint = *sl_platform::net::SocketAddress::parse("192.0.2.1:4000");
    auto host = pj::public_joined_connect(std::move(s));
    ASSERT_TRUE(host) << host.error().debug();
  }
  {  // A credential the realm refuses.
    auto other = sl_transport::Credential{sl_transport::Credential::OperatorProvisioned{
        sl_platform::crypto::SecretBytes<32>::random()}};
    auto host = pj::public_joined_connect(state(other));
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().code, ErrorCode::Admission);
    EXPECT_TRUE(host.error().detail.starts_with("public transport admission refused: ")) << host.error().debug();
  }
}

}  // namespace
}  // namespace public_start_test
