/*
 * Exercises the spectator channel document from text to validated value and back. The failure
 * tests separate three stages by error kind: Read when the file cannot be opened, Parse when its
 * text does not fit the schema, and Unusable when a well-formed value breaks a rule in validate().
 * Rule tests build values directly, while document tests edit one valid text and feed it to
 * parse() or load(). Many expectations compare whole messages, so rewording an error or reordering
 * the rules breaks them.
 */
#include "sl_content/spectate.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace spectate_test {
namespace {

using testing::TempDir;
using Kind = SpectateError::Kind;

constexpr const char* VALID = R"({
  "schema_version": 1, "_note": "", "worst_case_bytes_per_s": 65536, "worst_case_why": "",
  "relay_queue_frames": 64, "relay_queue_why": "",
  "channels": [{"class": "casual", "delay_s": 30, "why": ""}, {"class": "competitive", "delay_s": 120, "why": "fair"}]
})";

// Fills the other fields with values that pass, so a refusal from validate() can only come from
// the floors under test.
SpectateChannels channels(std::vector<ChannelFloor> floors) {
  return SpectateChannels{1, "", 65536, "", 64, "", std::move(floors)};
}

// When validate() unexpectedly accepts, this returns an empty string: the caller's comparison then
// fails as well, and error() is not read from a success.
std::string failure(const SpectateChannels& c) {
  auto r = c.validate();
  EXPECT_FALSE(r);
  if (r) return {};
  EXPECT_EQ(r.error().kind, Kind::Unusable);
  return r.error().to_string();
}

TEST(SpectateChannels, LoadsAndWritesItsSerialisedForm) {
  TempDir t;
  t.write("spectate_channels.json", VALID);
  auto c = SpectateChannels::load(t.path());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->channels.size(), 2u);
  EXPECT_EQ(c->channels[1].channel_class, ChannelClass::Competitive);
  const std::string written = sl_platform::json::write(c->to_json());
  EXPECT_EQ(written,
            R"({"schema_version":1,"_note":"","worst_case_bytes_per_s":65536,"worst_case_why":"",)"
            R"("relay_queue_frames":64,"relay_queue_why":"","channels":[{"class":"casual","delay_s":30,"why":""},)"
            R"({"class":"competitive","delay_s":120,"why":"fair"}]})");
  auto again = SpectateChannels::parse(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
  // The positional form must give the same value as the keyed one. The second row also spells its
  // class as a one-key object with null, which has to mean the same as the plain string.
  auto arrays = SpectateChannels::parse(
      R"([1, "", 65536, "", 64, "", [["casual", 30, ""], [{"competitive": null}, 120, "fair"]]])");
  ASSERT_TRUE(arrays) << arrays.error().to_string();
  EXPECT_EQ(*arrays, *c);
}

TEST(SpectateChannels, RulesInOrderWithTheirTexts) {
  const ChannelFloor casual{ChannelClass::Casual, 30, ""};
  const ChannelFloor competitive{ChannelClass::Competitive, 120, ""};
  EXPECT_EQ(failure(channels({casual})),
            "spectate_channels.json: no floor delay for the `competitive` channel class; decision 23 puts a floor "
            "delay on every relay, and a class with no row is a relay with no delay");
  // Both classes are missing here, and the message must name `casual` first.
  EXPECT_EQ(failure(channels({})),
            "spectate_channels.json: no floor delay for the `casual` channel class; decision 23 puts a floor delay on "
            "every relay, and a class with no row is a relay with no delay");
  // Two rows have a zero floor. The competitive one comes earlier in the list, so it is the one
  // reported.
  EXPECT_EQ(failure(channels({casual, {ChannelClass::Competitive, 0, ""}, {ChannelClass::Casual, 0, ""}})),
            "spectate_channels.json: the `competitive` class authors a zero floor delay, and a consent gate does not "
            "solve an information-advantage problem (decision 23)");
  // A second row for the same class is allowed: casual appears with 30 and with 45, and validation
  // still passes.
  EXPECT_TRUE(channels({casual, competitive, {ChannelClass::Casual, 45, ""}}).validate());
  auto c = channels({casual, competitive});
  // Both numbers are zero, yet only the rate is reported. Raising the rate to 1 below then
  // uncovers the queue rule, which proves their order.
  c.worst_case_bytes_per_s = 0;
  c.relay_queue_frames = 0;
  EXPECT_EQ(failure(c), "spectate_channels.json: the bounded worst-case rate is zero, so every delay buffer is "
                        "budgeted at zero bytes and holds nothing (ADR-0019 section 2)");
  c.worst_case_bytes_per_s = 1;
  EXPECT_EQ(failure(c), "spectate_channels.json: the relay queue holds zero frames, so every relayed frame is dropped");
}

TEST(SpectateChannels, DocumentFaults) {
  const std::string base = VALID;
  // Replaces the first occurrence only, and `from` must occur in the valid text exactly as spaced
  // there; otherwise find() gives npos and replace() throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {with("\"_note\": \"\", ", ""), "missing field `_note`"},
      {with("\"casual\"", "\"Casual\""), "unknown variant `Casual`, expected `casual` or `competitive`"},
      {with("\"casual\"", "\"spectator\""), "unknown variant `spectator`, expected `casual` or `competitive`"},
      {with("\"delay_s\": 30", "\"delay_s\": 30.5"), "invalid type: "},
      {with("\"why\": \"fair\"", "\"why\": \"fair\", \"extra\": 0"),
       "unknown field `extra`, expected one of `class`, `delay_s`, `why`"},
      {std::string(R"([1, "", 65536, "", 64, ""])"), "invalid length 6, expected struct SpectateChannels with 7 elements"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto r = SpectateChannels::parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Parse);
    // Only the start is compared, so a message may go on after the expected words, as the bare
    // "invalid type: " case needs.
    EXPECT_TRUE(r.error().to_string().starts_with("spectate_channels.json: " + message)) << r.error().to_string();
  }
  auto v2 = SpectateChannels::parse(with("\"schema_version\": 1", "\"schema_version\": 2"));
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().to_string(), "spectate_channels.json: declares schema_version 2, and this build reads 1");

  TempDir t;
  auto missing = SpectateChannels::load(t.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Read);
  EXPECT_EQ(missing.error().to_string(),
            (t / "spectate_channels.json") + ": No such file or directory (os error 2)");
  t.write("bad/spectate_channels.json", "{");
  auto parse = SpectateChannels::load(t / "bad");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().path, "spectate_channels.json") << "only a Read error names the full path";
}

}  // namespace
}  // namespace spectate_test
}  // namespace sl_content
