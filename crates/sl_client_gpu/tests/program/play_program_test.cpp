// `play --verify-only` over a player package generated from the content release this build ships
// (tools/player_package): the program copied in without its debug information, under its packaged
// name beside player.json.
#include <tessary/release_dir.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "player_package/package.hpp"
#include "program/program_support.hpp"
#include "support/public_release.hpp"
#include "sl_client_gpu/player.hpp"
#include "sl_client_gpu/player/package.hpp"
#include "sl_client_gpu/public_joined.hpp"
#include "test_paths.hpp"

namespace play_program_test {
namespace {

namespace fs = std::filesystem;
using namespace sl_client_gpu;

struct Package {
  program_test::TempDir dir;
  fs::path root = dir.path() / "Tessary-test";
  fs::path executable = root / std::string(player::package::EXECUTABLE_NAME);
  player_package::PackageOptions options{.release_dir = std::string(tessary::release_pins::RELEASE_DIR),
                                         .output = root.string(),
                                         .executable = test_paths::GPU_PROGRAM,
                                         .endpoint = "127.0.0.1:40000",
                                         .server_key = std::string(test_support::TEST_SERVER_KEY),
                                         .authorize_endpoint = "https://id.example.org/authorize",
                                         .client_id = "tessary-desktop",
                                         .discovery_host = std::nullopt,
                                         .release = "test-1"};

  // The generated package for a local realm running the shared-household world: written once per
  // test process (hashing the program is slow under the sanitizers) and copied for each package.
  Package() {
    static const Package written{Write{}};
    std::error_code ec;
    fs::copy(written.root, root, fs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  struct Write {};
  explicit Package(Write) {
    auto made = player_package::write_package(options);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  }

  void write_document() {
    auto document = player_package::package_document(root.string(), options);
    ASSERT_TRUE(document.has_value());
    std::ofstream(root / "player.json", std::ios::trunc) << *document;
  }

  program_test::Run play(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"play", "--verify-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    return program_test::run_program(executable.string(), args);
  }
};

const std::string REFUSED =
    "Error: Custom { kind: Other, error: \"Tessary package incomplete, changed or unsupported; extract a complete "
    "version into a new folder\" }\n";

TEST(PlayProgram, VerifiesTheAssembledPackage) {
  Package p;
  const auto r = p.play();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Tessary package files verified.\n");
  EXPECT_EQ(r.err, "");
  // The package carries the program without its debug sections (their names go with them). A
  // build without debug information has none to leave out: the package's copy is checked the same.
  const std::string built = program_test::read_text(test_paths::GPU_PROGRAM);
  const std::string packaged = program_test::read_text(p.executable);
  if (built.find(".debug_line") == std::string::npos)
    std::cout << "[   NOTE   ] this build's program has no debug information; the package's copy is checked for none\n";
  EXPECT_EQ(packaged.find(".debug_line"), std::string::npos);
  EXPECT_EQ(packaged.find(".debug_info"), std::string::npos);
}

// The verified line written where it cannot be (a full device) is a failure with the system's
// text, not a verified package; with standard output closed the line goes nowhere and the
// verification stands.
TEST(PlayProgram, TheVerifiedLineLostIsAFailure) {
  Package p;
  struct Case {
    program_test::Stream out;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {program_test::Stream::file("/dev/full"), 1, "Error: No space left on device (os error 28)\n"},
      {program_test::Stream::closed(), 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out.path.empty() ? "closed" : c.out.path);
    program_test::Child child({"play", "--verify-only"}, program_test::environment_with({}),
                              program_test::Spawn{p.executable.string(), {}, c.out, program_test::Stream::read()});
    const auto status = child.wait(std::chrono::seconds(180));
    ASSERT_TRUE(status) << "still running; stderr:\n" << child.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "wait status " << *status;
    EXPECT_EQ(child.err(), c.err);
  }
}

// The content check of `play` admits the bytes the package check read: with the files spoilt on
// disk after the package check, it passes on the kept bytes and fails on the disk's.
TEST(PlayProgram, TheContentCheckAdmitsTheBytesThePackageCheckKept) {
  Package p;
  const std::string root = fs::canonical(p.root).string();
  auto kept = std::make_shared<sl_content::VerifiedFiles>();
  auto manifest = player::package::verify_package(root, kept.get());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().debug();
  const std::vector<std::string> args = player::public_joined_arguments({}, root, *manifest);
  auto cli = parse_cli(args);
  ASSERT_TRUE(cli.has_value()) << cli.error().text;
  const auto* joined = std::get_if<public_joined::Options>(&cli->command);
  ASSERT_NE(joined, nullptr);
  fs::path mesh;
  for (const auto& entry : fs::directory_iterator(p.root / "visual/meshes")) mesh = entry.path();
  for (const fs::path& spoilt : {p.root / "standard/world_layout.json", p.root / "standard/pack.json", mesh,
                                 p.root / "visual/scene.json", p.root / "geometry/town.json"})
    std::ofstream(spoilt, std::ios::trunc) << "x";
  EXPECT_FALSE(public_joined::verify_sources(*joined, *cli).has_value());
  auto checked = public_joined::verify_sources(*joined, *cli, kept);
  EXPECT_TRUE(checked.has_value()) << checked.error().debug();
}

TEST(PlayProgram, ChangedOrExtraFilesAndOtherNamesAreRefused) {
  {
    Package p;
    std::ofstream(p.root / "rules/world.json", std::ios::app) << " ";
    const auto r = p.play();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, REFUSED);
    EXPECT_EQ(r.out, "");
  }
  {
    Package p;
    std::ofstream(p.root / "geometry/notes.txt") << "extra";
    EXPECT_EQ(p.play().err, REFUSED);
  }
  {  // The executable under another name refuses before player.json is read.
    Package p;
    fs::rename(p.executable, p.root / "tessary");
    fs::remove(p.root / "player.json");
    const auto r = program_test::run_program((p.root / "tessary").string(), {"play", "--verify-only"});
    EXPECT_EQ(r.err, REFUSED);
  }
  {  // A kit that does not match the packaged content: refused before any credential.
    Package p;
    std::string kit = program_test::read_text(p.root / "realm.kit");
    kit.replace(kit.find("127.0.0.1:40000"), 15, "192.0.2.1:40000");
    std::ofstream(p.root / "realm.kit", std::ios::trunc) << kit;
    p.write_document();
    const auto r = p.play();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Error { code: Admission, detail: \"public kit endpoint/gameplay/catalog differs before "
                     "credential read\" }\n");
  }
  {  // Invalid keys pass play's own parser and are refused by the public-joined checks.
    Package p;
    const auto r = p.play({"--move-keys", "abcde"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("keyboard binding"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace play_program_test
