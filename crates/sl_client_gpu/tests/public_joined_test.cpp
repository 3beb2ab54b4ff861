// The checks of `public-joined` that run before any network or window work (credential source,
// keyboard letters, discovery host, the visual selection, the kit) and the fixed command line
// `play` builds from a package document, read back by the program's own parser.
#include "sl_client_gpu/public_joined.hpp"

#include <tessary/release_dir.hpp>
#include <tessary/release_pins.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sl_client_gpu/player.hpp"
#include "support/public_release.hpp"

namespace public_joined_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;
namespace pj = sl_client_gpu::public_joined;

// Builds the complete expected error, so a comparison with it pins the exact wording of a refusal
// and not merely that something was refused.
Error refused(std::string_view detail) { return Error(ErrorCode::Admission, std::string(detail)); }

// Options whose paths name nothing: a check that reached the files would be refused otherwise.
pj::Options nowhere() {
  // The credential file is filled in as well, so these options pass the credential check as they
  // stand and a test only has to spoil the one thing it is about.
  pj::Options o;
  o.standard_root = "/nonexistent/standard";
  o.geometry_inputs = "/nonexistent/geometry";
  o.rules_root = "/nonexistent/rules";
  o.kit = "/nonexistent/realm.kit";
  o.operator_credential_file = "/nonexistent/operator.token";
  return o;
}

