// `tessary_gpu joined-diagnostic` as an operator runs it under a display: connected to the
// loopback world server, three disclosed actors drawn, the window closed through the X server,
// the closing line, and the observation document in the reserved file.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "native_window/x11_screen.hpp"
#include "program/program_support.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace joined_program_window_test {
namespace {

namespace json = sl_platform::json;
using program_test::TempDir;
using sl_transport::test::LoopbackPeer;
using sl_transport::test::PeerSession;

// The endpoint, server key, world instance and gameplay hash are read from the running peer, so
// the text fits that peer alone; the catalog, tick and def lines are fixed.
std::string kit_text(const LoopbackPeer& peer) {
  const auto hex = [](std::span<const std::uint8_t> bytes) { return sl_platform::text::hex(bytes); };
  const auto world = peer.world();
  return "schema_version 3\nendpoint " + peer.endpoint().to_string() + "\nserver_key " + hex(peer.identity()) +
         "\nworld_instance " + hex(world.instance()) + "\ngameplay_sha256 " + hex(world.gameplay()) +
         "\ncatalog 7 00000000000000ff\ntick_period_ns 50000000\nticks_per_emit 2\ndef 1\ndef 2\ndef 3\n";
}

// Works only while the peer's credential is the operator-provisioned kind: std::get throws
// std::bad_variant_access on another.
std::string token_text(const LoopbackPeer& peer) {
  const auto credential = peer.credential();
  // A reference into the local `credential`, which has to outlive it.
  const auto& token = std::get<sl_transport::Credential::OperatorProvisioned>(credential.value).token;
  return "schema_version 1\ntoken " + sl_platform::text::hex(token.view()) + "\n";
}

std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed on.
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

TEST(NativeWindowScreen, JoinedDiagnosticProgramWritesItsObservationWhenTheWindowCloses) {
  LoopbackPeer peer;
  TempDir dir;
  const std::string observation = dir / "observation.json";
  // The server discloses three actors once the program has signed in; the window is closed once
  // they are on the screen, however long the program takes to get there.
  bool closed = false;
  // Both loops of the server thread watch this flag, so a program that exits early cannot leave
  // the thread running. `closed` needs no atomic: that thread alone writes it, and it is read
  // after the join.
  std::atomic<bool> program_ended{false};
  std::thread server([&] {
    bool signed_in = false;
    while (!signed_in && !program_ended)
      signed_in = peer.wait_until([](const auto& stats) { return stats.credential_matched; });
    if (!signed_in) return;
    peer.run([](PeerSession& s) {
      s.send_downstream(joined_fixtures::heartbeat(1, 5));
      s.send_downstream(joined_fixtures::three_actors(1, 5));
    });
    while (!program_ended) {
      const auto screen = window_test::capture_window(960, 640);
      // Tested left to right: no capture, or a marker count other than 3, leaves the window alone,
      // and a close that reports false is tried again after the pause.
      if (screen && window_test::marker_runs(*screen) == 3 && (closed = window_test::close_window(960, 640))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Blocks this thread until the program ends, which is why the peer is driven from another. The
  // kit and token files are written while the arguments are built, before the program starts.
  const program_test::Run r =
      program_test::run({"joined-diagnostic", "--kit", write(dir, "realm.kit", kit_text(peer)),
                         "--operator-credential-file", write(dir, "operator.token", token_text(peer)),
                         "--duration-secs", "60", "--observation-file", observation, "--report-dir", dir / "reports"});
  // Set before the join, which could otherwise wait forever on a window that never showed three
  // markers. The join in turn precedes the first fatal assertion, because leaving the test with a
  // joinable thread calls std::terminate.
  program_ended = true;
  server.join();
  ASSERT_TRUE(closed);
  EXPECT_EQ(r.status, 0) << r.err;
  // The frame count varies from run to run, so only the words around it are checked.
  EXPECT_TRUE(r.out.starts_with("local joined diagnostic closed after ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(" frames; no performance claim\n")) << r.out;

  const std::string text = program_test::read_text(observation);
  auto document = json::parse(text);
  ASSERT_TRUE(document) << text;
  // A missing member reads as the string "<absent>" instead of a null pointer, so the null check
  // on `first_transport_stop` also proves that the member is there.
  const auto member = [&](std::string_view name) -> const json::Value& {
    static const json::Value absent("<absent>");
    const json::Value* v = document->find(name);
    return v ? *v : absent;
  };
  EXPECT_EQ(member("schema"), json::Value("tessary.joined-window-observation/1"));
  EXPECT_EQ(member("terminal"), json::Value("close"));
  EXPECT_EQ(member("window_created"), json::Value(true));
  EXPECT_EQ(member("recoveries"), json::Value(std::uint64_t{0}));
  ASSERT_TRUE(member("adapter").is_object()) << text;
  EXPECT_EQ(*member("adapter").find("backend"), json::Value("vulkan"));
  // A missing or non-integer count falls back to 0 and fails the comparison.
  EXPECT_GT(member("presented_frames").integer_as<std::uint64_t>().value_or(0), 0u) << text;
  EXPECT_GT(member("disclosed_three_presented_frames").integer_as<std::uint64_t>().value_or(0), 0u) << text;
  EXPECT_TRUE(member("first_disclosed_three_ms").is_integer()) << text;
  EXPECT_TRUE(member("first_transport_stop").is_null()) << text;
  EXPECT_TRUE(member("final_state").is_string()) << text;
  // The document is the file's whole content: compact, no line feed.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace joined_program_window_test
