// The command line: every subcommand's options, the repeat and integer rules, global options on
// either side of the subcommand, requirement rules and the terminal-safe error text.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "sl_client_gpu/cli.hpp"

namespace cli_test {
namespace {

using namespace sl_client_gpu;

std::expected<Cli, CliError> parse(std::initializer_list<std::string> args) {
  std::vector<std::string> list{"tessary_gpu"};
  list.insert(list.end(), args.begin(), args.end());
  return parse_cli(list);
}

void expect_usage(std::initializer_list<std::string> args) {
  auto cli = parse(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  ASSERT_FALSE(cli.has_value()) << joined;
  EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << joined;
  EXPECT_FALSE(cli.error().text.empty()) << joined;
}

const std::vector<std::string> SCENE_REQUIRED = {
    "scene",        "--scope",       "s.json", "--scene",         "c.json", "--layout",           "l.json",
    "--layout-sha256", "x",          "--source-revision", "r",      "--plan-sha256", "p", "--recipe-sha256",
    "q",            "--projector-sha256", "j"};

std::expected<Cli, CliError> parse_scene(std::initializer_list<std::string> extra) {
  std::vector<std::string> list{"tessary_gpu"};
  list.insert(list.end(), SCENE_REQUIRED.begin(), SCENE_REQUIRED.end());
  list.insert(list.end(), extra.begin(), extra.end());
  return parse_cli(list);
}

TEST(Cli, SmokeDefaultsAndValues) {
  auto cli = parse({"smoke"});
  ASSERT_TRUE(cli.has_value());
  const auto& smoke = std::get<SmokeOptions>(cli->command);
  EXPECT_EQ(smoke.out, "build/probes/v3/gpu-client");
  EXPECT_EQ(smoke.width, 960u);
  EXPECT_EQ(smoke.height, 640u);
  EXPECT_TRUE(cli->globals_at_defaults());
  EXPECT_EQ(cli->manifest, "pack.json");
  EXPECT_EQ(cli->asset, "fixture.glider");

  cli = parse({"smoke", "--out", "o", "--width", "4294967295", "--height", "0"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<SmokeOptions>(cli->command).width, 4294967295u);
  EXPECT_EQ(std::get<SmokeOptions>(cli->command).height, 0u);
}

TEST(Cli, GlobalOptionsBeforeOrAfterTheSubcommand) {
  for (auto cli : {parse({"--profile", "hd", "--asset", "a.b", "smoke"}), parse({"smoke", "--profile", "hd", "--asset", "a.b"})}) {
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(cli->profile, Profile::Hd);
    EXPECT_EQ(cli->asset, "a.b");
    EXPECT_FALSE(cli->globals_at_defaults());
  }
  // An explicit default is still the default.
  auto cli = parse({"--profile", "compact", "--manifest", "pack.json", "play", "--asset", "fixture.glider"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_TRUE(cli->globals_at_defaults());
}

TEST(Cli, UsageErrors) {
  expect_usage({});                                      // no subcommand
  expect_usage({"--profile", "hd"});                     // global options alone
  expect_usage({"bogus"});
  expect_usage({"smoke", "--bogus"});
  expect_usage({"smoke", "--out"});                      // missing value
  expect_usage({"-h"});                                  // no short options
  expect_usage({"--version"});                           // no version option
  expect_usage({"smoke", "--out", "a", "--out", "b"});   // repeated option
  expect_usage({"--asset", "a", "smoke", "--asset", "b"});  // a global repeated across the subcommand
  expect_usage({"window", "--report-open", "--report-open"});  // repeated flag
  expect_usage({"--profile", "Standard", "smoke"});      // case-sensitive values
  expect_usage({"window", "--report-key", "F8"});
  expect_usage({"window", "--report-button", "Start"});
  expect_usage({"--sha256", "abc", "smoke"});            // --sha256 needs --pack-root
  expect_usage({"window", "--diagnostics", "d.jsonl"});  // needs consent
  expect_usage({"window", "--consent-diagnostics"});     // needs the path
  expect_usage({"provenance", "--out", "x"});
  expect_usage({"smoke", "extra"});
}

TEST(Cli, IntegersAreDecimalAndFitTheirType) {
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false},
                                         {"+1", false}, {"0x10", false}, {"1e3", false}, {"", false}, {" 1", false},
                                         {"12a", false}, {"-0", false}}) {
    auto cli = parse({"smoke", "--width", c.value});
    EXPECT_EQ(cli.has_value(), c.ok) << c.value;
  }
  EXPECT_TRUE(parse({"window", "--frames", "18446744073709551615"}).has_value());
  expect_usage({"window", "--frames", "18446744073709551616"});
  expect_usage({"window", "--frames", "-1"});
  // Signed options take a leading minus.
  auto cli = parse_scene({"--pitch-millideg", "-89000", "--yaw-millideg", "-2147483648"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).pitch_millideg, -89000);
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).yaw_millideg, INT32_MIN);
  EXPECT_FALSE(parse_scene({"--yaw-millideg", "2147483648"}).has_value());
  EXPECT_FALSE(parse_scene({"--distance-mm", "-5"}).has_value());
}

TEST(Cli, SceneTargetTakesThreeValuesPerOccurrence) {
  auto cli = parse_scene({"--target-mm", "-45000", "50000", "-18000"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).target_mm, (std::vector<std::int32_t>{-45000, 50000, -18000}));
  cli = parse_scene({"--target-mm", "-45000,50000,-18000"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).target_mm, (std::vector<std::int32_t>{-45000, 50000, -18000}));
  // Occurrences append (preparation refuses six values with its own text).
  cli = parse_scene({"--target-mm", "1,2,3", "--target-mm", "4", "5", "6"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).target_mm->size(), 6u);
  EXPECT_FALSE(parse_scene({"--target-mm", "1", "2"}).has_value());
  EXPECT_FALSE(parse_scene({"--target-mm", "1,2"}).has_value());
  EXPECT_FALSE(parse_scene({"--target-mm", "1,2,x"}).has_value());
  EXPECT_FALSE(parse_scene({"--target-mm", "1,2,2147483648"}).has_value());
  // Absent without the option.
  cli = parse_scene({});
  ASSERT_TRUE(cli.has_value());
  const auto& scene = std::get<scene_preview::Options>(cli->command);
  EXPECT_FALSE(scene.target_mm.has_value());
  EXPECT_EQ(scene.out, "build/probes/v3/public-scene-preview");
  EXPECT_EQ(scene.distance_mm, 40000u);
  EXPECT_EQ(scene.pitch_millideg, -25000);
  EXPECT_EQ(scene.yaw_millideg, 20000);
  EXPECT_FALSE(scene.window_frames.has_value());
  // Every required option.
  for (std::size_t drop = 1; drop < SCENE_REQUIRED.size(); drop += 2) {
    std::vector<std::string> list{"tessary_gpu"};
    for (std::size_t i = 0; i < SCENE_REQUIRED.size(); ++i)
      if (i != drop && i != drop + 1) list.push_back(SCENE_REQUIRED[i]);
    EXPECT_FALSE(parse_cli(list).has_value()) << SCENE_REQUIRED[drop];
  }
}

TEST(Cli, WindowAndReportOptions) {
  auto cli = parse({"window", "--frames", "3", "--diagnostics", "d.jsonl", "--consent-diagnostics", "--report-dir",
                    "r", "--report-key", "f10", "--report-button", "left-shoulder", "--report-open"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  const auto& w = std::get<WindowOptions>(cli->command);
  EXPECT_EQ(w.frames, 3u);
  EXPECT_EQ(w.diagnostics, "d.jsonl");
  EXPECT_TRUE(w.consent_diagnostics);
  EXPECT_EQ(w.report_dir, "r");
  EXPECT_EQ(w.report_key, ReportKey::F10);
  EXPECT_EQ(w.report_button, ReportButton::LeftShoulder);
  EXPECT_TRUE(w.report_open);
  cli = parse({"window"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<WindowOptions>(cli->command).report_key, ReportKey::F8);
  EXPECT_EQ(std::get<WindowOptions>(cli->command).report_button, ReportButton::Start);
}

TEST(Cli, JoinedDiagnosticOptions) {
  auto cli = parse({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<joined_diagnostic::Options>(cli->command).duration_secs, 60u);
  for (const char* ok : {"1", "600"})
    EXPECT_TRUE(parse({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--duration-secs", ok}));
  for (const char* bad : {"0", "601", "-1"})
    expect_usage({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--duration-secs", bad});
  expect_usage({"joined-diagnostic", "--kit", "k"});
  cli = parse({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--observation-file", "/o",
               "--report-key", "f9"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<joined_diagnostic::Options>(cli->command).observation_file, "/o");
  EXPECT_EQ(std::get<joined_diagnostic::Options>(cli->command).report_key, ReportKey::F9);
}

TEST(Cli, PlaySignInAndPublicJoined) {
  auto cli = parse({"play", "--verify-only", "--gui-drive-dir", "g", "--validation-frames", "3600"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_TRUE(std::get<player::package::Options>(cli->command).verify_only);
  EXPECT_EQ(std::get<player::package::Options>(cli->command).validation_frames, 3600u);
  expect_usage({"play", "--validation-frames", "3"});  // needs --gui-drive-dir
  expect_usage({"play", "--gui-drive-dir", "g", "--validation-frames", "3601"});

  cli = parse({"sign-in", "--authorize-endpoint", "https://e", "--client-id", "c", "--manual-browser"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_TRUE(std::get<SignInOptions>(cli->command).manual_browser);
  expect_usage({"sign-in", "--client-id", "c"});

  const std::initializer_list<std::string> base = {"public-joined", "--standard-root", "s", "--geometry-inputs", "g",
                                                   "--rules-root", "r", "--kit", "k"};
  cli = parse(base);
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  const auto& pj = std::get<public_joined::Options>(cli->command);
  EXPECT_EQ(pj.move_keys, "wasd");
  EXPECT_EQ(pj.turn_keys, "qe");
  auto with = [&](std::initializer_list<std::string> extra) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), base.begin(), base.end());
    list.insert(list.end(), extra.begin(), extra.end());
    return parse_cli(list);
  };
  EXPECT_TRUE(with({"--authorize-endpoint", "e", "--client-id", "c", "--shared-households", "--manual-browser"}));
  EXPECT_FALSE(with({"--authorize-endpoint", "e", "--client-id", "c"}));                 // needs shared households
  EXPECT_FALSE(with({"--operator-credential-file", "t", "--client-id", "c"}));          // exclusive
  EXPECT_FALSE(with({"--manual-browser"}));
  EXPECT_FALSE(with({"--local-lifecycle-generation", "256"}));
  EXPECT_TRUE(with({"--local-lifecycle-generation", "255"}));
  EXPECT_FALSE(with({"--validation-frames", "5"}));
  EXPECT_TRUE(with({"--validation-frames", "5", "--gui-drive-dir", "d"}));
  std::vector<std::string> empty_path{"tessary_gpu", "public-joined", "--standard-root", "", "--geometry-inputs", "g",
                                      "--rules-root", "r", "--kit", "k"};
  EXPECT_FALSE(parse_cli(empty_path).has_value());
}

TEST(Cli, HelpIsARequestNotAnError) {
  for (auto args : {std::initializer_list<std::string>{"--help"}, {"smoke", "--help"}, {"scene", "--help"}}) {
    auto cli = parse(args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().kind, CliError::Kind::Help);
  }
  auto help = parse({"scene", "--help"});
  EXPECT_NE(help.error().text.find("--target-mm TARGET_MM"), std::string::npos) << help.error().text;
  EXPECT_NE(help.error().text.find("Optional absolute east/up/south camera target in millimetres"), std::string::npos);
  auto top = parse({"--help"});
  EXPECT_NE(top.error().text.find("Tessary v3 native GPU fixtures and public-scene previews (not a playable town)"),
            std::string::npos);
  EXPECT_LT(top.error().text.find("sign-in"), top.error().text.find("window"));
}

TEST(Cli, TerminalSafeText) {
  EXPECT_EQ(terminal_safe("plain \"quoted\" \\ text é"), "plain \"quoted\" \\ text é");
  EXPECT_EQ(terminal_safe("a\nError: forged"), "a\\nError: forged");
  EXPECT_EQ(terminal_safe("\x1b[31mred\r\t"), "\\u{1b}[31mred\\r\\t");
  EXPECT_EQ(terminal_safe(std::string("nul\0x", 5)), "nul\\u{0}x");
  EXPECT_EQ(terminal_safe("\xc2\x9b" "csi \x7f"), "\\u{9b}csi \\u{7f}");
  EXPECT_EQ(terminal_safe("bad \xff byte"), "bad \\x{ff} byte");
}

}  // namespace
}  // namespace cli_test

namespace cli_test {
namespace {

// Random command lines from the program's own vocabulary and some hostile tokens: every one
// parses or is refused as a value; nothing throws, nothing aborts.
TEST(Cli, RandomCommandLinesNeverEscape) {
  const std::vector<std::string> vocabulary = {
      "smoke", "scene", "window", "play", "sign-in", "provenance", "public-joined", "joined-diagnostic", "--out",
      "--width", "--height", "--profile", "hd", "--asset", "--pack-root", "--sha256", "--target-mm", "1,2,3", "-1",
      "4294967296", "--frames", "--help", "--", "-", "", "=", "--report-key", "f8", "--kit", "x\ny", "\x1b[2J",
      "--diagnostics", "--consent-diagnostics", "--duration-secs", "600", "--window-frames", "--scope", "\xff\xfe"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> args{"tessary_gpu"};
    const std::size_t n = next() % 9;
    for (std::size_t k = 0; k < n; ++k) args.push_back(vocabulary[next() % vocabulary.size()]);
    auto cli = sl_client_gpu::parse_cli(args);
    if (cli) ++parsed;
    else EXPECT_FALSE(cli.error().text.empty());
  }
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace cli_test
