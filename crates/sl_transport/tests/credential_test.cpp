// The token reader's refusals must never hold token text. These tests never print a refusal:
// they compare kinds, line numbers and fixed phrases with EXPECT_TRUE, whose failure shows
// nothing of the values compared.
#include "sl_transport/credential.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/test_bytes.hpp"

namespace sl_transport {
namespace credential_test {
namespace {

using namespace sl_transport::test;
using Kind = KitError::Kind;

// Sixty-four hex characters, the same 32 twice. The letters a to f are there so that upper() gives
// a different spelling of the same token.
const std::string DIGITS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The cast to unsigned char comes first because std::toupper is undefined for a negative value,
// which a plain char above 0x7f can be.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What a refusal must be, without ever formatting the refusal itself.
struct Expect {
  Kind kind;
  // The line number for Line and UnknownKeyword, with 0 for a refusal of the file as a whole. For
  // UnsupportedSchema it is the version that was read.
  std::uint64_t number = 0;
  // Compared for Kind::Line alone, so a table row of another kind may leave it empty.
  std::string_view phrase = {};
  std::string_view keyword = {};
};

// Gives back a bare bool, so a failed EXPECT_TRUE has no field to print. The kind and number are
// compared for every refusal, which means a row that states no number demands 0.
bool matches(const KitError& e, const Expect& x) {
  if (e.kind != x.kind || e.number != x.number) return false;
  if (x.kind == Kind::Line && e.phrase != x.phrase) return false;
  // The expected values for a withheld keyword are fixed here and not taken from the row: text
  // must be empty and phrase must be the constant, whatever the caller asked for.
  if (x.kind == Kind::UnknownKeyword && (!e.text.empty() || e.phrase != TOKEN_KEYWORD_WITHHELD)) return false;
  return true;
}

TEST(TokenFile, ReadsTheTokenInEitherCase) {
  TempDir dir;
  const auto expected = hex(DIGITS);
  for (const auto& digits : {DIGITS, upper(DIGITS)}) {
    const auto path = dir.write("operator.token", "schema_version 1\ntoken " + digits + "\n");
    const auto token = read_token_file_bounded(path);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), token->view().begin()));
  }
  // Repeated schema lines, extra fields, comments, CRLF, and the last token counting.
  const std::string other(64, '7');
  // The two tokens differ, DIGITS first and 64 sevens second, so a reader that kept the first one
  // fails the comparison below. The version may be written +1, and words after a value are passed
  // over.
  const auto path = dir.write("two.token",
                              "# operator token\r\nschema_version 1 extra\r\nschema_version +1\r\ntoken " + DIGITS +
                                  " ignored # note\r\ntoken " + other + "\r\n");
  const auto token = read_token_file_bounded(path);
  ASSERT_TRUE(token.has_value());
  const auto sevens = hex(other);
  EXPECT_TRUE(std::equal(sevens.begin(), sevens.end(), token->view().begin()));
}

