/*
 * Checks the diagnostics document, whose optional part is a window of frame timings. Documents are
 * altered, written with write_compact and read back with parse, which must return an equal
 * document or the right refusal. The writer does not judge what it writes, so unsound windows
 * reach the parser this way. The final test fixes the written form: different spellings of one
 * document end up as the same bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bug_report/fixtures.hpp"

namespace br = sl_client_core::bug_report;
using namespace bug_report_fixtures;
using IR = br::InvalidReport;

namespace bug_report_diagnostics_test {
namespace {

TEST(BugReportDiagnostics, WindowRules) {
  struct Case {
    std::string name;
    std::function<void(br::DiagnosticWindow&)> change;
    bool sound;
  };
  // Upper limits are inclusive, and zero is refused for window_ms, frames and p50. The timings
  // must not decrease from p50 through p95 and p99 to the maximum, though they may all be equal.
  // The largest maximum, 3600000000 microseconds, is one hour, the same span as the longest window
  // of 3600000 milliseconds.
  const std::vector<Case> cases = {
      {"percentiles and maximum all equal",
       [](auto& w) { w.frame_p50_us = w.frame_p95_us = w.frame_p99_us = w.frame_max_us = 16000; },
       true},
      {"window_ms 0", [](auto& w) { w.window_ms = 0; }, false},
      {"window_ms 3600000", [](auto& w) { w.window_ms = 3600000; }, true},
      {"window_ms 3600001", [](auto& w) { w.window_ms = 3600001; }, false},
      {"frames 0",
       [](auto& w) {
         w.frames = 0;
         // Stalls may not exceed frames, so they are cleared too; otherwise that rule could refuse
         // the window in place of the one for zero frames.
         w.stalls = 0;
       },
       false},
      {"frames 1000000", [](auto& w) { w.frames = 1000000; }, true},
      {"frames 1000001", [](auto& w) { w.frames = 1000001; }, false},
      {"p50 0", [](auto& w) { w.frame_p50_us = 0; }, false},
      {"p95 below p50", [](auto& w) { w.frame_p95_us = w.frame_p50_us - 1; }, false},
      {"p99 below p95", [](auto& w) { w.frame_p99_us = w.frame_p95_us - 1; }, false},
      {"max below p99", [](auto& w) { w.frame_max_us = w.frame_p99_us - 1; }, false},
      {"max 3600000000", [](auto& w) { w.frame_max_us = 3600000000; }, true},
      {"max 3600000001", [](auto& w) { w.frame_max_us = 3600000001; }, false},
      {"stalls equal to frames", [](auto& w) { w.stalls = w.frames; }, true},
      {"stalls one more than frames", [](auto& w) { w.stalls = w.frames + 1; }, false},
      {"largest u64 values",
       [](auto& w) {
         // The extremes must survive writing and reading as full 64-bit numbers, so that the
         // parser refuses them as Evidence and not as malformed text.
         w.stalls = UINT64_MAX;
         w.frame_max_us = UINT64_MAX;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = full_diagnostics();
    c.change(*doc.window.value());
    EXPECT_EQ(doc.window.value()->sound(), c.sound);
    // The same verdict is asked for twice: from sound() directly and from parse on the written
    // bytes, which must turn an unsound window into Evidence.
    const auto parsed = br::SanitizedDiagnostics::parse(br::write_compact(doc));
    if (c.sound) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, doc);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), IR::Evidence);
    }
  }
}

TEST(BugReportDiagnostics, SchemaAndUnavailableWindow) {
  auto doc = full_diagnostics();
  // A reason in place of the window is legal and must come back from the bytes intact.
  doc.window = br::Available<br::DiagnosticWindow>::unknown(br::Unavailable::NotCaptured);
  EXPECT_EQ(br::SanitizedDiagnostics::parse(br::write_compact(doc)), doc);
  doc.schema = "tessary.report_diagnostics/2";
  EXPECT_EQ(br::SanitizedDiagnostics::parse(br::write_compact(doc)).error(), IR::Version);
  // The schema is judged before the window.
  doc.window = br::Available<br::DiagnosticWindow>::known({});
  EXPECT_EQ(br::SanitizedDiagnostics::parse(br::write_compact(doc)).error(), IR::Version);
}

TEST(BugReportDiagnostics, ParseBoundIsInclusive) {
  std::string bytes = br::write_compact(full_diagnostics());
  // Trailing blanks do not change the document, so padding reaches the exact limit while the
  // content stays equal. This relies on the document being shorter than the limit, since resize
  // would otherwise cut it.
  bytes.resize(br::MAX_DIAGNOSTICS_BYTES, ' ');
  EXPECT_EQ(br::SanitizedDiagnostics::parse(bytes), full_diagnostics());
  // Even one extra blank counts: the limit applies to the bytes offered, not to the content.
  bytes.push_back(' ');
  EXPECT_EQ(br::SanitizedDiagnostics::parse(bytes).error(), IR::Capacity);
}

TEST(BugReportDiagnostics, CompactRewritingIsIdempotent) {
  // An offered document with blanks, another member order and escapes.
  const std::string offered =
      "{ \"window\" : {\"value\": "
      "{\"stalls\":0,\"frames\":10,\"window_ms\":1000,\"frame_p50_us\":1,"
      "\"frame_p95_us\":2,\"frame_p99_us\":3,\"frame_max_us\":4}, \"state\":\"known\"},\n"
      "  \"render\": {\"profile\":\"h\\u0064\",\"renderer\":\"software\"},\n"
      "  \"schema\": \"tessary.report_diagnostics\\/1\" }\n";
  // The escapes decode to "hd" and to a plain slash, so parse must compare decoded strings and
  // accept members in another order.
  const auto first = br::SanitizedDiagnostics::parse(offered);
  ASSERT_TRUE(first.has_value());
  const std::string once = br::write_compact(*first);
  EXPECT_EQ(
      once,
      R"({"schema":"tessary.report_diagnostics/1","render":{"renderer":"software","profile":"hd"},)"
      R"("window":{"state":"known","value":{"window_ms":1000,"frames":10,"frame_p50_us":1,)"
      R"("frame_p95_us":2,"frame_p99_us":3,"frame_max_us":4,"stalls":0}}})");
  // Reading the canonical text and writing it again must give identical bytes, so stored documents
  // do not drift when they are rewritten.
  const auto second = br::SanitizedDiagnostics::parse(once);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(br::write_compact(*second), once);
}

}  // namespace
}  // namespace bug_report_diagnostics_test
