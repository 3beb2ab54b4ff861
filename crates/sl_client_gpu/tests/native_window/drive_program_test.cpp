// The GUI drive against `tessary_gpu public-joined` end to end: a player package generated from
// the shipped content release for a realm played by the transport's loopback world-server peer,
// the program started with a drive directory, and an outside driver that sends every verb while
// the window presents, reads each acknowledgement, a snapshot with the public session's transport
// and a screenshot of the green.
#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "program/program_support.hpp"
#include "sl_client_gpu/native_window/drive.hpp"
#include "sl_client_gpu/native_window/drive/worker.hpp"
#include "sl_platform/png.hpp"
#include "sl_platform/text.hpp"
#include "support/drive_driver.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"
#include "support/public_release.hpp"
#include "test_paths.hpp"

namespace drive_program_test {
namespace {

namespace fs = std::filesystem;
namespace json = sl_platform::json;
namespace drive = sl_client_gpu::native_window::drive;
using drive_test::WindowDriver;
using sl_transport::Credential;

const std::string TOKEN = "7eed0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";
// Long enough for the driver's round trips at the worker's 50 ms polling (they take about 4 s
// from the program's start; 600 frames are 10 s at the 16 ms pacing).
constexpr std::uint64_t FRAMES = 600;

// The realm the generated package's kit names: the shared-household world and catalog.
sl_transport::test::PeerOptions realm_options() {
  auto kit = sl_transport::ServerKit::parse(test_support::public_kit_text(
      tessary::release_pins::RELEASE_DIR, "127.0.0.1:1", test_support::SHARED_KIT_TEMPLATE));
  EXPECT_TRUE(kit.has_value());
  sl_transport::test::PeerOptions options;
  options.world = kit->world;
  options.catalog = kit->catalog;
  options.also_admits = [](const Credential& c) {
    const auto* op = std::get_if<Credential::OperatorProvisioned>(&c.value);
    return op && sl_platform::text::hex(op->token.view()) == TOKEN;
  };
  return options;
}

std::string member_text(const json::Value& value, std::string_view key) {
  const auto* member = value.find(key);
  return member && member->is_string() ? member->as_string() : std::string("<absent>");
}

TEST(DriveProgram, PublicJoinedAnswersEveryVerbWhileItPresents) {
  sl_transport::test::LoopbackPeer peer(realm_options());
  program_test::TempDir package_dir;
  const fs::path p = package_dir.path() / "Tessary-1";
  const auto made = program_test::run_program(
      test_paths::PLAYER_PACKAGE_TOOL,
      {"--release", std::string(tessary::release_pins::RELEASE_DIR), "--out", p.string(), "--executable",
       test_paths::GPU_PROGRAM, "--endpoint", "127.0.0.1:" + std::to_string(peer.endpoint().port()), "--server-key",
       sl_platform::text::hex(peer.identity()), "--authorize-endpoint", "https://id.example.org/authorize",
       "--client-id", "tessary-desktop"});
  ASSERT_EQ(made.status, 0) << made.err;
  program_test::TempDir work;
  program_test::TempDir drive_root;  // apart from the token file's and the report directory's folders
  std::ofstream(work.path() / "operator.token") << "schema_version 1\ntoken " << TOKEN << "\n";
  const std::string drive_dir = drive_root / "drive";

  std::atomic<bool> done = false;
  program_test::Run run;
  std::thread child([&] {
    run = program_test::run_program(
        test_paths::GPU_PROGRAM,
        test_support::public_joined_args(p, tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256, work / "operator.token",
                                         work / "reports",
                                         {"--gui-drive-dir", drive_dir, "--validation-frames", std::to_string(FRAMES)}));
    done = true;
  });
  // The realm discloses three actors once it admitted the client, then keeps the session fresh.
  std::thread realm([&] {
    bool admitted = false;
    for (int i = 0; i < 600 && !done && !admitted; ++i)
      admitted = peer.wait_until([](const auto& st) { return st.authenticates >= 1; }, std::chrono::milliseconds(100));
    if (!admitted) return;
    peer.run([](sl_transport::test::PeerSession& s) {
      s.send_downstream(joined_fixtures::heartbeat(1, 5));
      s.send_downstream(joined_fixtures::three_on_the_green(1, 5));
    });
    for (std::uint64_t tick = 6; !done; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      peer.run([tick](sl_transport::test::PeerSession& s) { s.send_downstream(joined_fixtures::heartbeat(1, tick)); });
    }
  });

  // The driver: the drive directory exists before the window opens; commands wait for it.
  std::map<std::string, std::vector<std::optional<json::Value>>> acks;
  std::optional<json::Value> capture;
  std::uint64_t export_id = 0;
  {
    WindowDriver driver(drive_dir, std::chrono::seconds(60));
    EXPECT_EQ(driver.session().size(), 32u);
    const auto trip = [&](std::string_view verb, std::string_view args = "{}") {
      auto ack = driver.round_trip(verb, args, std::chrono::seconds(30));
      acks[std::string(verb)].push_back(ack);
      return ack;
    };
    // The report form and the highlights panel take one operation at a time: wait until both
    // are idle.
    const auto idle = [&] {
      for (int i = 0; i < 200; ++i) {
        auto ack = trip("snapshot");
        if (!ack) return;
        const json::Value& snap = *ack->find("snapshot");
        const json::Value* report = snap.find("report");
        const bool report_busy = report && report->is_object() && report->find("busy")->as_bool();
        if (!report_busy && !snap.find("highlight")->find("pending")->as_bool()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    // Wait for the three actors on the screen: the disclosed scene holds them.
    for (int i = 0; i < 200 && !driver.session().empty(); ++i) {
      auto ack = trip("snapshot");
      const json::Value* disclosed = ack ? ack->find("snapshot")->find("disclosed") : nullptr;
      if (disclosed && disclosed->is_object() && json::write(*disclosed, {}).find("\"actors\":[]") == std::string::npos)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int i = 0; i < 100 && !driver.session().empty(); ++i)
      if (WindowDriver::status(trip("neutral")) == "dispatched") break;
    trip("hold", R"({"key":"w","ms":200})");
    trip("cycle", R"({"backwards":false})");
    const std::uint64_t shot = driver.next_id();
    trip("screenshot");
    capture = drive_test::wait_for_document(driver.file(drive::numbered_name("screenshot-", shot, ".json")));
    trip("camera", R"({"yaw_steps":-2,"pitch_steps":1,"zoom_steps":1})");
    trip("highlight_save", R"({"slot":1})");
    idle();
    trip("highlight_load", R"({"slot":1})");
    idle();
    trip("highlight_seek", R"({"cursor":0})");
    idle();
    trip("highlight_live");
    idle();
    trip("report_create");
    idle();
    trip("report_edit", R"({"field":"description","text":"The actors stand still on the green"})");
    trip("report_save");
    idle();
    trip("report_find");
    idle();
    trip("report_reopen", R"({"index":0})");
    idle();
    export_id = driver.next_id();
    trip("report_export");
    idle();
    trip("report_close");
    trip("reattach");  // no launcher channel: refused
    trip("resume");
    trip("finish");
    trip("snapshot");
  }
  child.join();
  done = true;
  realm.join();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("public Green joined preview closed after " + std::to_string(FRAMES) +
                                " frames; no performance claim\n"))
      << run.out;
  for (const std::string_view verb : drive::DRIVE_VERB_NAMES) {
    SCOPED_TRACE(std::string(verb));
    ASSERT_TRUE(acks.contains(std::string(verb)));
    for (const auto& ack : acks[std::string(verb)]) {
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(member_text(*ack, "schema"), "tessary.gui-drive.ack/1");
      EXPECT_EQ(member_text(*ack, "meaning"), "dispatch-only-not-server-outcome-or-persistence");
      EXPECT_EQ(ack->find("snapshot")->is_object(), verb == "snapshot");
    }
  }
  const auto status = [&](const std::string& verb) { return WindowDriver::status(acks[verb].back()); };
  EXPECT_EQ(status("neutral"), "dispatched");
  EXPECT_EQ(status("hold"), "dispatched");
  EXPECT_EQ(status("cycle"), "dispatched");
  EXPECT_EQ(status("camera"), "dispatched");
  EXPECT_EQ(status("screenshot"), "dispatched");
  for (const std::string verb : {"highlight_save", "highlight_load", "highlight_seek", "highlight_live", "report_create",
                                 "report_edit", "report_save", "report_find", "report_reopen", "report_export",
                                 "report_close"})
    EXPECT_EQ(status(verb), "dispatched") << verb;
  EXPECT_EQ(status("reattach"), "refused");
  EXPECT_EQ(status("resume"), "refused");
  EXPECT_EQ(status("finish"), "refused");

  // The public session's transport, live with three actors disclosed.
  const json::Value& snapshot = *acks["snapshot"].back()->find("snapshot");
  const json::Value& transport = *snapshot.find("transport");
  ASSERT_TRUE(transport.is_object());
  EXPECT_EQ(member_text(transport, "phase"), "live");
  EXPECT_EQ(member_text(*transport.find("liveness_last_observed"), "kind"), "fresh");
  EXPECT_TRUE(transport.find("scene_age_ms")->is_integer());
  EXPECT_GT(transport.find("applied_frames")->as_u64(), 0u);
  // Observed when the host service it reports was at most 250 ms before the snapshot.
  const json::Value& service = *snapshot.find("service");
  EXPECT_EQ(member_text(service, "availability"),
            std::chrono::microseconds(service.find("age_us")->as_u64()) <= drive::SERVICE_FRESHNESS ? "observed"
                                                                                                     : "stale");
  EXPECT_TRUE(snapshot.find("screenshot_contaminates_measurement")->as_bool());

  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(member_text(*capture, "status"), "written");
  const std::string png = drive_dir + "/" + member_text(*capture, "file");
  ASSERT_TRUE(fs::exists(png));
  fs::copy_file(png, "public-joined-drive-screenshot.png", fs::copy_options::overwrite_existing);
  // The green with its actors, without the report and highlights buttons drawn over it.
  const std::string bytes = program_test::read_text(png);
  auto decoder = sl_platform::png::Decoder::open(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), std::size_t{64} << 20,
      {1920, 1080, std::uint64_t{1920} * 1080 * 4});
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  std::vector<std::uint8_t> rgba(*decoder->output_bytes());
  ASSERT_TRUE(decoder->decode(rgba).has_value());
  std::size_t lawn = 0, button_blue = 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    const int r = rgba[i], g = rgba[i + 1], b = rgba[i + 2];
    lawn += g > r + 20 && g > b + 20 && g > 120;
    button_blue += b > 150 && r < 90 && g > 80 && g < 140;
  }
  EXPECT_GT(lawn, rgba.size() / 4 / 3);
  EXPECT_LT(button_blue, 200u);
  EXPECT_FALSE(fs::exists(drive_dir + "/refused.json"));
  // The highlights panel saved into the drive's numbered file; the report worker exported into
  // the directory named by the command's id.
  EXPECT_TRUE(fs::is_regular_file(drive_dir + "/highlight-1.json"));
  EXPECT_TRUE(fs::is_directory(drive_dir + "/" + drive::numbered_name("report-export-", export_id, "")));

}

}  // namespace
}  // namespace drive_program_test