// Pairs the options with a complete visual selection: Standard, a pack root and the pinned
// manifest digest. Tests then change or reset single fields, so the refusal they see belongs to
// that field.
Cli standard_cli(const pj::Options& o) {
  Cli cli{o};
  cli.profile = Profile::Standard;
  cli.pack_root = "/nonexistent/visual";
  cli.sha256 = std::string(tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
  return cli;
}

TEST(PublicJoinedChecks, CredentialSourceCases) {
  struct Case {
    const char* name;
    // Absent and empty are different inputs: {} leaves an option out, while "" gives it with no
    // text. An empty file next to the browser options still counts as a second source and is
    // refused as exclusive.
    std::optional<std::string> file, endpoint, client;
    bool shared = false;
    bool generation = false;
    std::optional<std::string> refusal;  // none: accepted
  };
  const std::string e = "https://id.example.org/authorize";
  // Several rows break more than one rule and so fix which refusal wins. A file with only an
  // endpoint reports exclusivity rather than the missing client id, and the blank client without
  // shared households reports the blank value first.
  const std::vector<Case> cases = {
      {"operator file", "t.token", {}, {}, false, false, {}},
      {"nothing", {}, {}, {}, false, false, "one explicit credential source required"},
      {"file and endpoint", "t", e, {}, true, false, "operator and browser credential sources are exclusive"},
      {"file and client", "t", {}, "c", true, false, "operator and browser credential sources are exclusive"},
      {"all three", "t", e, "c", true, false, "operator and browser credential sources are exclusive"},
      {"empty file and browser", "", e, "c", true, false, "operator and browser credential sources are exclusive"},
      {"endpoint alone", {}, e, {}, true, false, "complete credential source required"},
      {"client alone", {}, {}, "c", true, false, "complete credential source required"},
      {"empty file alone", "", {}, {}, false, false, "complete credential source required"},
      {"blank client", {}, e, "  \t", false, false, "complete browser authorization configuration required"},
      {"blank endpoint", {}, " ", "c", true, false, "complete browser authorization configuration required"},
      {"no shared households", {}, e, "c", false, false, "browser player join requires explicit --shared-households"},
      {"lifecycle generation", {}, e, "c", true, true, "browser player join cannot use local lifecycle options"},
      {"browser", {}, e, "c", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pj::Options o;
    o.operator_credential_file = c.file;
    o.authorize_endpoint = c.endpoint;
    o.client_id = c.client;
    o.shared_households = c.shared;
    if (c.generation) o.local_lifecycle_generation = 3;
    auto source = pj::credential_source(o);
    if (c.refusal) {
      // This has to be an ASSERT: if the source were accepted there would be no error to read on
      // the next line.
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error(), refused(*c.refusal));
    } else {
      ASSERT_TRUE(source) << source.error().debug();
    }
  }
  // What travels with an accepted source: the path, or the endpoint and client id as given and the
  // manual flag.
  pj::Options o;
  o.operator_credential_file = "dir/t.token";
  // std::get throws when the variant holds the other alternative, so this also checks which kind
  // of source was chosen.
  EXPECT_EQ(std::get<pj::OperatorSource>(*pj::credential_source(o)).path, "dir/t.token");
  // Clears the operator file; left in place, it would make the browser options below a refused
  // combination.
  o = {};
  // Surrounding spaces and a leading dash are neither trimmed nor refused. Only a value made
  // entirely of blanks counts as missing, as the table above shows.
  o.authorize_endpoint = " https://id.example.org/a ";
  o.client_id = "-c ";
  o.shared_households = true;
  const auto browser = std::get<pj::BrowserSource>(*pj::credential_source(o));
  EXPECT_EQ(browser.endpoint, " https://id.example.org/a ");
  EXPECT_EQ(browser.client_id, "-c ");
  EXPECT_FALSE(browser.manual);
  o.manual_browser = true;
  EXPECT_TRUE(std::get<pj::BrowserSource>(*pj::credential_source(o)).manual);
}

TEST(PublicJoinedChecks, DiscoveryAndKeyboard) {
  pj::Options o = nowhere();
  // Without a host the result is a success that holds nothing, which differs from a refusal;
  // value() would throw on the latter.
  EXPECT_EQ(pj::discovery(o).value(), std::nullopt);
  o.discovery_host = "edge.example.org";
  auto host = pj::discovery(o);
  ASSERT_TRUE(host) << host.error().debug();
  EXPECT_TRUE(host->has_value());
  // Only the root counts against discovery; a deadline or generation without it is the
  // all-or-none rule's to refuse.
  o.local_lifecycle_deadline_ticks = 5;
  o.local_lifecycle_generation = 1;
  EXPECT_TRUE(pj::discovery(o));
  // Adding the root alone turns the options accepted just above into a refusal.
  o.local_lifecycle_root = "/tmp";
  EXPECT_EQ(pj::discovery(o).error(), refused("edge discovery cannot use local lifecycle options"));
  // Starting over drops the lifecycle root, so the refusals below can only come from the spelling
  // of the host.
  o = nowhere();
  // An empty string is a host that was given and is malformed, so it is refused, unlike the absent
  // host accepted at the start of this test.
  for (const char* bad : {"", "bad host!", "-edge", "edge..example"}) {
    o.discovery_host = bad;
    EXPECT_EQ(pj::discovery(o).error(), refused("active-edge discovery configuration refused")) << bad;
  }
  // The keyboard parser's own words.
  o = nowhere();
  // The defaults are equal to parsing "wasd" for moving and "qe" for turning.
  EXPECT_EQ(pj::keyboard(o).value(), *joined::KeyboardBindings::parse("wasd", "qe"));
  // Five letters, of which e is also a turn key. The expected message is taken from a direct call
  // to the parser, so the test holds whichever of the two it complains about.
  o.move_keys = "abcde";
  const auto parsed = joined::KeyboardBindings::parse("abcde", "qe");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(pj::keyboard(o).error(), refused(parsed.error()));
}

// Every refusal of `prepare` comes before any file is opened, in the order the checks run.
TEST(PublicJoinedChecks, PrepareRefusesInOrderBeforeReadingAnyFile) {
  {  // The credential source first, even with every later check failing too.
    pj::Options o = nowhere();
    // The credential file from nowhere() would satisfy the first check, so it has to be removed
    // for that check to fail.
    o.operator_credential_file.reset();
    o.move_keys = "abcde";
    Cli cli{o};
    EXPECT_EQ(pj::prepare(o, cli).error(), refused("one explicit credential source required"));
  }
  {  // Then the keyboard, before the discovery host.
    pj::Options o = nowhere();
    o.move_keys = "abcde";
    // The empty host would be refused too. Getting exactly the keyboard's own error below shows
    // that the keyboard is looked at first.
    o.discovery_host = "";
    Cli cli{o};
    EXPECT_EQ(pj::prepare(o, cli).error().code, ErrorCode::Admission);
    EXPECT_EQ(pj::prepare(o, cli).error(), pj::keyboard(o).error());
  }
  {
    pj::Options o = nowhere();
    o.discovery_host = "edge.example.org";
    o.local_lifecycle_root = "/tmp";
    // The visual selection is complete in this block, which leaves the discovery conflict as the
    // reason for the refusal.
    Cli cli = standard_cli(o);
    EXPECT_EQ(pj::prepare(o, cli).error(), refused("edge discovery cannot use local lifecycle options"));
  }
  const std::string selection = "public-joined requires Standard and its fixed visual selection";
  for (const Profile profile : {Profile::Compact, Profile::Hd}) {
    pj::Options o = nowhere();
    Cli cli = standard_cli(o);
    cli.profile = profile;
    EXPECT_EQ(pj::prepare(o, cli).error(), refused(selection));
  }
  {
    pj::Options o = nowhere();
    Cli cli = standard_cli(o);
    // Naming an asset is refused with the same text as a wrong profile, even though the profile,
    // pack root and digest are all in order.
    cli.asset = "fixture.glider2";
    EXPECT_EQ(pj::prepare(o, cli).error(), refused(selection));
  }
  {  // The pack root before the digest.
    pj::Options o = nowhere();
    Cli cli = standard_cli(o);
    // Both are missing, but only the pack root is reported. Once it is supplied below, the same
    // call goes on to complain about the digest.
    cli.pack_root.reset();
    cli.sha256.reset();
    EXPECT_EQ(pj::prepare(o, cli).error(), refused("explicit visual --pack-root required"));
    cli.pack_root = "/nonexistent/visual";
    EXPECT_EQ(pj::prepare(o, cli).error(), refused("explicit visual --sha256 required"));
  }
}

// Uses a real release layout on disk, because an accepted prepare has to get past the file checks
// that the previous test never reached. The kit rule and the source verification are then tried
// against it.
TEST(PublicJoinedChecks, KitCheckFollowsTheDiscoveryHost) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal. Each run gets a directory of its own.
  char pattern[] = "/tmp/tessary-public-checks-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const auto layout = test_support::lay_out_public_release(tessary::release_pins::RELEASE_DIR, root);
  pj::Options o = nowhere();
  o.standard_root = layout.standard.string();
  o.geometry_inputs = layout.geometry.string();
  o.rules_root = layout.rules.string();
  Cli cli = standard_cli(o);
  cli.pack_root = layout.visual.string();
  // The kit and the operator credential still point at paths that do not exist, so this success
  // also shows that prepare needs neither file.
  auto prepared = pj::prepare(o, cli);
  ASSERT_TRUE(prepared) << prepared.error().debug();
  // Both kits come from the same release text and differ only in their endpoint, so a different
  // verdict can only be due to the address.
  const auto kit_at = [](std::string_view endpoint) {
    return *sl_transport::ServerKit::parse(test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, endpoint));
  };
  const auto local = kit_at("127.0.0.1:40000");
  const auto remote = kit_at("192.0.2.1:40000");
  // Without a discovery host only the loopback kit is accepted. Setting the host below makes the
  // remote one acceptable with the same prepared value.
  EXPECT_TRUE(pj::check_kit(o, *prepared, local));
  EXPECT_FALSE(pj::check_kit(o, *prepared, remote));
  o.discovery_host = "edge.example.org";
  EXPECT_TRUE(pj::check_kit(o, *prepared, remote));
  // check_kit applies the discovery rule to the options it is handed, so a conflict introduced
  // after prepare is still refused.
  o.local_lifecycle_root = "/tmp";
  EXPECT_EQ(pj::check_kit(o, *prepared, remote).error(), refused("edge discovery cannot use local lifecycle options"));

  // verify_sources: a kit file that does not load is refused whatever the loader's reason.
  o = nowhere();
  o.standard_root = layout.standard.string();
  o.geometry_inputs = layout.geometry.string();
  o.rules_root = layout.rules.string();
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before verify_sources opens it.
  std::ofstream(root / "bad.kit") << "schema_version 3\n";
  for (const fs::path& kit : {root / "bad.kit", root / "absent.kit"}) {
    o.kit = kit.string();
    EXPECT_EQ(pj::verify_sources(o, cli).error(), refused("packaged realm description refused")) << kit;
  }
  // A well-formed kit with otherwise unchanged options passes, which shows that the two refusals
  // above were caused by the kit.
  std::ofstream(root / "realm.kit") << test_support::public_kit_text(tessary::release_pins::RELEASE_DIR, "127.0.0.1:1");
  o.kit = (root / "realm.kit").string();
  EXPECT_TRUE(pj::verify_sources(o, cli));
  fs::remove_all(root);
}

