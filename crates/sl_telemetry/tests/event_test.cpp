/*
 * Checks the event model: which ids, timestamps and payload values are valid, and the exact JSON
 * text a record becomes. Validity is tested with tables and by altering a valid sample from the
 * support helpers. For the text, a record and an Origin go through event_envelope_json, and the
 * result is compared byte for byte and then parsed again to check its structure. No queue or
 * thread is involved, and the tests share no state.
 */
#include "sl_telemetry/event.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "sl_platform/json.hpp"
#include "support/events.hpp"

namespace sl_telemetry {
namespace event_test {
namespace {

using support::client_identity;
using support::server_identity;

// Two digits make one byte, so 32 bytes give 64 characters and 20 bytes give 40. Each reference in
// the golden texts repeats its own digit, which makes swapped references visible.
std::string hex_of(char digit, std::size_t bytes) { return std::string(bytes * 2, digit); }

// The 7 and the 1234 are arbitrary, since neither value is written to the envelope. The id and the
// tick are the parts a test may need to choose.
EventRecord record(Payload payload, std::uint64_t id = 1, std::uint64_t tick = 0) {
  return EventRecord{payload, 7, support::stamp(id, 1234, tick), 0};
}

TEST(Event, ApiExamples) {
  // Byte 6 is 0x46, whose high half gives version 4, and byte 8 is 0x88, whose top bits are 10, so
  // the id passes both rules. Printing groups the bytes 4-2-2-2-6 in lower case.
  const std::array<std::uint8_t, 16> bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  auto id = Uuid::from_bytes(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_TRUE(UtcTimestamp::parse("2024-02-29T23:59:59.999Z"));
  EXPECT_EQ(UtcTimestamp::parse("2024-02-29T23:59:59.999Z")->as_str(), "2024-02-29T23:59:59.999Z");
  EXPECT_EQ(json_text(Platform::Linux), "linux");
  // Two spellings exist side by side: json_text gives the lower-case form used in the envelope,
  // and debug_name keeps the enumerator's own capitals.
  EXPECT_EQ(debug_name(Platform::Linux), "Linux");
  EXPECT_EQ(json_text(Environment::Production), "production");
  EXPECT_EQ(json_text(Profile::Hd), "hd");
}

TEST(Event, UuidVersionAndVariant) {
  struct Case {
    std::uint8_t byte6, byte8;
    bool ok;
  };
  // The high half of byte 6 must be a version from 1 to 5, so 0x5F passes and 0x60 fails. The top
  // two bits of byte 8 must be 10, so 0x80 to 0xBF pass, while 0x7F (01) and 0xC0 (11) fail.
  const Case cases[] = {{0x40, 0x80, true}, {0x10, 0xBF, true}, {0x5F, 0x80, true}, {0x00, 0x80, false},
                        {0x60, 0x80, false}, {0xF0, 0x80, false}, {0x40, 0xC0, false}, {0x40, 0x7F, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.byte6) + "/" + ::testing::PrintToString(c.byte8));
    // The remaining bytes stay zero, so only the two bytes under test can decide the result.
    std::array<std::uint8_t, 16> b{};
    b[6] = c.byte6;
    b[8] = c.byte8;
    EXPECT_EQ(Uuid::from_bytes(b).has_value(), c.ok);
  }
}

TEST(Event, UtcTimestampRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The form is fixed at 24 characters, with exactly three fraction digits and capital T and Z.
  // Dates follow the Gregorian leap rule: 2000 is divisible by 400 and has a 29 February, 2100 is
  // not and has none. Year 0, hour 24 and second 60 are refused, so leap seconds cannot be
  // expressed.
  const Case cases[] = {
      {"2024-02-29T23:59:59.999Z", true},  {"2000-02-29T00:00:00.000Z", true},
      {"0001-01-01T00:00:00.000Z", true},  {"9999-12-31T23:59:59.999Z", true},
      {"2023-02-29T00:00:00.000Z", false}, {"2100-02-29T00:00:00.000Z", false},
      {"0000-01-01T00:00:00.000Z", false}, {"2024-01-01T24:00:00.000Z", false},
      {"2024-01-01T00:60:00.000Z", false}, {"2024-01-01T00:00:60.000Z", false},
      {"2024-13-01T00:00:00.000Z", false}, {"2024-00-01T00:00:00.000Z", false},
      {"2024-01-00T00:00:00.000Z", false}, {"2024-04-31T00:00:00.000Z", false},
      {"2024-01-01T00:00:00.000z", false}, {"2024-01-01 00:00:00.000Z", false},
      {"2024-01-01T00:00:00.00Z", false},  {"2024-01-01T00:00:00.0000Z", false},
      {"2024-01-01T00:00:00,000Z", false}, {"2024-0a-01T00:00:00.000Z", false},
      {"+024-01-01T00:00:00.000Z", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UtcTimestamp::parse(c.text).has_value(), c.ok);
  }
}

TEST(Event, PayloadValidity) {
  // Each call starts from a fresh valid sample, so a refusal comes from the one change made and
  // not from an earlier case.
  const auto perf = [](auto change) {
    ClientPerformance p = support::performance();
    change(p);
    return Payload(p).is_valid();
  };
  EXPECT_TRUE(perf([](ClientPerformance&) {}));
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.window_ms = 0; }));
  // The window runs from 1 to 3,600,000 ms, one hour, with both ends allowed; the upper end is
  // accepted further down.
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.window_ms = 3'600'001; }));
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.frames = 0; }));
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.stalls = p.frames + 1; }));
  EXPECT_TRUE(perf([](ClientPerformance& p) { p.stalls = p.frames; }));
  // The times must not decrease from p50 through p95 and p99 to the maximum. Equal values are
  // allowed, as the case with four sevens shows.
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.frame_p95_us = p.frame_p50_us - 1; }));
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.frame_max_us = p.frame_p99_us - 1; }));
  // Raising the maximum keeps the order of the times intact, so only the upper bound can refuse
  // this value.
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.frame_max_us = MAX_COUNT + 1; }));
  EXPECT_FALSE(perf([](ClientPerformance& p) { p.frames = MAX_COUNT + 1; }));
  EXPECT_TRUE(perf([](ClientPerformance& p) {
    p.window_ms = 3'600'000;
    p.frame_p50_us = p.frame_p95_us = p.frame_p99_us = p.frame_max_us = 7;
  }));

  // All zeros are valid here: an empty world is a legitimate snapshot, whereas zero frames or zero
  // ticks make the other two kinds invalid.
  EXPECT_TRUE(Payload(PresenceSnapshot{}).is_valid());
  EXPECT_FALSE(Payload(PresenceSnapshot{0, 0, 0, 0, 0, MAX_COUNT + 1}).is_valid());

  ServerHealth h = support::health();
  EXPECT_TRUE(Payload(h).is_valid());
  h.ticks = 0;
  EXPECT_FALSE(Payload(h).is_valid());
  // The sample is restored after each fault; otherwise the zero ticks would still cause the
  // refusal and hide the next rule.
  h = support::health();
  h.rss_bytes = MAX_COUNT + 1;
  EXPECT_FALSE(Payload(h).is_valid());
  h = support::health();
  h.tick_p99_us = h.tick_max_us + 1;
  EXPECT_FALSE(Payload(h).is_valid());
}

