/*
 * Feeds an Observation made-up instants, terminals, session samples, presented frames and
 * adapters, and checks the JSON document it reports. Each recorder starts at T0, and times are
 * passed in as arguments, so nothing sleeps and the expected millisecond counts are exact. Checks
 * either read one member out of document() or compare the complete sorted text, the latter also
 * through write() into a scratch file.
 */
#include "sl_client_gpu/native_window/observation.hpp"

#include <gtest/gtest.h>

#include "support/drive_driver.hpp"

namespace observation_test {
namespace {

using namespace sl_client_gpu::native_window;
using drive_test::read_text;
using drive_test::ScratchDir;
using std::chrono::milliseconds;
namespace json = sl_platform::json;
namespace fs = sl_platform::fs;
using Instant = Observation::Instant;
using State = SessionReading::State;

// Far above the clock's zero, so T0 - 1 ms is still an ordinary instant. As the start of each
// recorder it makes elapsed_ms at T0 + n equal to n.
const Instant T0 = Instant(std::chrono::hours(100));

std::string text(const Observation& obs, Instant now, std::uint32_t recoveries = 0) {
  return json::write(obs.document(now, recoveries), {.order = json::MemberOrder::Sorted});
}

// The result points into doc, so with a temporary document it must be used or copied within the
// same expression. A missing name fails the test but yields a static null, which lets the
// remaining checks run.
const json::Value& member(const json::Value& doc, std::string_view name) {
  const json::Value* v = doc.find(name);
  EXPECT_NE(v, nullptr) << name;
  static const json::Value null;
  return v != nullptr ? *v : null;
}

TEST(Observation, ARunWithoutADeviceWritesItsWholeDocument) {
  ScratchDir scratch;
  auto dir = fs::Dir::open(scratch.path());
  auto file = dir->create_new("observation.json");
  ASSERT_TRUE(file.has_value());
  Observation obs(std::move(*file), T0);
  obs.terminal(Terminal::EventLoopFailure);
  obs.write(T0 + milliseconds(1234), 0);
  EXPECT_EQ(read_text(scratch / "observation.json"),
            R"({"adapter":null,"disclosed_three_presented_frames":0,"elapsed_ms":1234,"final_state":null,)"
            R"("first_disclosed_three_ms":null,"first_transport_stop":null,"fresh_ms":0,"presented_frames":0,)"
            R"("recoveries":0,"schema":"tessary.joined-window-observation/1","terminal":"event_loop_failure",)"
            R"("window_created":false})");
}

TEST(Observation, TerminalReplacementRule) {
  struct Case {
    std::vector<Terminal> order;
    std::string_view expected;
  };
  // A failure replaces whatever came before it, an earlier failure included, while an ordinary
  // ending fills an empty slot and then stays. So Close, Deadline, Escape ends as close, and
  // RenderFailure followed by Escape remains render_failure.
  const std::vector<Case> cases = {
      {{Terminal::Escape, Terminal::RenderFailure}, "render_failure"},
      {{Terminal::RenderFailure, Terminal::Escape}, "render_failure"},
      {{Terminal::Escape, Terminal::Deadline}, "escape"},
      {{Terminal::RenderFailure, Terminal::DeviceFailure}, "device_failure"},
      {{Terminal::Close, Terminal::Deadline, Terminal::Escape}, "close"},
      {{Terminal::DeviceFailure, Terminal::Unknown}, "unknown"},
  };
  for (const auto& c : cases) {
    Observation obs(fs::File{}, T0);
    for (Terminal t : c.order) obs.terminal(t);
    EXPECT_EQ(member(obs.document(T0, 0), "terminal").as_string(), c.expected);
  }
  // Unlike terminal(Terminal::Unknown), which replaces even a device failure above,
  // unknown_if_unset() writes only when no terminal is recorded, so close survives it.
  Observation unset(fs::File{}, T0);
  unset.unknown_if_unset();
  EXPECT_EQ(member(unset.document(T0, 0), "terminal").as_string(), "unknown");
  Observation closed(fs::File{}, T0);
  closed.terminal(Terminal::Close);
  closed.unknown_if_unset();
  EXPECT_EQ(member(closed.document(T0, 0), "terminal").as_string(), "close");
}

TEST(Observation, SamplesTrackFreshTimeStateAndTheFirstStop) {
  Observation obs(fs::File{}, T0);
  // Fresh time is added per interval between two samples, so this first one adds nothing by
  // itself; it opens the interval that the sample at 350 closes, 350 - 100 = 250.
  obs.sample({State::AwaitingState, {}, true}, T0 + milliseconds(100));
  EXPECT_EQ(member(obs.document(T0, 0), "final_state").as_string(), "awaiting_state");
  obs.sample({State::Live, {}, true}, T0 + milliseconds(350));  // fresh at both ends: 250 ms
  EXPECT_EQ(member(obs.document(T0, 0), "final_state").as_string(), "fresh");
  obs.sample({State::Live, {}, false}, T0 + milliseconds(500));  // not fresh: nothing added
  EXPECT_EQ(member(obs.document(T0, 0), "final_state").as_string(), "liveness_unknown");
  obs.sample({State::Live, {}, true}, T0 + milliseconds(900));  // fresh again, but not before
  EXPECT_EQ(member(obs.document(T0, 0), "fresh_ms").as_u64(), 250u);
  // The flag is true here and at 900, yet fresh_ms stays 250 below: a stopped reading does not
  // count as a fresh end. The later stop at 7000 must not replace this one's time or reason.
  obs.sample({State::Stopped, "capacity", true}, T0 + milliseconds(5000));
  obs.sample({State::Stopped, "transport", false}, T0 + milliseconds(7000));
  const json::Value doc = obs.document(T0 + milliseconds(8000), 2);
  EXPECT_EQ(json::write(member(doc, "first_transport_stop")), R"({"elapsed_ms":5000,"reason":"capacity"})");
  EXPECT_EQ(member(doc, "final_state").as_string(), "stopped");
  EXPECT_EQ(member(doc, "fresh_ms").as_u64(), 250u);
  EXPECT_EQ(member(doc, "recoveries").as_u64(), 2u);
}

TEST(Observation, FreshTimeAndMillisecondsBecomeNullPastTheirBound) {
  Observation obs(fs::File{}, T0);
  obs.sample({State::Live, {}, true}, T0);
  obs.sample({State::Live, {}, true}, T0 + milliseconds(110'000));
  EXPECT_EQ(member(obs.document(T0, 0), "fresh_ms").as_u64(), 110'000u);
  // The bound of 110,000 ms is inclusive and one more millisecond turns the total into null. The
  // next sample shows that null is final: adding to it does not bring a number back.
  obs.sample({State::Live, {}, true}, T0 + milliseconds(110'001));
  EXPECT_TRUE(member(obs.document(T0, 0), "fresh_ms").is_null());
  obs.sample({State::Live, {}, true}, T0 + milliseconds(110'002));
  EXPECT_TRUE(member(obs.document(T0, 0), "fresh_ms").is_null());

  // A sample earlier than the one before it gives a negative interval, which voids the total
  // instead of being subtracted from it.
  Observation backwards(fs::File{}, T0);
  backwards.sample({State::Live, {}, true}, T0 + milliseconds(10));
  backwards.sample({State::Live, {}, true}, T0 + milliseconds(5));
  EXPECT_TRUE(member(backwards.document(T0, 0), "fresh_ms").is_null());

  EXPECT_EQ(member(obs.document(T0 + milliseconds(110'000), 0), "elapsed_ms").as_u64(), 110'000u);
  EXPECT_TRUE(member(obs.document(T0 + milliseconds(110'001), 0), "elapsed_ms").is_null());
  EXPECT_TRUE(member(obs.document(T0 - milliseconds(1), 0), "elapsed_ms").is_null());
}

TEST(Observation, PresentedFramesAndTheFirstThreeActorFrame) {
  Observation obs(fs::File{}, T0);
  obs.presented(T0 + milliseconds(10), false);
  // 200,000 ms is over the 110,000 ms bound, so no first time can be stored for this frame. In the
  // second recorder 42 is stored and the frame at 60 leaves it alone, though both are counted.
  obs.presented(T0 + milliseconds(200'000), true);  // past the bound: tried again later
  EXPECT_TRUE(member(obs.document(T0, 0), "first_disclosed_three_ms").is_null());
  Observation early(fs::File{}, T0);
  early.presented(T0 + milliseconds(10), false);
  early.presented(T0 + milliseconds(42), true);
  early.presented(T0 + milliseconds(60), true);
  const json::Value doc = early.document(T0 + milliseconds(70), 0);
  EXPECT_EQ(member(doc, "presented_frames").as_u64(), 3u);
  EXPECT_EQ(member(doc, "disclosed_three_presented_frames").as_u64(), 2u);
  EXPECT_EQ(member(doc, "first_disclosed_three_ms").as_u64(), 42u);
}

TEST(Observation, AdapterNameIsCutToCharactersAndReplacedWhole) {
  Observation obs(fs::File{}, T0);
  std::string name;
  // 400 bytes in all. The cut at 256 bytes keeps 128 whole characters; size() below counts bytes,
  // not characters.
  for (int i = 0; i < 200; ++i) name += "\xc3\xa9";  // 200 two-byte characters
  obs.adapter({name, 0x10005, 0x0, Backend::Vulkan});
  auto adapter = member(obs.document(T0, 0), "adapter");
  EXPECT_EQ(member(adapter, "name").as_string().size(), 256u);
  EXPECT_EQ(member(adapter, "vendor").as_u64(), 0x10005u);
  obs.adapter({"llvmpipe", 4318, 7, Backend::Gl});
  obs.window_created = true;
  EXPECT_EQ(text(obs, T0),
            R"({"adapter":{"backend":"gl","device":7,"name":"llvmpipe","vendor":4318},)"
            R"("disclosed_three_presented_frames":0,"elapsed_ms":0,"final_state":null,"first_disclosed_three_ms":null,)"
            R"("first_transport_stop":null,"fresh_ms":0,"presented_frames":0,"recoveries":0,)"
            R"("schema":"tessary.joined-window-observation/1","terminal":null,"window_created":true})");
}

TEST(Observation, WritingToAClosedFileIsSilent) {
  Observation obs(fs::File{}, T0);
  obs.write(T0, 0);  // nothing to check but that it returns
  SUCCEED();
}

}  // namespace
}  // namespace observation_test