TEST(TokenFile, RefusalTable) {
  TempDir dir;
  // The rows hold views into this string, so it must stay alive until the loop over the cases has
  // ended.
  const std::string size_rule = "token file must be regular and at most 4096 bytes";
  struct Case {
    const char* name;
    std::string text;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"token before schema", "token " + DIGITS + "\nschema_version 1\n", {Kind::MissingSchemaVersion}},
      {"empty", "", {Kind::MissingSchemaVersion}},
      {"comments only", "# a\n\n  # b\n", {Kind::MissingSchemaVersion}},
      {"schema 2", "schema_version 2\n", {Kind::UnsupportedSchema, 2}},
      {"schema over u32", "schema_version 4294967296\n", {Kind::UnsupportedSchema, 4294967295u}},
      {"schema abc", "schema_version abc\n", {Kind::Line, 1, "schema_version needs one integer"}},
      {"schema without value", "schema_version\n", {Kind::Line, 1, "schema_version needs one integer"}},
      {"63 digits", "schema_version 1\ntoken " + DIGITS.substr(1) + "\n",
       {Kind::Line, 2, "the token SHA-256 is 64 hex characters"}},
      {"65 digits", "schema_version 1\ntoken " + DIGITS + "0\n", {Kind::Line, 2, "the token SHA-256 is 64 hex characters"}},
      {"a g among them", "schema_version 1\ntoken g" + DIGITS.substr(1) + "\n",
       {Kind::Line, 2, "the token SHA-256 is 64 hex characters"}},
      {"token without value", "schema_version 1\n\ntoken\n", {Kind::Line, 3, "token needs 64 hex characters"}},
      {"no token", "schema_version 1\n", {Kind::Line, 0, "the token file carries no `token` directive"}},
      {"unknown keyword", "schema_version 1\nTokn " + DIGITS + "\n", {Kind::UnknownKeyword, 2}},
      {"not UTF-8", "schema_version 1\n# \xc3\x28\n", {Kind::Line, 0, "token file is not UTF-8"}},
      {"4097 bytes", std::string(4097, '#'), {Kind::Line, 0, size_rule}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = read_token_file_bounded(dir.write("case.token", c.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(matches(r.error(), c.expect));
  }
  // Exactly 4096 bytes is within the bound.
  std::string padded = "schema_version 1\ntoken " + DIGITS + "\n#";
  // The text before padding is 89 bytes, ending in "#", so the 4007 added bytes all belong to one
  // comment and change nothing but the size. With the 4097 byte row above, this pins the bound
  // from both sides.
  padded.resize(4096, '#');
  EXPECT_TRUE(read_token_file_bounded(dir.write("padded.token", padded)).has_value());
}

TEST(TokenFile, AMistypedLineNeverCarriesTheTokenIntoTheRefusal) {
  // The token written without its keyword, or glued to a mistyped one: the refusal names the
  // line and withholds the keyword, whichever way the reader is called.
  TempDir dir;
  // None of these lines contains a space, so the reader takes the whole line, token digits
  // included, for the keyword. The last one is a token cut off after 20 digits.
  const std::string lines[] = {DIGITS, upper(DIGITS), "token=" + DIGITS, "tokne" + DIGITS, DIGITS.substr(0, 20)};
  for (const auto& line : lines) {
    const std::string text = "schema_version 1\n" + line + "\n";
    const auto from_file = read_token_file_bounded(dir.write("typo.token", text));
    const auto from_text = parse_token_file(text);
    // Both entry points must refuse alike, so a change to one that lets the keyword through is
    // caught even if the other still withholds it.
    for (const auto* r : {&from_file, &from_text}) {
      ASSERT_FALSE(r->has_value());
      EXPECT_TRUE(matches(r->error(), {Kind::UnknownKeyword, 2}));
      const std::string shown = r->error().display();
      EXPECT_TRUE(shown == "line 2: unknown keyword (withheld)");
      // The search covers the formatted message and the raw fields behind it, since a caller could
      // log either. The prefix is 16 characters because the shortest line holds only 20 digits;
      // searching for the full 64 would miss a leak of that one.
      for (const std::string& field : {shown, r->error().text, std::string(r->error().phrase)}) {
        EXPECT_TRUE(field.find(DIGITS.substr(0, 16)) == std::string::npos);
        EXPECT_TRUE(field.find(upper(DIGITS).substr(0, 16)) == std::string::npos);
      }
    }
  }
}

TEST(TokenFile, PathRefusals) {
  TempDir dir;
  const auto missing = read_token_file_bounded(dir.path() / "missing.token");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().kind == Kind::Unreadable);
  // The system's text only, without the path.
  EXPECT_TRUE(missing.error().text == "No such file or directory (os error 2)");

  const auto directory = read_token_file_bounded(dir.path());
  ASSERT_FALSE(directory.has_value());
  // The same phrase serves for a wrong file type and for a file that is too long, so a change of
  // wording has to be made in the refusal table as well.
  EXPECT_TRUE(matches(directory.error(), {Kind::Line, 0, "token file must be regular and at most 4096 bytes"}));

  // A symbolic link to a good file is followed.
  const auto target = dir.write("real.token", "schema_version 1\ntoken " + DIGITS + "\n");
  const auto link = dir.path() / "link.token";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(read_token_file_bounded(link).has_value());

  // A FIFO is not a regular file, and reading it never blocks.
  const auto fifo = dir.path() / "fifo.token";
  // Nothing opens this FIFO for writing, so a reader that used a plain blocking open would hang
  // the test here and not merely fail it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto f = read_token_file_bounded(fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(matches(f.error(), {Kind::Line, 0, "token file must be regular and at most 4096 bytes"}));
}

TEST(Credential, KindsAndConstantTimeEquality) {
  namespace crypto = sl_platform::crypto;
  // One secret is shared by the operator and token credentials, so the kind is the only thing that
  // tells them apart in the comparisons below.
  const auto a = crypto::SecretBytes<32>::random();
  Credential op{Credential::OperatorProvisioned{a}};
  Credential token{Credential::Token{a}};
  Credential opaque{Credential::Opaque{crypto::SecretBuffer(std::string_view("x"))}};
  Credential browser{Credential::BrowserAuthorization{crypto::SecretBuffer(std::string_view("c")),
                                                      crypto::SecretBuffer(std::string_view("v")),
                                                      crypto::SecretBuffer(std::string_view("r"))}};
  // These numbers are pinned one by one; reordering or inserting a credential kind must not shift
  // them.
  EXPECT_EQ(op.wire_kind(), 1);
  EXPECT_EQ(opaque.wire_kind(), 2);
  EXPECT_EQ(token.wire_kind(), 3);
  EXPECT_EQ(browser.wire_kind(), 4);
  // Credentials are compared inside EXPECT_TRUE and EXPECT_FALSE, not EXPECT_EQ, so that a failure
  // has no operands to print.
  EXPECT_TRUE(op == Credential{Credential::OperatorProvisioned{a}});
  EXPECT_FALSE(op == token);
  Credential other_browser = browser;
  // Only one of the three parts changes, and "s" is as long as the "r" it replaces, so equality
  // has to look at the content of this part and not just its length.
  std::get<Credential::BrowserAuthorization>(other_browser.value).redirect_uri =
      crypto::SecretBuffer(std::string_view("s"));
  EXPECT_TRUE(browser == Credential(browser));
  EXPECT_FALSE(browser == other_browser);
}

}  // namespace
}  // namespace credential_test
}  // namespace sl_transport