// The three kinds, byte for byte.
TEST(Event, EnvelopeGoldenClientPerformance) {
  const std::string expected =
      "{\"build_id\":\"" + hex_of('1', 32) + "\",\"catalog_ref\":\"" + hex_of('3', 32) +
      "\",\"context\":{\"consent\":true,\"content_ref\":\"" + hex_of('7', 32) + "\",\"realm_ref\":\"" +
      hex_of('5', 32) + "\",\"session_ref\":\"" + hex_of('4', 32) + "\",\"world_ref\":\"" + hex_of('6', 32) +
      "\"},\"environment\":\"test\",\"event_id\":\"00000000-0000-4001-8000-000000000001\","
      "\"occurred_at\":\"2024-05-06T07:08:09.010Z\",\"origin\":\"client_diagnostic\","
      "\"payload\":{\"frame_max_us\":20000,\"frame_p50_us\":16667,\"frame_p95_us\":17000,\"frame_p99_us\":18000,"
      "\"frames\":60,\"platform\":\"linux\",\"profile\":\"standard\",\"stalls\":0,\"window_ms\":1000},"
      "\"schema\":\"tessary.telemetry_event/1\",\"source_ref\":\"" +
      hex_of('2', 20) + "\",\"type\":\"client.performance\"}";
  // The record carries tick 99, but a client context has no tick member. The searches below
  // confirm that neither the tick nor the monotonic time leaks into the text.
  const std::string json = event_envelope_json(record(support::performance(), 1, 99), Origin{client_identity()});
  EXPECT_EQ(json, expected);
  EXPECT_EQ(json.find("tick"), std::string::npos);
  EXPECT_EQ(json.find("monotonic"), std::string::npos);
  // No expected value contains white space, so any found here would have come from the formatting
  // between members.
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
}

