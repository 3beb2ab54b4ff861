// `window --diagnostics FILE --consent-diagnostics` of the built program on a real window
// ($DISPLAY, Xvfb in CI).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "program/program_support.hpp"
#include "sl_platform/json.hpp"

namespace window_diagnostics_test {
namespace {

namespace json = sl_platform::json;
using program_test::read_text;
using program_test::run;
using program_test::TempDir;

// Splits on line feeds and marks a last line that lacks one: "a\nb" gives "a" and "b<no line
// feed>", while "a\n" gives just "a" and empty text gives no lines. The marker is not valid JSON,
// so an event cut off before its line feed fails the parse in the test below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST(WindowDiagnostics, WritesANewBoundedFileAndItsContext) {
  TempDir dir;
  // The temporary directory starts without "new", so the run has to create it before it can write
  // there.
  const std::string lines_path = dir / "new/run.jsonl";
  const auto r = run({"window", "--frames", "120", "--diagnostics", lines_path, "--consent-diagnostics"});
  // Both the status and the message must match to skip; a run that fails in another way goes on to
  // the assertion and fails the test.
  if (r.status == 1 && r.err.find("source commit unavailable") != std::string::npos)
    GTEST_SKIP() << "built outside a Git checkout: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("fixture diagnostics: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" locally accepted, 0 sink drops; "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no upload or performance qualification\n"), std::string::npos);
  EXPECT_NE(r.out.find("native preview closed after 120 frames"), std::string::npos);
  // The diagnostics line comes before the window's closing line.
  EXPECT_LT(r.out.find("fixture diagnostics: "), r.out.find("native preview closed"));

  const std::string text = read_text(lines_path);
  EXPECT_LE(text.size(), 262'144u);
  const auto lines = lines_of(text);
  // Both bounds are upper limits: how many events a run of 120 frames yields is left open.
  EXPECT_LE(lines.size(), 64u);
  for (const std::string& line : lines) {
    auto event = json::parse(line);
    // Stops the test at the first bad line, because the checks after it dereference the parsed
    // event.
    ASSERT_TRUE(event) << line;
    EXPECT_EQ(event->find("schema")->as_string(), "tessary.telemetry_event/1");
    EXPECT_EQ(event->find("type")->as_string(), "client.performance");
    EXPECT_EQ(event->find("payload")->find("platform")->as_string(), "linux");
    EXPECT_EQ(event->find("payload")->find("profile")->as_string(), "compact");
  }
  // The context file sits beside the events and takes its name from theirs: run.jsonl gives
  // run.context.json.
  auto context = json::parse(read_text(dir / "new/run.context.json"));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->find("schema")->as_string(), "tessary.gpu_diagnostic_context/1");
  EXPECT_EQ(context->find("presentation_catalog")->find("asset")->as_string(), "fixture.glider");
}

TEST(WindowDiagnostics, RefusalsComeBeforeAnyWindow) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  {
    // The unnamed stream is destroyed at the end of this statement, so "keep" is flushed and the
    // file closed before the program runs.
    std::ofstream(dir / "d/existing.jsonl") << "keep";
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // With both flags given, an existing file fails with status 1; with one flag missing, the status
  // is 2 and the error must name the absent one.
  const Case cases[] = {
      {{"window", "--frames", "5", "--diagnostics", dir / "d/existing.jsonl", "--consent-diagnostics"}, 1,
       "File exists (os error 17)"},
      {{"window", "--frames", "5", "--diagnostics", dir / "d/run.jsonl"}, 2, "--consent-diagnostics"},
      {{"window", "--frames", "5", "--consent-diagnostics"}, 2, "--diagnostics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("native preview closed"), std::string::npos);
  }
  // Checked after all the cases: the existing file was neither truncated nor appended to, and the
  // run without consent created nothing.
  EXPECT_EQ(read_text(dir / "d/existing.jsonl"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "d/run.jsonl"));
}

}  // namespace
}  // namespace window_diagnostics_test
