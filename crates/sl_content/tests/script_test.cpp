#include "sl_content/script.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sl_content {
namespace script_test {
namespace {

using testing::TempDir;

TEST(Script, LoadsNamedTextUntrimmed) {
  TempDir dir;
  dir.write("scripts/idle.lua", "\n\nreturn 1\n\n");
  auto script = Script::load(dir / "scripts/idle.lua");
  ASSERT_TRUE(script.has_value()) << script.error().to_string();
  EXPECT_EQ(script->name, "idle");
  EXPECT_EQ(script->text, "\n\nreturn 1\n\n");

  // A byte order mark is no white space: it stays, and a file of the mark alone is not empty.
  dir.write("scripts/mark.lua", "\xEF\xBB\xBF");
  auto mark = Script::load(dir / "scripts/mark.lua");
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(mark->text, "\xEF\xBB\xBF");
}

TEST(Script, CapAndEmptiness) {
  TempDir dir;
  dir.write("exact.lua", std::string(MAX_SCRIPT_BYTES, 'x'));
  EXPECT_TRUE(Script::load(dir / "exact.lua").has_value());

  dir.write("big.lua", std::string(MAX_SCRIPT_BYTES + 1, 'x'));
  auto big = Script::load(dir / "big.lua");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, ScriptError::Kind::TooLarge);
  EXPECT_EQ(big.error().to_string(),
            "script " + dir.path() +
                "/big.lua is 65537 bytes and the load-side cap is 65536; a module is bounded before it is compiled, "
                "so a crafted content file cannot make the compiler the attack (ADR-0025 \u00a7 Abuse)");

  for (const char* blank : {"", " \t\r\n\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    dir.write("blank.lua", blank);
    auto empty = Script::load(dir / "blank.lua");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(),
              "script " + dir.path() +
                  "/blank.lua is empty; an empty leaf is a transition that silently does nothing, and fail-open "
                  "here is a live-world defect that looks like a design choice (ADR-0015 \u00a7 Abuse)");
  }

  dir.write("bad.lua", "return \"\xFF\"");
  auto bad = Script::load(dir / "bad.lua");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ScriptError::Kind::Read);
  EXPECT_EQ(bad.error().to_string().rfind("cannot read script " + dir.path() + "/bad.lua: ", 0), 0u);
}

TEST(Script, DirectoryWalk) {
  TempDir dir;
  // No directory, or a file in its place: no scripts.
  EXPECT_TRUE(load_scripts(dir / "scripts")->empty());
  dir.write("scripts", "not a directory");
  EXPECT_TRUE(load_scripts(dir / "scripts")->empty());
  dir.remove("scripts");

  dir.write("scripts/a.lua", "a()");
  dir.write("scripts/a-b.lua", "ab()");
  dir.write("scripts/idle.LUA", "");
  dir.write("scripts/idle.txt", "");
  dir.write("scripts/.lua", "");
  auto scripts = load_scripts(dir / "scripts");
  ASSERT_TRUE(scripts.has_value()) << scripts.error().to_string();
  ASSERT_EQ(scripts->size(), 2u);
  EXPECT_EQ((*scripts)[0].name, "a-b");  // path order, not re-sorted by name
  EXPECT_EQ((*scripts)[1].name, "a");

  // The first failure ends the load: b.lua is not read once a.lua is refused.
  dir.write("scripts/a.lua", "   ");
  dir.write("scripts/b.lua", std::string(MAX_SCRIPT_BYTES + 1, 'x'));
  auto failed = load_scripts(dir / "scripts");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ScriptError::Kind::Empty);
  EXPECT_EQ(failed.error().path, dir.path() + "/scripts/a.lua");

  // A directory named like a script is taken and then fails to read.
  dir.remove("scripts");
  dir.make_dir("scripts/z.lua");
  auto directory = load_scripts(dir / "scripts");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, ScriptError::Kind::Read);
}

TEST(Script, UnreadableMetadataMeansNoDirectory) {
  TempDir dir;
  // A link to itself: its metadata cannot be read, so there is no scripts directory.
  dir.symlink("scripts", "scripts");
  auto scripts = load_scripts(dir / "scripts");
  ASSERT_TRUE(scripts.has_value());
  EXPECT_TRUE(scripts->empty());
}

}  // namespace
}  // namespace script_test
}  // namespace sl_content
