// The joined-diagnostic start: observation reservation, kit, loopback test, the operator token
// file (refusals withheld, no token digit anywhere) and the connect against the loopback peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sl_client_gpu/joined_diagnostic.hpp"
#include "sl_platform/text.hpp"
#include "support/joined/joined_fixtures.hpp"
#include "support/peer.hpp"

namespace joined_diagnostic_test {
namespace {

using namespace sl_client_gpu;
using namespace sl_client_gpu::joined_diagnostic;
namespace fsys = std::filesystem;
using sl_transport::test::LoopbackPeer;

// Runs start on option files written to disk, against a loopback peer, and checks what a refusal
// says and leaves behind. Files gives a test its own temporary directory, and kit_text and
// token_hex turn the peer's identity, world and credential into the text that start reads. The
// refusals show the loopback check coming after the kit is loaded and before the token file is
// read, with the connect last. The observation file is reserved before the connect, so a failed
// connect leaves it in place.
struct Files {
  fsys::path dir;
  // mkdtemp overwrites the X characters with the name it picked, so the template has to be a
  // writable array rather than a string literal.
  Files() {
    char tmpl[] = "/tmp/joined-start-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Files() { fsys::remove_all(dir); }
  // The unnamed stream closes at the end of its statement, so the text is written out before the
  // path is returned. Writing the same name again replaces the old contents, which the token cases
  // rely on.
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

std::string hex_of(std::span<const std::uint8_t> bytes) { return sl_platform::text::hex(bytes); }

// The endpoint is passed apart from the peer, so a test can name an address where the peer does
// not listen while the key and world values still match it.
std::string kit_text(const LoopbackPeer& peer, const std::string& endpoint) {
  const auto world = peer.world();
  const auto instance = world.instance();
  const auto gameplay = world.gameplay();
  return "schema_version 3\nendpoint " + endpoint + "\nserver_key " + hex_of(peer.identity()) +
         "\nworld_instance " + hex_of(instance) + "\ngameplay_sha256 " + hex_of(gameplay) +
         "\ncatalog 7 00000000000000ff\ntick_period_ns 50000000\nticks_per_emit 2\ndef 1\ndef 2\ndef 3\n";
}

std::string token_hex(const LoopbackPeer& peer) {
  // The local keeps the credential alive while view() reads the token inside it. std::get throws
  // if the peer's credential is of another kind.
  const auto credential = peer.credential();
  return hex_of(std::get<sl_transport::Credential::OperatorProvisioned>(credential.value).token.view());
}

// The log callback holds a reference to lines, so the vector must outlive the environment and
// whatever keeps a copy of it.
joined::SessionEnvironment quiet(std::vector<std::string>& lines) {
  return {[&lines](std::string_view line) { lines.emplace_back(line); }, [] { return joined::Clock::now(); }};
}

TEST(JoinedDiagnosticStart, ConnectsToTheLoopbackPeerAndReservesTheObservation) {
  LoopbackPeer peer;
  Files files;
  StartOptions options{files.write("realm.kit", kit_text(peer, peer.endpoint().to_string())),
                       files.write("operator.token", "schema_version 1\ntoken " + token_hex(peer) + "\n"), 60,
                       files.path("observation.json")};
  std::vector<std::string> lines;
  auto started = start(options, quiet(lines));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->observation.has_value());
  EXPECT_TRUE(fsys::exists(files.path("observation.json")));
  EXPECT_EQ(started->host.session().status().debug(), "AwaitingState");
  // The duration of 60 in the options becomes the time between the first service and the finish.
  EXPECT_EQ(started->host.finish() - started->host.next_service(), std::chrono::seconds(60));
  EXPECT_TRUE(peer.stats().credential_matched);
}

TEST(JoinedDiagnosticStart, MistypedTokenFilesAreWithheldAndNoTokenDigitIsShown) {
  LoopbackPeer peer;
  Files files;
  const auto kit = files.write("realm.kit", kit_text(peer, peer.endpoint().to_string()));
  const std::string digits = token_hex(peer);
  // The variants keep all or nearly all of the real digits, so an echo of the file's contents in a
  // message would be found. The oversized file opens with a well-formed text, and the filler after
  // it is what spoils it.
  const std::pair<const char*, std::string> cases[] = {
      {"bare token", "schema_version 1\n" + digits + "\n"},
      {"token=...", "schema_version 1\ntoken=" + digits + "\n"},
      {"short token", "schema_version 1\ntoken " + digits.substr(1) + "\n"},
      {"no schema", "token " + digits + "\n"},
      {"binary", std::string("\xff\xfe", 2) + digits},
      {"oversized", "schema_version 1\ntoken " + digits + "\n" + std::string(5000, '#')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> lines;
    const auto token_file = files.write("operator.token", text);
    auto started = start({kit, token_file, 60, std::nullopt}, quiet(lines));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().diagnostic(), "\"operator credential file refused (contents withheld)\"");
    // No 8-digit run of the token appears in any output.
    for (std::size_t i = 0; i + 8 <= digits.size(); ++i) {
      // The window moves on by one digit at a time, so a leaked run of eight or more digits is
      // caught wherever it starts.
      const auto piece = digits.substr(i, 8);
      EXPECT_EQ(started.error().diagnostic().find(piece), std::string::npos);
      for (const auto& line : lines) EXPECT_EQ(line.find(piece), std::string::npos);
    }
    // The peer lives through the whole loop and its count stays at 0, so the refusals come before
    // a credential is sent.
    EXPECT_EQ(peer.stats().authenticates, 0u);
  }
  std::vector<std::string> lines;
  auto missing = start({kit, files.path("absent.token"), 60, std::nullopt}, quiet(lines));
  EXPECT_EQ(missing.error().text(), CREDENTIAL_WITHHELD);
}

TEST(JoinedDiagnosticStart, RefusalsInStepOrder) {
  LoopbackPeer peer;
  Files files;
  const auto kit = files.write("realm.kit", kit_text(peer, peer.endpoint().to_string()));
  const auto token = files.write("operator.token", "schema_version 1\ntoken " + token_hex(peer) + "\n");
  const auto elsewhere = files.write("elsewhere.kit", kit_text(peer, "10.0.0.1:4000"));
  const auto second_loopback = files.write("second.kit", kit_text(peer, "127.0.0.2:1"));
  const auto existing = files.write("existing.json", "keep");
  struct Case {
    const char* name;
    StartOptions options;
    std::string text;
  };
  // A duration of 59 is one off the accepted 60 and is refused under the same rule as a bad path.
  // That no file was created for it is checked after the loop.
  const Case cases[] = {
      {"relative observation", {kit, token, 60, "observation.json"}, std::string(OBSERVATION_RULE)},
      {"parent component", {kit, token, 60, files.path("x/../observation.json")}, std::string(OBSERVATION_RULE)},
      {"other duration", {kit, token, 59, files.path("observation-59.json")}, std::string(OBSERVATION_RULE)},
      {"existing observation", {kit, token, 60, existing}, std::string(OBSERVATION_REFUSED)},
      {"kit refused", {files.path("absent.kit"), token, 60, std::nullopt}, "public server kit refused: kit file unreadable"},
      // A non-loopback kit is refused after it loaded, and the token file is never read.
      {"not loopback", {elsewhere, files.path("absent.token"), 60, std::nullopt}, std::string(NOT_LOOPBACK)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto started = start(c.options, quiet(lines));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with(c.text)) << started.error().text();
  }
  std::ifstream kept_existing(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_existing), {}), "keep");
  EXPECT_FALSE(fsys::exists(files.path("observation-59.json")));

  // 127.0.0.2 passes the loopback step; nothing listens there, so the connect refuses and the
  // reserved observation file stays, empty.
  std::vector<std::string> lines;
  auto unreachable = start({second_loopback, token, 60, files.path("kept.json")}, quiet(lines));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().diagnostic().starts_with("SessionError { kind: Connect, detail: "))
      << unreachable.error().diagnostic();
  EXPECT_TRUE(fsys::exists(files.path("kept.json")));
  EXPECT_EQ(fsys::file_size(files.path("kept.json")), 0u);
  // A plain text error is printed in quotes, and the quotes inside it are escaped with a
  // backslash.
  EXPECT_EQ(StartError{std::string("a \"b\"")}.diagnostic(), "\"a \\\"b\\\"\"");
}

}  // namespace
}  // namespace joined_diagnostic_test
