// The GUI drive against a public joined window: the shipped content release's public visuals
// bound to a host of the release's world and catalog over a scripted transport that answers
// fresh and discloses nothing yet. The snapshot then carries the transport sub-document, whose
// every member is known.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "sl_client_gpu/joined/public.hpp"
#include "sl_client_gpu/native_window.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "support/drive_driver.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/public_release.hpp"

namespace drive_public_window_test {
namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
using namespace sl_client_gpu;
using namespace sl_client_gpu::native_window;
using drive_test::WindowDriver;
using sl_client_gpu::public_joined::sources::Prepared;
using Clock = std::chrono::steady_clock;

std::string sorted(const json::Value& value) { return json::write(value, {.order = json::MemberOrder::Sorted}); }

// A public joined App over the shipped release, its host on a scripted transport.
std::optional<App> public_app(const fs::path& scratch) {
  fs::create_directories(scratch);
  const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, scratch);
  auto sources = Prepared::load(layout.standard, layout.geometry, layout.rules, layout.visual.string(), "pack.json",
                                tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
  EXPECT_TRUE(sources.has_value()) << sources.error().debug();
  if (!sources) return std::nullopt;
  auto kit = sl_transport::ServerKit::parse(
      test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:40000"));
  EXPECT_TRUE(kit.has_value());
  if (!kit) return std::nullopt;
  const joined::SessionEnvironment environment{[](std::string_view) {}, [] { return Clock::now(); }};
  auto host = joined::DiagnosticHost::connect_with(
      *kit, joined_fixtures::scripted(std::make_shared<joined_fixtures::Script>()), std::chrono::seconds(120),
      environment);
  EXPECT_TRUE(host.has_value()) << host.error().display();
  if (!host) return std::nullopt;
  auto prepared = joined::PreparedPublicJoined::prepare(sources->frame, sources->visual, sources->scene, sources->catalog);
  EXPECT_TRUE(prepared.has_value()) << prepared.error().display();
  if (!prepared) return std::nullopt;
  auto ready = joined::PreparedPublicJoined::bind(std::move(*prepared), *host);
  EXPECT_TRUE(ready.has_value()) << ready.error().display();
  if (!ready) return std::nullopt;
  auto [library, presentation, ids] = std::move(*ready).into_parts();
  return App::create(std::move(library), Source(PublicJoined{std::move(*host), std::move(presentation)}), Bindings{},
                     {}, std::move(ids), std::nullopt, 0);
}

TEST(DriveWindow, PublicJoinedSnapshotCarriesTheTransport) {
  drive_test::ScratchDir scratch;
  std::optional<App> app = public_app(scratch / "release");
  ASSERT_TRUE(app.has_value());
  auto drive = drive::prepare_gui_drive(scratch / "drive", {}, {});
  ASSERT_TRUE(drive.has_value()) << drive.error().display();
  const std::string dir = drive->directory();
  app->drive.emplace(std::move(*drive));
  app->drive_configured = true;
  app->report_options.root = scratch / "reports";

  std::atomic<bool> done{false};
  std::optional<json::Value> before, neutral, after, screenshot;
  std::thread driver_thread([&] {
    WindowDriver driver(dir);
    before = driver.round_trip("snapshot");
    neutral = driver.round_trip("neutral");
    after = driver.round_trip("snapshot");
    screenshot = driver.round_trip("screenshot");  // nothing disclosed yet: no frame to capture
    done = true;
  });
  app->faults.before_redraw = [&](App& a) {
    if (done.load()) a.source.joined_host_mut()->set_finish(Clock::now());
  };
  testing::internal::CaptureStdout();
  auto result = execute(std::move(*app));
  const std::string out = testing::internal::GetCapturedStdout();
  driver_thread.join();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_TRUE(out.starts_with("public Green joined preview closed after ")) << out;

  ASSERT_TRUE(before.has_value() && after.has_value() && neutral.has_value() && screenshot.has_value());
  const json::Value& first = *before->find("snapshot");
  const json::Value& second = *after->find("snapshot");
  // Awaiting the first state: fresh on the scripted transport, nothing applied, no outcome, and
  // the window's own input source until "neutral" selects the drive's.
  json::Value transport = *first.find("transport");
  ASSERT_TRUE(transport.is_object());
  const json::Value* pumps = transport.find("pumps");
  ASSERT_NE(pumps, nullptr);
  EXPECT_GT(pumps->as_u64(), 0u);
  EXPECT_EQ(sorted(transport),
            R"({"applied_frames":0,"input_allowed":false,"intents":0,)"
            R"("liveness_last_observed":{"kind":"fresh","last_reply_ms":0,"rtt_ms":1},"original_outcomes":[0,0,0],)"
            R"("phase":"awaiting-state","pumps":)" + std::to_string(pumps->as_u64()) + R"(,"scene_age_ms":null})");
  EXPECT_FALSE(first.find("armed")->as_bool());
  EXPECT_EQ(WindowDriver::status(neutral), "dispatched");
  EXPECT_TRUE(second.find("armed")->as_bool());
  EXPECT_TRUE(second.find("transport")->find("input_allowed")->as_bool());
  EXPECT_GE(second.find("transport")->find("pumps")->as_u64(), pumps->as_u64());
  // Nothing disclosed: an empty disclosed scene and the public start's rig.
  EXPECT_TRUE(first.find("disclosed")->is_object());
  EXPECT_TRUE(first.find("camera")->is_object());
  EXPECT_EQ(WindowDriver::status(screenshot), "refused");
  EXPECT_FALSE(second.find("screenshot_contaminates_measurement")->as_bool());
}

}  // namespace
}  // namespace drive_public_window_test
