// The command line: every subcommand's options, the repeat and integer rules, global options on
// either side of the subcommand, requirement rules and the terminal-safe error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sl_client_gpu/cli.hpp"

namespace cli_test {
namespace {

using namespace sl_client_gpu;

// parse_cli expects a whole argument list with the program name in front, so the name is added
// here and the tests write just what follows it.
std::expected<Cli, CliError> parse(std::initializer_list<std::string> args) {
  std::vector<std::string> list{"tessary_gpu"};
  list.insert(list.end(), args.begin(), args.end());
  return parse_cli(list);
}

// A failed ASSERT returns from this helper and not from the calling test, which goes on to its
// next line. The return is needed because error() may be read only when the result holds no value.
// The arguments are joined for the message, since many calls share these three checks.
void expect_usage(std::initializer_list<std::string> args) {
  auto cli = parse(args);
  std::string joined;
  for (const auto& a : args) joined += a + " ";
  ASSERT_FALSE(cli.has_value()) << joined;
  EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << joined;
  EXPECT_FALSE(cli.error().text.empty()) << joined;
}

// The subcommand is at index 0 and option and value pairs follow, so the options sit at odd
// indexes. The loop that leaves out one required option at a time depends on this layout. The
// one-letter hashes are accepted, so parsing does not check the form of a digest.
const std::vector<std::string> SCENE_REQUIRED = {
    "scene",        "--scope",       "s.json", "--scene",         "c.json", "--layout",           "l.json",
    "--layout-sha256", "x",          "--source-revision", "r",      "--plan-sha256", "p", "--recipe-sha256",
    "q",            "--projector-sha256", "j"};

// The extra arguments come after a complete required set, so a refusal is caused by the extra ones
// and not by something left out.
std::expected<Cli, CliError> parse_scene(std::initializer_list<std::string> extra) {
  std::vector<std::string> list{"tessary_gpu"};
  list.insert(list.end(), SCENE_REQUIRED.begin(), SCENE_REQUIRED.end());
  list.insert(list.end(), extra.begin(), extra.end());
  return parse_cli(list);
}

TEST(Cli, SmokeDefaultsAndValues) {
  auto cli = parse({"smoke"});
  ASSERT_TRUE(cli.has_value());
  // std::get throws when the command holds another type, so this also checks that the right
  // subcommand was chosen.
  const auto& smoke = std::get<SmokeOptions>(cli->command);
  EXPECT_EQ(smoke.out, "build/probes/v3/gpu-client");
  EXPECT_EQ(smoke.width, 960u);
  EXPECT_EQ(smoke.height, 640u);
  EXPECT_TRUE(cli->globals_at_defaults());
  EXPECT_EQ(cli->manifest, "pack.json");
  EXPECT_EQ(cli->asset, "fixture.glider");

  // The reference smoke points into cli, which is overwritten here, so the checks below fetch the
  // options again. Both ends of the unsigned 32-bit range are accepted: parsing puts no lower
  // limit on a size, and 0 goes through.
  cli = parse({"smoke", "--out", "o", "--width", "4294967295", "--height", "0"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<SmokeOptions>(cli->command).width, 4294967295u);
  EXPECT_EQ(std::get<SmokeOptions>(cli->command).height, 0u);
}

// A global option has to give the same result on either side of the subcommand, so both orders run
// through the same checks.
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
  // The comparison is by value and not by whether an option was typed: compact, pack.json and
  // fixture.glider given on both sides of the subcommand count the same as giving none of them.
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
  // The accepted spelling is f8 in lower case, and Start below fails in the same way against
  // start.
  expect_usage({"window", "--report-key", "F8"});
  expect_usage({"window", "--report-button", "Start"});
  expect_usage({"--sha256", "abc", "smoke"});            // --sha256 needs --pack-root
  expect_usage({"window", "--diagnostics", "d.jsonl"});  // needs consent
  expect_usage({"window", "--consent-diagnostics"});     // needs the path
  // The smoke command has an --out, but provenance does not: an option that is not global is known
  // just to the commands that declare it.
  expect_usage({"provenance", "--out", "x"});
  expect_usage({"smoke", "extra"});
}

// An unsigned value is made of digits alone. A plus sign, a blank, a hexadecimal prefix or an
// exponent is refused, and so is -0, although its value would fit. 4294967295 is the largest
// 32-bit value, and the next one must be refused rather than wrap to 0.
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
  // The frame count is 64 bits wide, so its largest value is 18446744073709551615. One more is
  // refused on the next line, which shows that the digits are checked for overflow while they are
  // read.
  EXPECT_TRUE(parse({"window", "--frames", "18446744073709551615"}).has_value());
  expect_usage({"window", "--frames", "18446744073709551616"});
  expect_usage({"window", "--frames", "-1"});
  // Signed options take a leading minus.
  auto cli = parse_scene({"--pitch-millideg", "-89000", "--yaw-millideg", "-2147483648"});
  // The text streamed after the check is built only when the check fails, so error() is not called
  // on a result that holds a value.
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).pitch_millideg, -89000);
  EXPECT_EQ(std::get<scene_preview::Options>(cli->command).yaw_millideg, INT32_MIN);
  // The signed range ends at 2147483647, so this value is one too many, while -2147483648 above is
  // still in range. The distance on the next line is unsigned and therefore takes no minus, unlike
  // pitch and yaw.
  EXPECT_FALSE(parse_scene({"--yaw-millideg", "2147483648"}).has_value());
  EXPECT_FALSE(parse_scene({"--distance-mm", "-5"}).has_value());
}

