// The built program's front door: help, exit statuses and their standard-error lines, the
// dispatch order, and the escaping of everything written to standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <tessary/fixture_pack.hpp>

#include "program/program_support.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"
#include "test_paths.hpp"

namespace front_door_test {
namespace {

using program_test::run;
using program_test::TempDir;
namespace fs = std::filesystem;
namespace json = sl_platform::json;

const std::string FIXTURE_ROOT(tessary::fixture_pack::ROOT);
const std::string FIXTURE_SHA(tessary::fixture_pack::MANIFEST_SHA256);

// Removes environment variables for the programs run in its scope, then puts them back.
class UnsetEnv {
 public:
  explicit UnsetEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~UnsetEnv() {
    for (const auto& [name, value] : saved_)
      if (value) ::setenv(name, value->c_str(), 1);
  }
  UnsetEnv(const UnsetEnv&) = delete;
  UnsetEnv& operator=(const UnsetEnv&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

void expect_error(const program_test::Run& r, const std::string& line) {
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: " + line + "\n");
  EXPECT_EQ(r.out, "");
}

void expect_usage(const program_test::Run& r) {
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Run with --help for more information."), std::string::npos) << r.err;
}

TEST(FrontDoor, EverySubcommandHasHelp) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"sign-in", "Browser account authorization; this increment does not enter a realm yet"},
      {"play", "Play from the verified package beside this executable"},
      {"joined-diagnostic", "Finite loopback session; actual disclosed markers on a synthetic plane"},
      {"scene", "Capture an admitted public scene with no fixture actors; optional orbit window"},
      {"public-joined", "Authenticated public Green with a fixed 20-minute local client profile"},
      {"provenance", "Print embedded build provenance without opening assets, a window or a GPU"},
      {"smoke", "Finite offscreen GPU capture, withdrawal, resize and device recreation"},
      {"window", "Native window; arrow keys orbit, +/- zoom, Escape closes. No gameplay input"},
  };
  const auto top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  std::size_t last = 0;
  for (const auto& [name, about] : commands) {
    const std::size_t at = top.out.find(about);
    EXPECT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " is out of order";
    last = at;
    const auto help = run({name, "--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.err, "") << name;
    EXPECT_EQ(help.out.rfind(about, 0), 0u) << help.out;
  }
  EXPECT_NE(run({"window", "--help"}).out.find("--frames FRAMES"), std::string::npos);
  EXPECT_NE(run({"joined-diagnostic", "--help"}).out.find("--operator-credential-file OPERATOR_CREDENTIAL_FILE"),
            std::string::npos);
}

// SDL2 and the libraries it pulls in are loaded by the first window or gamepad, not at start: a
// command that opens neither never maps them. The loader's own report of what it opened tells.
TEST(FrontDoor, ACommandWithoutAWindowLoadsNoSdl) {
  ::setenv("LD_DEBUG", "files", 1);
  const auto started = run({"provenance"});
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(started.status, 0);
  ASSERT_NE(started.err.find("libcrypto"), std::string::npos) << "the loader reported nothing";
  EXPECT_EQ(started.err.find("libSDL2"), std::string::npos);
}

TEST(FrontDoor, UsageErrorsExitTwo) {
  expect_usage(run({"--profile", "hd"}));  // global options without a subcommand
  expect_usage(run({"smoke", "--width", "-1"}));
  expect_usage(run({"smoke", "--width", "4294967296"}));
  expect_usage(run({"smoke", "--out", "a", "--out", "b"}));
  expect_usage(run({"--sha256", "ab", "smoke"}));
  expect_usage(run({"window", "--diagnostics", "d.jsonl"}));
  expect_usage(run({"window", "--consent-diagnostics"}));
  expect_usage(run({"--profile", "Standard", "smoke"}));
  expect_usage(run({"-h"}));
  expect_usage(run({"--version"}));
}

// What the parser refuses ends the program with status 2 and the parser's words before anything
// runs: no file or directory is made, no window opens, no browser or socket is used.
TEST(FrontDoor, ParserRefusalsLeaveNothingBehind) {
  const std::vector<std::string> public_base = {"public-joined", "--standard-root", "s", "--geometry-inputs", "g",
                                                "--rules-root", "r", "--kit", "k", "--report-dir", "@reports"};
  struct Case {
    std::vector<std::string> args;  // "@name" is the file "name" in the run's working directory
    std::string message;
  };
  std::vector<Case> cases = {
      {{"play", "--verify-only=false", "--manual-browser"}, "--verify-only takes no value; --verify-only=false was given"},
      {{"sign-in", "--manual-browser=no", "--authorize-endpoint", "e", "--client-id", "c"},
       "--manual-browser takes no value; --manual-browser=no was given"},
      {{"window", "--frames", "1", "--report-dir", "@reports", "--report-open=true"},
       "--report-open takes no value; --report-open=true was given"},
      {{"smoke", "--out", "@out", "--outt", "x"}, "The following arguments were not expected: --outt x"},
      // An empty path, given apart or inline; "--out=" takes no argument after it as its value.
      {{"smoke", "--out", ""}, "--out: an empty path is refused"},
      {{"smoke", "--out=", "--help"}, "--out: an empty path is refused"},
      {{"smoke", "--out=", "@out"}, "--out: an empty path is refused"},
      {{"smok", "--out", "@out"}, "The following arguments were not expected: smok --out @out"},
      {public_base, "--operator-credential-file is required unless both --authorize-endpoint and --client-id are given"},
      {{"public-joined", "--standard-root", "s", "--geometry-inputs", "g", "--rules-root", "r", "--kit", "k",
        "--operator-credential-file", ""},
       "--operator-credential-file: an empty path is refused"},
  };
  const std::string three = "--target-mm takes exactly three values (east, up, south): three arguments or one "
                            "comma-separated argument";
  for (const auto& [target, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"1,2,3,4"}, three}, {{"1,2,3,4,5,6"}, three}, {{"1", "2", "3", "4"}, "The following argument was not expected: 4"}}) {
    Case c{{"--pack-root", FIXTURE_ROOT, "--sha256", FIXTURE_SHA, "scene", "--scope", "s", "--scene", "c", "--layout", "l",
            "--layout-sha256", "x", "--source-revision", "r", "--plan-sha256", "p", "--recipe-sha256", "q",
            "--projector-sha256", "j", "--out", "@out", "--target-mm"},
           message};
    c.args.insert(c.args.end(), target.begin(), target.end());
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    TempDir cwd;
    std::vector<std::string> args;
    std::string message = c.message;
    for (const std::string& arg : c.args) {
      if (!arg.starts_with("@")) {
        args.push_back(arg);
        continue;
      }
      args.push_back((cwd.path() / arg.substr(1)).string());
      const std::size_t at = message.find(arg);
      if (at != std::string::npos) message.replace(at, arg.size(), args.back());
    }
    const auto r = run(args, cwd.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\nRun with --help for more information.\n");
    EXPECT_TRUE(fs::is_empty(cwd.path())) << message;
  }
}

TEST(FrontDoor, NoArgumentsRunsPlayWithoutParsing) {
  expect_error(run({}), "Custom { kind: Other, error: \"Tessary package incomplete, changed or unsupported; extract a complete version into a new folder\" }");
}

TEST(FrontDoor, DispatchOrder) {
  // 3: play refuses any global option off its default; explicit defaults pass.
  expect_error(run({"play", "--profile", "hd"}), "\"play uses only its verified packaged content\"");
  expect_error(run({"--asset", "other", "play"}), "\"play uses only its verified packaged content\"");
  expect_error(run({"--pack-root", "p", "--sha256", "s", "play"}), "\"play uses only its verified packaged content\"");
  expect_error(run({"--profile", "compact", "--manifest", "pack.json", "--asset", "fixture.glider", "play"}),
               "Custom { kind: Other, error: \"Tessary package incomplete, changed or unsupported; extract a complete version into a new folder\" }");
  // 4: sign-in before any pack admission (the global pack options play no part).
  expect_error(run({"--profile", "hd", "sign-in", "--authorize-endpoint", "e", "--client-id", "c"}),
               "InvalidConfiguration");
  // 5: provenance ignores the global options.
  EXPECT_EQ(run({"--profile", "hd", "provenance"}).status, 0);
  // 6: joined-diagnostic.
  expect_error(run({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--profile", "standard"}),
               "\"joined-diagnostic uses only synthetic markers; art/pack options are unavailable\"");
  // With the global options at their defaults the command starts: a missing kit is its first refusal.
  const auto joined = run({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t"});
  EXPECT_EQ(joined.status, 1);
  EXPECT_TRUE(joined.err.starts_with("Error: \"public server kit refused: ")) << joined.err;
  // 7: public-joined takes the whole command line; with a credential source its own checks come
  // first (the profile here).
  expect_error(run({"public-joined", "--standard-root", "s", "--geometry-inputs", "g", "--rules-root", "r", "--kit", "k",
                    "--operator-credential-file", "t"}),
               "Error { code: Admission, detail: \"public-joined requires Standard and its fixed visual selection\" }");
  // 8: scene without a pack.
  expect_error(run({"scene", "--scope", "a", "--scene", "b", "--layout", "c", "--layout-sha256", "d",
                    "--source-revision", "e", "--plan-sha256", "f", "--recipe-sha256", "g", "--projector-sha256", "h"}),
               "\"scene preview requires an explicit --pack-root and --sha256\"");
  // 9: pack admission.
  expect_error(run({"--pack-root", FIXTURE_ROOT, "smoke"}), "\"--pack-root requires --sha256\"");
  TempDir dir;
  expect_error(run({"smoke", "--profile", "hd", "--out", dir / "hd"}),
               "\"fixture has only Compact bytes; supply a real admitted Standard/HD pack\"");
  EXPECT_FALSE(fs::exists(dir / "hd"));
  expect_error(run({"window", "--pack-root", FIXTURE_ROOT, "--sha256", FIXTURE_SHA, "--profile", "standard"}),
               "AdmissionError { code: ProfileMismatch, detail: \"pack does not match requested profile\" }");
  // 11: the asset is decoded before any directory, window or device.
  expect_error(run({"smoke", "--asset", "no.such.asset", "--out", dir / "missing"}),
               "Error { code: MissingAsset, detail: \"no.such.asset\" }");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // 13: the window after the asset load (here without a display named or a driver chosen, so it
  // cannot open, and its line is all there is).
  {
    const UnsetEnv unset({"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER", "XDG_RUNTIME_DIR"});
    program_test::Run window = run({"window", "--pack-root", FIXTURE_ROOT, "--sha256", FIXTURE_SHA, "--frames", "5"});
    const std::string line = "Error: Error { code: Surface, detail: \"no video device: no display is named (DISPLAY and "
                             "WAYLAND_DISPLAY are unset or empty)\" }\n";
    EXPECT_EQ(window.status, 1);
    EXPECT_EQ(window.err, line);
    EXPECT_EQ(window.out, "");
  }
}

TEST(FrontDoor, BadPackPathsAndOutputs) {
  const std::string any_sha(64, 'a');
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--pack-root", "/nonexistent", "--sha256", any_sha, "smoke"},
       "AdmissionError { code: Io, detail: \"No such file or directory (os error 2)\" }"},
      {{"--pack-root", FIXTURE_ROOT + "/pack.json", "--sha256", any_sha, "smoke"},
       "AdmissionError { code: Io, detail: \"Not a directory (os error 20)\" }"},
      {{"--pack-root", FIXTURE_ROOT, "--manifest", "../../../../etc/passwd", "--sha256", any_sha, "smoke"},
       "AdmissionError { code: UnsafePath, detail: \"nonportable relative path: ../../../../etc/passwd\" }"},
      {{"--pack-root", FIXTURE_ROOT, "--sha256", "nothex", "smoke"},
       "AdmissionError { code: ManifestHash, detail: \"invalid expected manifest SHA-256\" }"},
      {{"--pack-root", FIXTURE_ROOT, "--sha256", any_sha, "smoke"},
       "AdmissionError { code: ManifestHash, detail: \"manifest does not match caller pin\" }"},
      {{"--asset", "a\nb", "smoke", "--out", dir / "o"}, "Error { code: MissingAsset, detail: \"a\\nb\" }"},
      {{"smoke", "--out", "/dev/null"}, "Not a directory"},
  };
  for (const Case& c : cases) expect_error(run(c.args), c.line);
  EXPECT_FALSE(fs::exists(dir / "o"));
}

TEST(FrontDoor, ProvenancePrintsTheReceipt) {
  const auto r = run({"provenance"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto receipt = json::parse(r.out);
  ASSERT_TRUE(receipt);
  // Pretty, sorted members: exactly what the writer makes of the parsed value, plus the line end.
  EXPECT_EQ(json::write(*receipt, {json::Style::Pretty, json::MemberOrder::Sorted}) + "\n", r.out);
  const json::Value* commit = receipt->find("compiled_base_commit");
  ASSERT_TRUE(commit);
  if (TESSARY_GPU_IN_GIT) {
    ASSERT_TRUE(commit->is_string());
    EXPECT_TRUE(std::regex_match(commit->as_string(), std::regex("[0-9a-f]{40}")));
  } else {
    EXPECT_TRUE(commit->is_null());
  }
  auto exe = sl_platform::fs::read_file(test_paths::GPU_PROGRAM);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*receipt->find("executable_sha256"),
            json::Value(sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(*exe))));
  EXPECT_GE(receipt->find("compiled_gpu_source_files")->as_array().size(), 10u);
}

TEST(FrontDoor, StandardErrorCannotBeForged) {
  // A path with a line break and a terminal escape in an error line.
  const auto r = run({"--pack-root", "/nonexistent\nError: forged\x1b[2J", "--sha256", std::string(64, 'a'), "smoke"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // An unknown argument in a usage error.
  const auto u = run({"smoke", "--out", "o", "bad\narg\x1b]0;title\x07"});
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(std::count(u.err.begin(), u.err.end(), '\n'), 2) << u.err;  // the message and the hint
  EXPECT_EQ(u.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(u.err.find('\x07'), std::string::npos);
  EXPECT_NE(u.err.find("bad\\narg\\u{1b}]0;title\\u{7}"), std::string::npos) << u.err;
  // A value given to a flag.
  const auto f = run({"play", "--verify-only=\x1b[2J\nError: forged"});
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.err, "--verify-only takes no value; --verify-only=\\u{1b}[2J\\nError: forged was given\n"
                   "Run with --help for more information.\n");
}

}  // namespace
}  // namespace front_door_test