// Builds a package document directly in memory. The schema follows the discovery host: with one it
// is the /2 form, without one the /1 form.
player::package::Manifest document(std::string client_id, std::optional<std::string> discovery = std::nullopt) {
  player::package::Manifest m;
  m.schema = discovery ? "tessary.player-package/2" : "tessary.player-package/1";
  m.authorize_endpoint = "https://id.example.org/authorize";
  m.client_id = std::move(client_id);
  m.visual_sha256 = std::string(tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
  m.discovery_host = std::move(discovery);
  return m;
}

TEST(PlayArguments, TheFixedCommandLineInItsOrder) {
  // The space in the directory checks that each path stays a single argument; nothing may split or
  // quote it.
  const std::string d = "/opt/Tessary 1";
  const std::string sha(tessary::release_pins::VISUAL_PACK_MANIFEST_SHA256);
  // The list starts with the program name, as argv does. It carries --shared-households because a
  // browser join is refused without it, and it has no operator credential file because that would
  // exclude the browser source.
  const std::vector<std::string> fixed = {"Tessary",        "public-joined",    "--shared-households",
                                          "--profile",      "standard",         "--standard-root",
                                          d + "/standard",  "--geometry-inputs", d + "/geometry",
                                          "--rules-root",   d + "/rules",       "--kit",
                                          d + "/realm.kit", "--pack-root",      d + "/visual",
                                          "--sha256",       sha,                "--authorize-endpoint",
                                          "https://id.example.org/authorize",   "--client-id",
                                          "tessary-desktop"};
  EXPECT_EQ(player::public_joined_arguments({}, d, document("tessary-desktop")), fixed);

  player::package::Options o;
  o.manual_browser = true;
  o.gui_drive_dir = "drive";
  o.report_dir = "reports";
  o.validation_frames = 5;
  o.move_keys = "zqsd";
  o.turn_keys = "ae";
  // Optional arguments follow the unchanged fixed part in one set order, and an option that is not
  // set adds nothing, as the comparison with empty options above shows.
  std::vector<std::string> all = fixed;
  all.insert(all.end(), {"--discovery-host", "edge.example.org", "--manual-browser", "--gui-drive-dir", "drive",
                         "--report-dir", "reports", "--validation-frames", "5", "--move-keys", "zqsd", "--turn-keys",
                         "ae"});
  const auto args = player::public_joined_arguments(o, d, document("tessary-desktop", "edge.example.org"));
  EXPECT_EQ(args, all);
  // Reading the list back guards against the builder and the parser drifting apart: "5" has to
  // return as the number 5 and "standard" as the profile.
  auto cli = parse_cli(args);
  ASSERT_TRUE(cli) << cli.error().text;
  const auto& parsed = std::get<pj::Options>(cli->command);
  EXPECT_EQ(parsed.discovery_host, std::optional<std::string>("edge.example.org"));
  EXPECT_EQ(parsed.validation_frames, std::optional<std::uint64_t>(5));
  EXPECT_EQ(cli->profile, Profile::Standard);
  EXPECT_EQ(cli->pack_root, std::optional<std::string>(d + "/visual"));
}

// A package's client id is a value whatever it looks like: it never becomes an option of the
// command line `play` builds.
TEST(PlayArguments, AClientIdThatLooksLikeAnOptionStaysAValue) {
  for (const std::string client : {"--manual-browser", "--manual-browser=true", "--report-open=", "--help",
                                    "-h", "--report-dir", "-tessary desktop"}) {
    SCOPED_TRACE(client);
    auto cli = parse_cli(player::public_joined_arguments({}, "/opt/Tessary", document(client)));
    ASSERT_TRUE(cli) << cli.error().text;
    const auto& parsed = std::get<pj::Options>(cli->command);
    EXPECT_EQ(parsed.client_id, std::optional<std::string>(client));
    // Some of the ids spell the manual browser and report options, so these two fields would be
    // the ones to change if an id were read as an option. The endpoint, passed just before the id,
    // must also survive intact.
    EXPECT_FALSE(parsed.manual_browser);
    EXPECT_FALSE(parsed.report_dir.has_value());
    EXPECT_EQ(parsed.authorize_endpoint, std::optional<std::string>("https://id.example.org/authorize"));
  }
}

}  // namespace
}  // namespace public_joined_test