TEST(Event, EnvelopeGoldenServerHealth) {
  const std::string expected =
      "{\"build_id\":\"" + hex_of('1', 32) + "\",\"catalog_ref\":\"" + hex_of('3', 32) +
      "\",\"context\":{\"authority_epoch\":9,\"content_ref\":\"" + hex_of('7', 32) + "\",\"realm_ref\":\"" +
      hex_of('5', 32) +
      "\",\"shard_id\":\"00000000-0000-4bcd-8000-000000000001\",\"tick\":9007199254740991,\"world_ref\":\"" +
      hex_of('6', 32) +
      "\"},\"environment\":\"production\",\"event_id\":\"00000000-0000-4002-8000-000000000001\","
      "\"occurred_at\":\"2024-05-06T07:08:09.010Z\",\"origin\":\"server_authority\","
      "\"payload\":{\"component\":\"supervisor\",\"errors\":0,\"queue_depth\":2,\"rss_bytes\":5000000,"
      "\"tick_max_us\":400,\"tick_p50_us\":100,\"tick_p95_us\":200,\"tick_p99_us\":300,\"ticks\":30,"
      "\"window_ms\":1000},\"schema\":\"tessary.telemetry_event/1\",\"source_ref\":\"" +
      hex_of('2', 20) + "\",\"type\":\"server.health\"}";
  // MAX_COUNT must appear as the plain integer 9007199254740991, which is 2^53 - 1, the last point
  // up to which a double holds every whole number exactly. An exponent or rounding would break the
  // comparison.
  EXPECT_EQ(event_envelope_json(record(support::health(), 2, MAX_COUNT), Origin{server_identity()}), expected);
}

TEST(Event, EnvelopeGoldenPresenceSnapshot) {
  const std::string expected =
      "{\"build_id\":\"" + hex_of('1', 32) + "\",\"catalog_ref\":\"" + hex_of('3', 32) +
      "\",\"context\":{\"authority_epoch\":9,\"content_ref\":\"" + hex_of('7', 32) + "\",\"realm_ref\":\"" +
      hex_of('5', 32) + "\",\"shard_id\":\"00000000-0000-4bcd-8000-000000000001\",\"tick\":0,\"world_ref\":\"" +
      hex_of('6', 32) +
      "\"},\"environment\":\"production\",\"event_id\":\"00000000-0000-4003-8000-000000000001\","
      "\"occurred_at\":\"2024-05-06T07:08:09.010Z\",\"origin\":\"server_authority\","
      "\"payload\":{\"active_cells\":5,\"connected_accounts\":1,\"connected_sessions\":2,\"controlled_units\":3,"
      "\"owned_units_online\":4,\"visibility_subscriptions\":6},\"schema\":\"tessary.telemetry_event/1\","
      "\"source_ref\":\"" +
      hex_of('2', 20) + "\",\"type\":\"presence.snapshot\"}";
  // Six different values expose any mix-up between struct order and JSON order: active_cells is
  // the fifth member and holds 5, yet it is written first. The tick of 0 is written out rather
  // than omitted.
  EXPECT_EQ(event_envelope_json(record(PresenceSnapshot{1, 2, 3, 4, 5, 6}, 3), Origin{server_identity()}), expected);
}

// Every line reads back with the strict reader, and its members at every level are in byte order.
TEST(Event, EnvelopeIsStrictJsonInByteOrder) {
  namespace json = sl_platform::json;
  // A lambda cannot call itself by name, so it receives itself as the second argument. Array
  // elements are searched for nested objects, but their own order is not judged.
  const auto sorted = [](const json::Value& v, auto&& self) -> bool {
    if (v.is_array()) {
      for (const auto& e : v.as_array())
        if (!self(e, self)) return false;
      return true;
    }
    if (!v.is_object()) return true;
    const auto& members = v.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The comparison is strict, so a repeated key fails as well as one out of order.
      if (i > 0 && !(members[i - 1].key < members[i].key)) return false;
      if (!self(members[i].value, self)) return false;
    }
    return true;
  };
  for (const std::string& line :
       {event_envelope_json(record(support::performance()), Origin{client_identity()}),
        event_envelope_json(record(support::health()), Origin{server_identity()}),
        event_envelope_json(record(PresenceSnapshot{}), Origin{server_identity()})}) {
    auto value = json::parse(line);
    // Must stop the test on failure, because the lines below dereference the parsed value.
    ASSERT_TRUE(value) << line;
    EXPECT_TRUE(sorted(*value, sorted)) << line;
    EXPECT_EQ(value->find("schema")->as_string(), "tessary.telemetry_event/1");
  }
}

TEST(Event, PayloadJsonNamesTheKind) {
  const PayloadJson p = payload_json(Payload(support::health()));
  EXPECT_EQ(p.type, "server.health");
  // rfind with position 0 can match only at the very start, so this tests a prefix without
  // searching the rest of the text.
  EXPECT_EQ(p.json.rfind("{\"component\":\"supervisor\",", 0), 0u);
  EXPECT_EQ(payload_json(Payload(PresenceSnapshot{})).type, "presence.snapshot");
  EXPECT_EQ(payload_json(Payload(support::performance())).type, "client.performance");
}

}  // namespace
}  // namespace event_test
}  // namespace sl_telemetry
