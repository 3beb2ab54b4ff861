// `tessary_gpu joined-diagnostic` refusals through the built program: the operator token file is
// never shown, whatever is wrong with it, and the loopback and observation rules come first.
#include <gtest/gtest.h>

#include <fstream>

#include "program/program_support.hpp"

namespace joined_program_test {
namespace {

using program_test::run;
using program_test::TempDir;

// Sixteen hex digits repeated four times, 64 characters in all; the leak checks below search error
// text for pieces of it.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Only the endpoint varies between kits, so two runs with different kits differ in nothing else
// the kit says. The padding keeps field widths: 62 + 2 digits for the key, 30 + 2 for the world
// instance.
std::string kit(const std::string& endpoint) {
  return "schema_version 3\nendpoint " + endpoint + "\nserver_key " + std::string(62, 'a') + "01" +
         "\nworld_instance " + std::string(30, '0') + "0b" + "\ngameplay_sha256 " + std::string(64, 'c') +
         "\ncatalog 7 00000000000000ff\ntick_period_ns 50000000\nticks_per_emit 2\ndef 1\n";
}

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is handed to a program. Writing a name again replaces the old contents.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

TEST(JoinedDiagnosticProgram, MistypedTokenFilesAreRefusedWithTheirContentsWithheld) {
  TempDir dir;
  const auto kit_file = write(dir, "realm.kit", kit("127.0.0.1:9"));
  // Each text departs in one place from the `token <value>` line that the next test uses as its
  // well-formed file.
  const std::pair<const char*, std::string> cases[] = {
      {"bare token", "schema_version 1\n" + TOKEN + "\n"},
      {"token=", "schema_version 1\ntoken=" + TOKEN + "\n"},
      {"keyword typo", "schema_version 1\ntokn " + TOKEN + "\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const auto token_file = write(dir, "operator.token", text);
    const auto r = run({"joined-diagnostic", "--kit", kit_file, "--operator-credential-file", token_file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: \"operator credential file refused (contents withheld)\"\n");
    EXPECT_TRUE(r.out.empty());
    // Looks for fragments as well as the whole token: 64 characters give 59 windows of six,
    // starting at 0 to 58.
    for (std::size_t i = 0; i + 6 <= TOKEN.size(); ++i) {
      EXPECT_EQ(r.err.find(TOKEN.substr(i, 6)), std::string::npos);
    }
  }
}

TEST(JoinedDiagnosticProgram, LoopbackAndObservationRulesComeFirst) {
  TempDir dir;
  // Well formed, so the refusals below cannot come from the token file.
  const auto token_file = write(dir, "operator.token", "schema_version 1\ntoken " + TOKEN + "\n");
  auto r = run({"joined-diagnostic", "--kit", write(dir, "far.kit", kit("10.0.0.1:4000")), "--operator-credential-file",
                token_file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"joined diagnostic requires a loopback endpoint\"\n");
  // The endpoint is loopback now, so the 30-second duration is what gets refused; the last run
  // leaves the duration out and gets past this rule.
  r = run({"joined-diagnostic", "--kit", write(dir, "near.kit", kit("127.0.0.1:9")), "--operator-credential-file",
           token_file, "--duration-secs", "30", "--observation-file", dir / "obs.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"observation requires the closed sixty-second trial and absolute output\"\n");
  // Nothing listens on 127.0.0.1:9: the connect refusal is a session error; the reserved
  // observation file stays, empty.
  r = run({"joined-diagnostic", "--kit", dir / "near.kit", "--operator-credential-file", token_file,
           "--observation-file", dir / "kept.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: SessionError { kind: Connect, detail: ")) << r.err;
  // file_size throws for a missing file, so this also checks that the file exists.
  EXPECT_EQ(std::filesystem::file_size(dir / "kept.json"), 0u);
  EXPECT_EQ(r.err.find(TOKEN.substr(0, 8)), std::string::npos);
}

}  // namespace
}  // namespace joined_program_test