// A refused value is quoted as given, so an empty one reads as "" and is not lost between blanks.
TEST(Cli, ARefusedValueIsQuotedAsGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The full text is compared, so a change of wording fails here. A message has the option, the
  // value in quotes with inner quotes escaped, and the rule it broke. A comma list is split first,
  // so for 1,,3 just the empty middle item is quoted. The row with 3601 also gives
  // --gui-drive-dir, because --validation-frames needs it and the refusal should be about the
  // range.
  for (const Case& c : std::vector<Case>{
           {{"window", "--frames="}, "--frames: value \"\" is not an unsigned 64-bit decimal integer"},
           {{"window", "--frames", ""}, "--frames: value \"\" is not an unsigned 64-bit decimal integer"},
           {{"window", "--frames", " 1"}, "--frames: value \" 1\" is not an unsigned 64-bit decimal integer"},
           {{"smoke", "--width", "-1"}, "--width: value \"-1\" is not an unsigned 32-bit decimal integer"},
           {{"play", "--gui-drive-dir", "g", "--validation-frames", "3601"},
            "--validation-frames: value \"3601\" not in range [1 - 3600]"},
           {{"scene", "--target-mm", "1,,3"}, "--target-mm: value \"\" is not a signed 32-bit decimal integer"},
           {{"scene", "--target-mm", "1,\"2\",3"}, "--target-mm: value \"\\\"2\\\"\" is not a signed 32-bit decimal integer"},
           {{"--profile=", "provenance"}, "--profile: value \"\" not in {standard,hd,compact}"},
           {{"--profile", "HD", "provenance"}, "--profile: value \"HD\" not in {standard,hd,compact}"},
           {{"window", "--report-key", ""}, "--report-key: value \"\" not in {f8,f9,f10}"},
           {{"window", "--report-button", " start"}, "--report-button: value \" start\" not in {start,left-shoulder}"}}) {
    // The parse helper takes a braced list, which cannot be made from a vector at run time, so the
    // argument list is built by hand here.
    std::vector<std::string> args{"tessary_gpu"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto cli = parse_cli(args);
    ASSERT_FALSE(cli.has_value()) << c.text;
    EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << c.text;
    EXPECT_EQ(cli.error().text, c.text);
  }
}

// One occurrence is either three separate arguments or one argument with two commas, and the forms
// do not mix: 1,2 followed by 3 is refused. The count is checked for each occurrence on its own,
// which is why two occurrences of three values pass and add up to six, while six values in one
// argument do not.
TEST(Cli, SceneTargetTakesThreeValuesPerOccurrence) {
  using Values = std::vector<std::int32_t>;
  struct Case {
    std::vector<std::string> args;
    std::optional<Values> target;  // none: a usage error
  };
  // A leading minus followed by digits has to be read as a value and not as an option, as in
  // -45000. In the other direction, an occurrence with two values must not take --width as its
  // third, so that row is refused for its count.
  const std::vector<Case> cases = {
      {{"--target-mm", "-45000", "50000", "-18000"}, Values{-45000, 50000, -18000}},
      {{"--target-mm", "-45000,50000,-18000"}, Values{-45000, 50000, -18000}},
      {{"--target-mm=1,2,3"}, Values{1, 2, 3}},
      // Occurrences append (preparation refuses six values with its own text).
      {{"--target-mm", "1,2,3", "--target-mm", "4", "5", "6"}, Values{1, 2, 3, 4, 5, 6}},
      {{"--target-mm", "1,2,3", "--width", "5"}, Values{1, 2, 3}},
      {{"--target-mm", "1", "2", "3", "--width", "5"}, Values{1, 2, 3}},
      // Anything but three values in one occurrence.
      {{"--target-mm", "1,2,3,4"}, std::nullopt},
      {{"--target-mm", "1", "2", "3", "4"}, std::nullopt},
      {{"--target-mm", "1,2,3,4,5,6"}, std::nullopt},
      {{"--target-mm", "1,2"}, std::nullopt},
      {{"--target-mm", "1", "2"}, std::nullopt},
      {{"--target-mm", "1", "2", "--width", "5"}, std::nullopt},
      {{"--target-mm", "1,2", "3"}, std::nullopt},
      {{"--target-mm", "1,2,3", "4", "5"}, std::nullopt},
      {{"--target-mm", "1,2,3,"}, std::nullopt},
      {{"--target-mm", "1,,3"}, std::nullopt},
      {{"--target-mm", "1,2,x"}, std::nullopt},
      {{"--target-mm", "1,2,2147483648"}, std::nullopt},
      {{"--target-mm"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The required options go first, so the target values alone decide between success and
    // refusal.
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), SCENE_REQUIRED.begin(), SCENE_REQUIRED.end());
    list.insert(list.end(), c.args.begin(), c.args.end());
    const auto cli = parse_cli(list);
    std::string given;
    for (const auto& a : c.args) given += a + " ";
    if (!c.target) {
      ASSERT_FALSE(cli.has_value()) << given;
      EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << given;
      continue;
    }
    ASSERT_TRUE(cli.has_value()) << given << cli.error().text;
    EXPECT_EQ(std::get<scene_preview::Options>(cli->command).target_mm, c.target) << given;
  }
  // A wrong count has its own message, which also gives the order of the axes; a bad single value
  // is reported by the quoted text tested above.
  EXPECT_EQ(parse_scene({"--target-mm", "1,2,3,4"}).error().text,
            "--target-mm takes exactly three values (east, up, south): three arguments or one comma-separated argument");
  // Absent without the option.
  auto cli = parse_scene({});
  ASSERT_TRUE(cli.has_value());
  const auto& scene = std::get<scene_preview::Options>(cli->command);
  // There is no default target, so a caller can tell an option that was left out from a target of
  // 0, 0, 0.
  EXPECT_FALSE(scene.target_mm.has_value());
  EXPECT_EQ(scene.out, "build/probes/v3/public-scene-preview");
  EXPECT_EQ(scene.distance_mm, 40000u);
  EXPECT_EQ(scene.pitch_millideg, -25000);
  EXPECT_EQ(scene.yaw_millideg, 20000);
  EXPECT_FALSE(scene.window_frames.has_value());
  // Every required option.
  for (std::size_t drop = 1; drop < SCENE_REQUIRED.size(); drop += 2) {
    // Index 0 is the subcommand and drop takes the odd values 1 to 15, so each of the eight
    // required options is left out once. Its value at drop + 1 goes with it, since a value left
    // behind would be a stray argument and would cause a refusal for another reason.
    std::vector<std::string> list{"tessary_gpu"};
    for (std::size_t i = 0; i < SCENE_REQUIRED.size(); ++i)
      if (i != drop && i != drop + 1) list.push_back(SCENE_REQUIRED[i]);
    EXPECT_FALSE(parse_cli(list).has_value()) << SCENE_REQUIRED[drop];
  }
}

TEST(Cli, WindowAndReportOptions) {
  // The key and the button are given values other than their defaults, f10 instead of f8 and
  // left-shoulder instead of start, so an option that was parsed but not stored would be noticed.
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
  // The duration may run from 1 to 600, and both ends are tried here. The loop after it takes the
  // nearest values outside, 0 and 601, and a negative one.
  for (const char* ok : {"1", "600"})
    EXPECT_TRUE(parse({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--duration-secs", ok}));
  for (const char* bad : {"0", "601", "-1"})
    expect_usage({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--duration-secs", bad});
  // The kit alone is not enough: this command also needs the operator file and has no browser
  // sign-in to fall back on in these tests.
  expect_usage({"joined-diagnostic", "--kit", "k"});
  cli = parse({"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t", "--observation-file", "/o",
               "--report-key", "f9"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<joined_diagnostic::Options>(cli->command).observation_file, "/o");
  EXPECT_EQ(std::get<joined_diagnostic::Options>(cli->command).report_key, ReportKey::F9);
}

TEST(Cli, PlaySignInAndPublicJoined) {
  // 3600 is the highest frame count accepted; the same line with 3601 is refused further down.
  auto cli = parse({"play", "--verify-only", "--gui-drive-dir", "g", "--validation-frames", "3600"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  EXPECT_TRUE(std::get<player::package::Options>(cli->command).verify_only);
  EXPECT_EQ(std::get<player::package::Options>(cli->command).validation_frames, 3600u);
  // 3 is within the range, so the refusal comes from the missing directory. The next line gives
  // the directory and breaks the range instead, which keeps the two rules apart.
  expect_usage({"play", "--validation-frames", "3"});  // needs --gui-drive-dir
  expect_usage({"play", "--gui-drive-dir", "g", "--validation-frames", "3601"});

  cli = parse({"sign-in", "--authorize-endpoint", "https://e", "--client-id", "c", "--manual-browser"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_TRUE(std::get<SignInOptions>(cli->command).manual_browser);
  expect_usage({"sign-in", "--client-id", "c"});

  // An initializer_list refers to an array it does not own. Here that array lives as long as base,
  // so the lambda below can still read it on each call.
  const std::initializer_list<std::string> base = {"public-joined", "--standard-root", "s", "--geometry-inputs", "g",
                                                   "--rules-root", "r", "--kit", "k", "--operator-credential-file", "t"};
  cli = parse(base);
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  const auto& pj = std::get<public_joined::Options>(cli->command);
  EXPECT_EQ(pj.move_keys, "wasd");
  EXPECT_EQ(pj.turn_keys, "qe");
  // Adds to a line that is already accepted, so a refused call is refused because of what was
  // added.
  auto with = [&](std::initializer_list<std::string> extra) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), base.begin(), base.end());
    list.insert(list.end(), extra.begin(), extra.end());
    return parse_cli(list);
  };
  EXPECT_FALSE(with({"--client-id", "c"}));  // exclusive with the token file
  EXPECT_FALSE(with({"--manual-browser"}));
  // The generation has to fit in one byte: 256 is refused here and 255 is accepted on the next
  // line.
  EXPECT_FALSE(with({"--local-lifecycle-generation", "256"}));
  EXPECT_TRUE(with({"--local-lifecycle-generation", "255"}));
  EXPECT_FALSE(with({"--validation-frames", "5"}));
  EXPECT_TRUE(with({"--validation-frames", "5", "--gui-drive-dir", "d"}));
  std::vector<std::string> empty_path{"tessary_gpu", "public-joined", "--standard-root", "", "--geometry-inputs", "g",
                                      "--rules-root", "r", "--kit", "k"};
  EXPECT_FALSE(parse_cli(empty_path).has_value());
}

// Flags take no value: "--flag=VALUE" is a usage error whatever the value, so "=false" can never
// turn a flag off.
TEST(Cli, FlagsTakeNoValue) {
  const std::vector<std::string> public_base = {"public-joined", "--standard-root", "s", "--geometry-inputs", "g",
                                                "--rules-root", "r", "--kit", "k"};
  // The list is taken by value, so the base lines stay unchanged and can be extended again.
  auto plus = [](std::vector<std::string> list, std::initializer_list<std::string> more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
  };
  const std::vector<std::string> operator_base = plus(public_base, {"--operator-credential-file", "t"});
  // A second base is needed because --manual-browser is refused beside the operator file. This one
  // signs in through the browser options and adds --shared-households, without which
  // --authorize-endpoint is refused.
  const std::vector<std::string> browser_base =
      plus(public_base, {"--authorize-endpoint", "e", "--client-id", "c", "--shared-households"});
  struct Case {
    std::vector<std::string> args;  // the command line before the flag
    std::string flag;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    bool (*read)(const Cli&);
  };
  const std::vector<Case> cases = {
      {{"sign-in", "--authorize-endpoint", "e", "--client-id", "c"}, "--manual-browser",
       [](const Cli& c) { return std::get<SignInOptions>(c.command).manual_browser; }},
      {{"play"}, "--verify-only", [](const Cli& c) { return std::get<player::package::Options>(c.command).verify_only; }},
      {{"play"}, "--manual-browser",
       [](const Cli& c) { return std::get<player::package::Options>(c.command).manual_browser; }},
      {{"joined-diagnostic", "--kit", "k", "--operator-credential-file", "t"}, "--report-open",
       [](const Cli& c) { return std::get<joined_diagnostic::Options>(c.command).report_open; }},
      {operator_base, "--shared-households",
       [](const Cli& c) { return std::get<public_joined::Options>(c.command).shared_households; }},
      {operator_base, "--report-open",
       [](const Cli& c) { return std::get<public_joined::Options>(c.command).report_open; }},
      {browser_base, "--manual-browser",
       [](const Cli& c) { return std::get<public_joined::Options>(c.command).manual_browser; }},
      {{"window", "--diagnostics", "d.jsonl"}, "--consent-diagnostics",
       [](const Cli& c) { return std::get<WindowOptions>(c.command).consent_diagnostics; }},
      {{"window"}, "--report-open", [](const Cli& c) { return std::get<WindowOptions>(c.command).report_open; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    // The bare flag is tried first and must read as true. This proves that the rest of the line is
    // valid, so the refusals below come from the attached value.
    const auto bare = parse_cli(plus(list, {c.flag}));
    ASSERT_TRUE(bare.has_value()) << c.flag << ": " << bare.error().text;
    EXPECT_TRUE(c.read(*bare)) << c.flag;
    // The value true is refused like false, and so is the empty value of a bare equals sign.
    // Accepting just the ones that look harmless would make the meaning of a flag depend on its
    // text.
    for (const std::string value : {"false", "no", "0", "off", "true", "1", "", "{}"}) {
      const auto valued = parse_cli(plus(list, {c.flag + "=" + value}));
      ASSERT_FALSE(valued.has_value()) << c.flag << "=" << value;
      EXPECT_EQ(valued.error().kind, CliError::Kind::Usage);
      EXPECT_EQ(valued.error().text, c.flag + " takes no value; " + c.flag + "=" + value + " was given");
    }
  }
  // The help flag of the program and of every subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help=false"}, {"smoke", "--help=x"}, {"play", "--help="}}) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), args.begin(), args.end());
    const auto cli = parse_cli(list);
    ASSERT_FALSE(cli.has_value());
    // The kind must be Usage here and not Help: a help flag with a value is a mistake and must not
    // be answered with the help text.
    EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << args.back();
  }
}

// An argument shaped like a valued flag is still the value of the option before it.
TEST(Cli, AFlagShapedValueStaysAValue) {
  // Whether a text is a flag depends on its position. --move-keys takes --verify-only=no as its
  // value and --turn-keys takes --manual-browser=, so just the last argument is a flag. A search
  // for flags with values that ignored positions would refuse this line.
  auto cli = parse({"play", "--move-keys", "--verify-only=no", "--turn-keys", "--manual-browser=", "--verify-only"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  const auto& play = std::get<player::package::Options>(cli->command);
  EXPECT_EQ(play.move_keys, "--verify-only=no");
  EXPECT_EQ(play.turn_keys, "--manual-browser=");
  EXPECT_TRUE(play.verify_only);
  EXPECT_FALSE(play.manual_browser);
  cli = parse({"public-joined", "--standard-root", "s", "--geometry-inputs", "g", "--rules-root", "r", "--kit", "k",
               "--shared-households", "--authorize-endpoint", "--report-open=1", "--client-id", "--manual-browser=true"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  // The arguments after --authorize-endpoint and --client-id are consumed as their values, so
  // neither --report-open nor --manual-browser is set by them.
  EXPECT_EQ(std::get<public_joined::Options>(cli->command).client_id, "--manual-browser=true");
  EXPECT_FALSE(std::get<public_joined::Options>(cli->command).manual_browser);
  EXPECT_FALSE(std::get<public_joined::Options>(cli->command).report_open);
  // Taken once as a value, the same text given again is the flag with a value; so is the text
  // after an option given inline, which is no argument of its own.
  EXPECT_FALSE(parse({"play", "--move-keys", "--verify-only=true", "--verify-only=true"}).has_value());
  EXPECT_FALSE(parse({"play", "--move-keys=--verify-only=x", "--verify-only=x"}).has_value());
  // An inline option taken whole as a value is no option: the text after it is not a value.
  cli = parse({"play", "--gui-drive-dir", "--move-keys=--verify-only=x", "--turn-keys", "--verify-only=x"});
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  // The line splits into two pairs: --gui-drive-dir with the argument after it, and --turn-keys
  // with the last one. The --move-keys text lies inside a value and sets nothing. The same words
  // in other positions were refused just above, so the parser has to walk the arguments in order.
  EXPECT_EQ(std::get<player::package::Options>(cli->command).gui_drive_dir, "--move-keys=--verify-only=x");
  EXPECT_EQ(std::get<player::package::Options>(cli->command).turn_keys, "--verify-only=x");
  EXPECT_FALSE(std::get<player::package::Options>(cli->command).verify_only);
}

// Keeps the readers in the table below short. The reference points into the Cli, so it must not
// outlive it, and std::get throws when another command was parsed.
template <class Options>
const Options& options_of(const Cli& cli) {
  return std::get<Options>(cli.command);
}

// Lets a reader return a plain string while keeping an absent option apart from an empty one: an
// option that was lost reads as <absent> and fails the comparison with "".
std::string or_absent(const std::optional<std::string>& value) { return value.value_or("<absent>"); }

// "--option=" is the empty value, exactly as "--option ''": every option that takes a value, in
// every command, gives the same value or the same refusal both ways, and the argument after it
// stays an argument of its own. A path refuses the empty value; a text keeps it.
TEST(Cli, AnEmptyInlineValueIsTheEmptyValue) {
  using Reader = std::string (*)(const Cli&);
  struct Command {
    std::string name;
    std::vector<std::vector<std::string>> required;  // what the command needs, left out for the option tested
  };
  const Command sign_in{"sign-in", {{"--authorize-endpoint", "https://e/"}, {"--client-id", "c"}}};
  const Command play{"play", {}};
  const Command joined{"joined-diagnostic", {{"--kit", "k"}, {"--operator-credential-file", "t"}}};
  const Command scene{"scene",
                      {{"--scope", "s"}, {"--scene", "c"}, {"--layout", "l"}, {"--layout-sha256", "x"},
                       {"--source-revision", "r"}, {"--plan-sha256", "p"}, {"--recipe-sha256", "q"},
                       {"--projector-sha256", "j"}}};
  const Command public_joined{"public-joined",
                              {{"--standard-root", "s"}, {"--geometry-inputs", "g"}, {"--rules-root", "r"},
                               {"--kit", "k"}, {"--operator-credential-file", "t"}}};
  // The same subcommand as above with the other way to sign in, since --authorize-endpoint and
  // --client-id cannot be tested beside the operator file. The last entry is a flag and holds one
  // element, so code that goes through these lists must not expect a value.
  const Command public_browser{"public-joined",
                               {{"--standard-root", "s"}, {"--geometry-inputs", "g"}, {"--rules-root", "r"},
                                {"--kit", "k"}, {"--authorize-endpoint", "e"}, {"--client-id", "c"},
                                {"--shared-households"}}};
  const Command smoke{"smoke", {}};
  const Command window{"window", {}};
  // The command is held by pointer and shared between rows; the Command objects are declared
  // before the table and outlive it.
  struct Case {
    const Command* command;
    std::string option;
    Reader read;  // the option's value; null where the empty value is refused
    std::vector<std::string> with = {};  // what else the option needs
  };
  using SignIn = SignInOptions;
  using Play = player::package::Options;
  using Scene = scene_preview::Options;
  using Public = public_joined::Options;
  // A row also states what the empty value means. A null reader says that it is refused, as for a
  // path, a number or one of a fixed set of words; a reader says that it is kept and has to come
  // back as "". Options with a condition carry what they need, such as --pack-root for --sha256,
  // so that a missing partner is not what gets refused.
  const std::vector<Case> cases = {
      // Global options, here after the subcommand; before it below.
      {&smoke, "--pack-root", nullptr},
      {&smoke, "--manifest", [](const Cli& c) { return c.manifest; }},
      {&smoke, "--sha256", [](const Cli& c) { return or_absent(c.sha256); }, {"--pack-root", "p"}},
      {&smoke, "--profile", nullptr},
      {&smoke, "--asset", [](const Cli& c) { return c.asset; }},
      {&sign_in, "--authorize-endpoint", [](const Cli& c) { return options_of<SignIn>(c).authorize_endpoint; }},
      {&sign_in, "--client-id", [](const Cli& c) { return options_of<SignIn>(c).client_id; }},
      {&play, "--gui-drive-dir", nullptr},
      {&play, "--validation-frames", nullptr, {"--gui-drive-dir", "g"}},
      {&play, "--report-dir", nullptr},
      {&play, "--move-keys", [](const Cli& c) { return or_absent(options_of<Play>(c).move_keys); }},
      {&play, "--turn-keys", [](const Cli& c) { return or_absent(options_of<Play>(c).turn_keys); }},
      {&joined, "--kit", nullptr},
      {&joined, "--operator-credential-file", nullptr},
      {&joined, "--duration-secs", nullptr},
      {&joined, "--report-dir", nullptr},
      {&joined, "--report-key", nullptr},
      {&joined, "--report-button", nullptr},
      {&joined, "--observation-file", nullptr},
      {&scene, "--scope", nullptr},
      {&scene, "--scene", nullptr},
      {&scene, "--layout", nullptr},
      {&scene, "--layout-sha256", [](const Cli& c) { return options_of<Scene>(c).layout_sha256; }},
      {&scene, "--source-revision", [](const Cli& c) { return options_of<Scene>(c).source_revision; }},
      {&scene, "--plan-sha256", [](const Cli& c) { return options_of<Scene>(c).plan_sha256; }},
      {&scene, "--recipe-sha256", [](const Cli& c) { return options_of<Scene>(c).recipe_sha256; }},
      {&scene, "--projector-sha256", [](const Cli& c) { return options_of<Scene>(c).projector_sha256; }},
      {&scene, "--out", nullptr},
      {&scene, "--width", nullptr},
      {&scene, "--height", nullptr},
      {&scene, "--target-mm", nullptr},
      {&scene, "--distance-mm", nullptr},
      {&scene, "--pitch-millideg", nullptr},
      {&scene, "--yaw-millideg", nullptr},
      {&scene, "--window-frames", nullptr},
      {&public_joined, "--standard-root", nullptr},
      {&public_joined, "--geometry-inputs", nullptr},
      {&public_joined, "--rules-root", nullptr},
      {&public_joined, "--kit", nullptr},
      {&public_joined, "--discovery-host", [](const Cli& c) { return or_absent(options_of<Public>(c).discovery_host); }},
      {&public_joined, "--operator-credential-file", nullptr},
      {&public_browser, "--authorize-endpoint",
       [](const Cli& c) { return or_absent(options_of<Public>(c).authorize_endpoint); }},
      {&public_browser, "--client-id", [](const Cli& c) { return or_absent(options_of<Public>(c).client_id); }},
      {&public_joined, "--validation-frames", nullptr, {"--gui-drive-dir", "g"}},
      {&public_joined, "--public-diagnostics", nullptr},
      {&public_joined, "--local-lifecycle-root", nullptr},
      {&public_joined, "--local-lifecycle-deadline-ticks", nullptr},
      {&public_joined, "--local-lifecycle-generation", nullptr},
      {&public_joined, "--report-dir", nullptr},
      {&public_joined, "--report-key", nullptr},
      {&public_joined, "--report-button", nullptr},
      {&public_joined, "--gui-drive-dir", nullptr},
      {&public_joined, "--move-keys", [](const Cli& c) { return options_of<Public>(c).move_keys; }},
      {&public_joined, "--turn-keys", [](const Cli& c) { return options_of<Public>(c).turn_keys; }},
      {&smoke, "--out", nullptr},
      {&smoke, "--width", nullptr},
      {&smoke, "--height", nullptr},
      {&window, "--frames", nullptr},
      {&window, "--diagnostics", nullptr, {"--consent-diagnostics"}},
      {&window, "--report-dir", nullptr},
      {&window, "--report-key", nullptr},
      {&window, "--report-button", nullptr},
  };
  // The command line of a case: `inline_empty` gives "--option=", otherwise "--option" "";
  // `global_first` puts a global option before the subcommand.
  const auto line = [](const Case& c, bool inline_empty, bool global_first, std::vector<std::string> tail) {
    std::vector<std::string> list{"tessary_gpu"};
    std::vector<std::string> given =
        inline_empty ? std::vector<std::string>{c.option + "="} : std::vector<std::string>{c.option, ""};
    // A global option goes in before the subcommand name here, or near the end below, but not in
    // both places, which would be refused as a repeat.
    if (global_first) list.insert(list.end(), given.begin(), given.end());
    list.push_back(c.command->name);
    // The option under test is left out of the required ones, because giving it twice would be
    // refused as a repeat before its empty value mattered.
    for (const auto& pair : c.command->required)
      if (pair.front() != c.option) list.insert(list.end(), pair.begin(), pair.end());
    list.insert(list.end(), c.with.begin(), c.with.end());
    // Outside the global-first form, the tested option comes after everything else, so the first
    // argument of the tail stands directly behind it. That is the argument an inline empty value
    // might wrongly take as its own.
    if (!global_first) list.insert(list.end(), given.begin(), given.end());
    list.insert(list.end(), tail.begin(), tail.end());
    return list;
  };
  // These belong to the program and not to a command, so the sets below store them under an empty
  // command name, the same name that the top-level help gets.
  const std::vector<std::string> globals = {"--pack-root", "--manifest", "--sha256", "--profile", "--asset"};
  // The table holds every option that takes a value: those whose help line names a value.
  std::set<std::string> in_table;
  for (const Case& c : cases)
    in_table.insert((std::ranges::find(globals, c.option) != globals.end() ? "" : c.command->name) + " " +
                    c.option);
  std::set<std::string> in_help;
  // provenance has no row in the table, yet its help is read too, so that an option with a value
  // added to it would make the two sets differ.
  for (const std::string command : {"", "sign-in", "play", "joined-diagnostic", "scene", "public-joined", "provenance",
                                    "smoke", "window"}) {
    std::vector<std::string> list{"tessary_gpu"};
    if (!command.empty()) list.push_back(command);
    list.push_back("--help");
    // A help request comes back through the error side of the result, so its text is read from
    // there.
    const std::string help = parse_cli(list).error().text;
    for (std::size_t at = 0; (at = help.find("\n  --", at)) != std::string::npos;) {
      // Steps over the newline and the two blanks, so that at stands on the first dash of the
      // option name. It also moves the next search past this match.
      at += 3;
      const std::size_t blank = help.find_first_of(" \n", at);
      // For a line such as "  --target-mm TARGET_MM" the first blank ends the option and this end
      // gives TARGET_MM. A flag has several blanks before its description, so the text between is
      // empty and the line is skipped.
      const std::size_t value_end = help.find_first_of(" \n=:", blank + 1);
      const std::string value_name = help.substr(blank + 1, value_end - blank - 1);
      // A value name consists of capitals, digits and underscores. An option followed directly by
      // a newline has no value name on its line and is left out as well.
      if (help[blank] == ' ' && !value_name.empty() &&
          std::ranges::all_of(value_name, [](char ch) { return std::isupper(ch) || std::isdigit(ch) || ch == '_'; }))
        in_help.insert(command + " " + help.substr(at, blank - at));
    }
  }
  // Equality works both ways: an option that gains a value in the program needs a row here, and a
  // row whose option is gone from the help fails too.
  EXPECT_EQ(in_table, in_help);
  // The sum is 5 global options, 2 for sign-in, 5 for play, 7 for joined-diagnostic, 16 for scene,
  // 19 for public-joined, 3 for smoke and 5 for window. The fixed number makes a removal from both
  // the program and the table visible.
  EXPECT_EQ(in_table.size(), 62u);
  for (const Case& c : cases) {
    const bool global = std::ranges::find(globals, c.option) != globals.end();
    // A global option is tried after the subcommand and before it, the others just after it.
    for (const bool global_first : global ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
      const std::string label = c.command->name + " " + c.option + (global_first ? " (first)" : "");
      // Nothing after it, then a help request, then a stray word: the same outcome both ways.
      std::optional<std::string> refusal;
      // The empty tail has to come first: it finds out whether the empty value is refused and
      // stores the text that the other two tails are compared with.
      for (const auto& tail : std::vector<std::vector<std::string>>{{}, {"--help"}, {"stray"}}) {
        const auto given_inline = parse_cli(line(c, true, global_first, tail));
        const auto given_apart = parse_cli(line(c, false, global_first, tail));
        const std::string at = label + (tail.empty() ? "" : " " + tail.front());
        ASSERT_EQ(given_inline.has_value(), given_apart.has_value()) << at;
        if (given_inline) {
          // A line with a tail cannot succeed: --help is answered as a help request and stray is
          // refused. If it does succeed, the option has taken the tail as its value.
          ASSERT_TRUE(tail.empty()) << at << " took the argument after it";
          ASSERT_NE(c.read, nullptr) << at << " accepted the empty value";
          EXPECT_EQ(c.read(*given_inline), "") << at;
          EXPECT_EQ(c.read(*given_apart), "") << at;
          continue;
        }
        EXPECT_EQ(given_inline.error().kind, given_apart.error().kind) << at;
        // (The library lists an option's exclusions in no fixed order, so help texts may differ.)
        if (given_inline.error().kind == CliError::Kind::Usage) {
          EXPECT_EQ(given_inline.error().text, given_apart.error().text) << at;
        }
        if (tail.empty()) {
          // The line was refused with nothing after it, so the table must have said so with a null
          // reader. Otherwise an option that should keep the empty value has started to refuse it.
          ASSERT_EQ(c.read, nullptr) << at << ": " << given_inline.error().text;
          refusal = given_inline.error().text;
          EXPECT_EQ(given_inline.error().kind, CliError::Kind::Usage) << at;
        } else if (refusal) {
          // A refused empty value is refused before the help request or the stray word is seen.
          EXPECT_EQ(given_inline.error().text, *refusal) << at;
        } else if (tail.front() == "--help") {
          // The empty value was accepted when it stood alone, so the --help behind it must still
          // work as a request.
          EXPECT_EQ(given_inline.error().kind, CliError::Kind::Help) << at;
        } else {
          EXPECT_EQ(given_inline.error().text, "The following argument was not expected: stray") << at;
        }
      }
    }
  }
  // A path names the option in its refusal; the two examples of the help request.
  const auto out = parse({"smoke", "--out=", "--help"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, CliError::Kind::Usage);
  // The path is refused although --help follows, so the bad value is reported before the help
  // request is answered.
  EXPECT_EQ(out.error().text, "--out: an empty path is refused");
  const auto client_id = parse({"sign-in", "--authorize-endpoint", "https://id.example.org/authorize", "--client-id=",
                                "--manual-browser"});
  ASSERT_TRUE(client_id.has_value()) << client_id.error().text;
  EXPECT_EQ(std::get<SignInOptions>(client_id->command).client_id, "");
  // The flag directly after --client-id= is still a flag; it was not taken as the missing client
  // id.
  EXPECT_TRUE(std::get<SignInOptions>(client_id->command).manual_browser);
}

// An argument "--option=" is itself a value where the option before it takes the next argument
// whole, and it is named as given where no command knows it; values that hold NUL bytes, as a
// list handed to the parser may, come through as they are.
TEST(Cli, AnEmptyInlineOptionTakenWholeKeepsItsText) {
  // Built from a count and a character, because a string made from the literal "\0" ends at its
  // first NUL and would be empty.
  const std::string nul(1, '\0');
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> move_keys, turn_keys;
  };
  // In the second row the first --turn-keys= is the value of --move-keys and the second is the
  // option itself, set to the empty value, so this is not a repeat. The rows with NUL bytes
  // require strings to be carried with their length, as a C string would be cut at the first one.
  const Case cases[] = {
      {{"play", "--move-keys", "--turn-keys="}, "--turn-keys=", std::nullopt},
      {{"play", "--move-keys", "--turn-keys=", "--turn-keys="}, "--turn-keys=", ""},
      {{"play", "--move-keys=", "--turn-keys", nul}, "", nul},
      {{"play", "--move-keys=", "--turn-keys", "a" + nul + nul + "b"}, "", "a" + nul + nul + "b"},
      {{"play", "--move-keys=" + nul, "--turn-keys="}, nul, ""},
      {{"play", "--move-keys", "--turn-keys=", "--turn-keys", nul + nul}, "--turn-keys=", nul + nul},
  };
  // The cases are labelled by index because their arguments may contain NUL bytes, which read
  // badly in a message.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), cases[i].args.begin(), cases[i].args.end());
    const auto cli = parse_cli(list);
    ASSERT_TRUE(cli.has_value()) << "case " << i << ": " << cli.error().text;
    const auto& play = std::get<player::package::Options>(cli->command);
    // The comparison is between optionals, so an option that was left out differs from one that
    // was given an empty value.
    EXPECT_EQ(play.move_keys, cases[i].move_keys) << "case " << i;
    EXPECT_EQ(play.turn_keys, cases[i].turn_keys) << "case " << i;
  }
  const auto unknown = parse({"play", "--client-id=", "--move-keys", "--out="});
  ASSERT_FALSE(unknown.has_value());
  // The --out= at the end is the value of --move-keys, so it is not listed as unexpected even
  // though play has no such option.
  EXPECT_EQ(unknown.error().text, "The following argument was not expected: --client-id=");
  const auto after_mark = parse({"smoke", "--", "--out="});
  ASSERT_FALSE(after_mark.has_value());
  // smoke does have an --out, but after the bare double dash arguments are no longer read as
  // options, so the text counts as a stray word.
  EXPECT_EQ(after_mark.error().text, "The following argument was not expected: --out=");
}

TEST(Cli, PublicJoinedNeedsACredentialSource) {
  // Complete except for the means of signing in, so each row shows the effect of the sign-in
  // options alone.
  const std::vector<std::string> base = {"tessary_gpu", "public-joined", "--standard-root", "s", "--geometry-inputs",
                                         "g", "--rules-root", "r", "--kit", "k"};
  struct Case {
    std::vector<std::string> more;
    std::string refusal;  // empty: accepted
  };
  const std::string required =
      "--operator-credential-file is required unless both --authorize-endpoint and --client-id are given";
  // The rows also fix which rule answers when several could. A client id without an endpoint is
  // told about the endpoint and does not get the general text about the missing source. With both
  // browser options the source is settled, and the missing --shared-households is reported
  // instead.
  const std::vector<Case> cases = {
      {{}, required},
      {{"--shared-households"}, required},
      {{"--operator-credential-file", "t"}, ""},
      {{"--authorize-endpoint", "e", "--client-id", "c", "--shared-households"}, ""},
      {{"--operator-credential-file", ""}, "--operator-credential-file: an empty path is refused"},
      {{"--authorize-endpoint", "e", "--client-id", "c"}, "--authorize-endpoint requires --shared-households"},
      {{"--client-id", "c", "--shared-households"}, "--client-id requires --authorize-endpoint"},
      {{"--operator-credential-file", "t", "--client-id", "c"}, "--operator-credential-file excludes --client-id"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list = base;
    list.insert(list.end(), c.more.begin(), c.more.end());
    const auto cli = parse_cli(list);
    std::string given;
    for (const auto& a : c.more) given += a + " ";
    if (c.refusal.empty()) {
      EXPECT_TRUE(cli.has_value()) << given << cli.error().text;
      continue;
    }
    ASSERT_FALSE(cli.has_value()) << given;
    EXPECT_EQ(cli.error().kind, CliError::Kind::Usage) << given;
    EXPECT_EQ(cli.error().text, c.refusal) << given;
  }
}

TEST(Cli, UnexpectedArgumentsAreNamedInTheOrderGiven) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The text uses the singular for one argument and the plural for more. A known option is taken
  // out together with its value, so a, --out, o, b, c leaves a b c. An unknown option cannot claim
  // a value, so x is listed after --outt. An unknown word is reported as such, and the missing
  // subcommand is mentioned just when nothing is left over.
  const std::vector<Case> cases = {
      {{"smok"}, "The following argument was not expected: smok"},
      {{"--profile", "hd", "smok"}, "The following argument was not expected: smok"},
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"smoke", "--outt", "x"}, "The following arguments were not expected: --outt x"},
      {{"smoke", "a", "--out", "o", "b", "c"}, "The following arguments were not expected: a b c"},
      {{"provenance", "--out", "x"}, "The following arguments were not expected: --out x"},
      {{"--profile", "hd"}, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> list{"tessary_gpu"};
    list.insert(list.end(), c.args.begin(), c.args.end());
    const auto cli = parse_cli(list);
    ASSERT_FALSE(cli.has_value()) << c.text;
    EXPECT_EQ(cli.error().kind, CliError::Kind::Usage);
    EXPECT_EQ(cli.error().text, c.text);
  }
}

// The options of a help text and their descriptions: an option's line starts with "  --"; its
// description follows two blanks on the same line, or fills the next line, indented.
std::map<std::string, std::string> described_options(const std::string& help) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < help.size();) {
    // find returns npos when the last line has no newline, and the minimum turns that into the end
    // of the text. Then at becomes one more than the size and the loop ends.
    const std::size_t end = std::min(help.find('\n', at), help.size());
    lines.push_back(help.substr(at, end - at));
    at = end + 1;
  }
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with("  --")) continue;
    // The name runs from the first dash to the next blank. If the line has no further blank, the
    // count is still larger than the rest of the line and substr takes all of it.
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    // The search starts at the dashes so that the indentation is not taken for the gap. A single
    // blank between an option and its value name does not count.
    const std::size_t gap = line.find("  ", 2);
    const std::size_t text = gap == std::string::npos ? std::string::npos : line.find_first_not_of(' ', gap);
    // A long option leaves no room for its description, which then stands on the next line behind
    // 30 blanks. If neither place has one, the option is stored with an empty text, so that the
    // test below can report it instead of missing it.
    if (text != std::string::npos)
      out[name] = line.substr(text);
    else if (i + 1 < lines.size() && lines[i + 1].starts_with(std::string(30, ' ')))
      out[name] = lines[i + 1].substr(30);
    else
      out[name] = "";
  }
  return out;
}

TEST(Cli, EveryOptionHasAHelpLine) {
  std::map<std::string, std::map<std::string, std::string>> helps;
  for (const std::string command : {"", "sign-in", "play", "joined-diagnostic", "scene", "public-joined", "provenance",
                                    "smoke", "window"}) {
    std::vector<std::string> list{"tessary_gpu"};
    if (!command.empty()) list.push_back(command);
    list.push_back("--help");
    const auto help = parse_cli(list);
    ASSERT_FALSE(help.has_value());
    ASSERT_EQ(help.error().kind, CliError::Kind::Help);
    helps[command] = described_options(help.error().text);
    // --help is expected for each command, so a change in the layout of the help that made the
    // reader find nothing would fail here instead of passing with an empty map.
    EXPECT_TRUE(helps[command].contains("--help")) << command;
    for (const auto& [option, text] : helps[command]) EXPECT_FALSE(text.empty()) << command << " " << option;
  }
  // The counts include flags and --help. For public-joined that is 19 options with a value, 3
  // flags and --help; for scene it is 16 and --help; for play it is 5, 2 flags and --help.
  EXPECT_EQ(helps["public-joined"].size(), 23u);
  EXPECT_EQ(helps["scene"].size(), 17u);
  EXPECT_EQ(helps["play"].size(), 8u);
  // Options that share a meaning share their text, the one their own command first gave them.
  struct Same {
    std::string command, option, text;
  };
  // An option with the same name may still differ between commands: --manual-browser copies a link
  // for play and prints one for sign-in. Looking up an option that has no line yields an empty
  // text, so it shows up as a mismatch.
  for (const Same& s : std::vector<Same>{
           {"play", "--manual-browser", "Copy the sign-in link to a browser on this computer; do not open one automatically"},
           {"play", "--gui-drive-dir", "Fresh process-only local GUI drive directory; disabled when omitted"},
           {"play", "--validation-frames", "Finite renderer qualification only; ordinary player launches remain interactive"},
           {"play", "--move-keys", "Physical letters in forward/left/back/right order; defaults preserve world-plane WASD"},
           {"play", "--turn-keys", "Physical left/right unit-facing letters; separate from arrow camera orbit"},
           {"joined-diagnostic", "--report-dir", "Private local draft directory; defaults to this OS user's application data"},
           {"joined-diagnostic", "--report-key", "Local report action binding; never a gameplay/authority intent"},
           {"public-joined", "--report-open", "Open the empty report form on startup (also useful for finite UI inspection)"},
           {"window", "--report-open", "Open the empty report form on startup (also useful for finite UI inspection)"},
           {"sign-in", "--manual-browser", "Print a sign-in link for a browser on this computer instead of opening one"},
           {"play", "--verify-only", "Check package/content/realm integrity without signing in or opening a window"},
       })
    EXPECT_EQ(helps[s.command][s.option], s.text) << s.command << " " << s.option;
}

TEST(Cli, HelpIsARequestNotAnError) {
  // scene is asked for help without any of its required options, so the request has to be answered
  // before those are checked. The first list names its type because the compiler cannot deduce one
  // from nested braces.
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
  // Fixes the order in which the commands are listed. If sign-in were not listed, find would
  // return npos, the largest value, and the comparison would fail.
  EXPECT_LT(top.error().text.find("\n  sign-in "), top.error().text.find("\n  window "));
}

TEST(Cli, TerminalSafeText) {
  // Printable text passes unchanged, including quotes, backslashes and letters outside ASCII. As a
  // backslash is not doubled, an escaped newline and a typed \n look alike in the result, so it is
  // meant for reading and cannot be turned back.
  EXPECT_EQ(terminal_safe("plain \"quoted\" \\ text é"), "plain \"quoted\" \\ text é");
  // A newline inside an argument would otherwise start a line of its own and could pass for a
  // message of the program.
  EXPECT_EQ(terminal_safe("a\nError: forged"), "a\\nError: forged");
  EXPECT_EQ(terminal_safe("\x1b[31mred\r\t"), "\\u{1b}[31mred\\r\\t");
  // The length is given so that the NUL and the x after it become part of the string.
  EXPECT_EQ(terminal_safe(std::string("nul\0x", 5)), "nul\\u{0}x");
  // The bytes c2 9b are the UTF-8 form of the control character U+009B, so they are escaped as one
  // code point. The literal is split because the c of csi is a hexadecimal digit and would be read
  // as part of the escape.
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
  // Mixes words that can form an accepted line with values at the limits, bare dashes, an empty
  // string, control characters and bytes that are not UTF-8.
  const std::vector<std::string> vocabulary = {
      "smoke", "scene", "window", "play", "sign-in", "provenance", "public-joined", "joined-diagnostic", "--out",
      "--width", "--height", "--profile", "hd", "--asset", "--pack-root", "--sha256", "--target-mm", "1,2,3", "-1",
      "4294967296", "--frames", "--help", "--", "-", "", "=", "--report-key", "f8", "--kit", "x\ny", "\x1b[2J",
      "--diagnostics", "--consent-diagnostics", "--duration-secs", "600", "--window-frames", "--scope", "\xff\xfe"};
  // The start value is fixed, so each run tries the same lines and a failure can be repeated. It
  // must not be zero, because shifts and exclusive-ors would then give zero for ever.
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
    // Gives 0 to 8 arguments, so the line with nothing but the program name is tried as well.
    const std::size_t n = next() % 9;
    for (std::size_t k = 0; k < n; ++k) args.push_back(vocabulary[next() % vocabulary.size()]);
    // An exception that left parse_cli would fail the test here, as nothing in the loop catches
    // it.
    auto cli = sl_client_gpu::parse_cli(args);
    if (cli) ++parsed;
    else EXPECT_FALSE(cli.error().text.empty());
  }
  // Shows that the random lines also reach the accepting path; a parser that refused everything
  // would pass the check inside the loop.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace cli_test
