// Every authored document is bounded before anything is allocated for it: a sparse file one byte
// past the bound costs no disk and no memory, and is refused with the document's read error.
#include "sl_content/document_bound.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sl_content/ability.hpp"
#include "sl_content/archetype.hpp"
#include "sl_content/house.hpp"
#include "sl_content/occluder.hpp"
#include "sl_content/population.hpp"
#include "sl_content/presentation.hpp"
#include "sl_content/routine.hpp"
#include "sl_content/script.hpp"
#include "sl_content/spectate.hpp"
#include "sl_content/terrain.hpp"
#include "sl_content/world.hpp"
#include "sl_sim/census.hpp"
#include "support/temp_dir.hpp"

namespace sl_content {
namespace document_bound_test {
namespace {

using testing::TempDir;

// A file of `length` bytes without a byte on disk.
void sparse(const std::string& path, std::uint64_t length) {
  // O_TRUNC empties a leftover file first, so the ftruncate below extends from zero and the whole
  // length is a hole that reads as zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A failed ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(length)), 0);
  ::close(fd);
}

// Flattens a load result to text so that loaders with different error types fit one table. A
// document that loads gives "loaded", which holds neither the bound text nor the path, so the
// checks fail and print it.
template <class R>
std::string refusal(const R& r) {
  return r ? std::string("loaded") : r.error().to_string();
}

TEST(DocumentBound, EveryDocumentIsRefusedPastItsBoundBeforeAllocating) {
  TempDir t;
  struct Case {
    const char* file;
    const char* prefix;
    std::function<std::string(const std::filesystem::path&)> load;
  };
  // An empty prefix means the table pins only that the path appears in the message, not the words
  // before it.
  const std::vector<Case> cases = {
      {"world.json", "cannot read world header ", [](auto& p) { return refusal(WorldHeader::load(p)); }},
      {"presentation_catalog.json", "", [](auto& p) { return refusal(PresentationCatalog::load(p)); }},
      {"population.json", "cannot read population ", [](auto& p) { return refusal(PopulationManifest::load(p)); }},
      {"terrain.json", "cannot read terrain ", [](auto& p) { return refusal(TerrainMap::load(p)); }},
      {"occluders.json", "cannot read occluders ", [](auto& p) { return refusal(OccluderMap::load(p)); }},
      {"spectate.json", "", [](auto& p) { return refusal(SpectateChannels::load_file(p)); }},
      {"orc.json", "cannot read archetype ", [](auto& p) { return refusal(Archetype::load(p)); }},
      {"house_creation.json", "", [](auto& p) { return refusal(HouseCreation::load(p)); }},
      {"fire.json", "cannot read ability ", [](auto& p) { return refusal(Ability::load(p)); }},
      {"dawn.json", "cannot read routine ", [](auto& p) { return refusal(RoutineDoc::load(p)); }},
  };
  // 67108864 is 64 * 1024 * 1024, written as digits: changing the bound means changing this text
  // too.
  const std::string bound_text = "file exceeds the bound of 67108864 bytes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = t / c.file;
    sparse(path, MAX_DOCUMENT_BYTES + 1);
    std::string shown;
    std::uint64_t largest = 0;
    // A fresh thread's census record starts empty: its largest allocation is the load's own.
    std::thread loader([&] {
      // The thread writes shown and largest, and the test reads them only after join, so no lock
      // is needed.
      shown = c.load(path);
      largest = sl_sim::census_snapshot().largest;
    });
    loader.join();
    EXPECT_NE(shown.find(bound_text), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.prefix + path), std::string::npos) << shown;
    // 1 MiB is far below the 64 MiB bound, so a loader that sized a buffer from the file's length
    // before checking it would fail here.
    EXPECT_LT(largest, 1u << 20);
  }
}

TEST(DocumentBound, ScriptsKeepTheirOwnCap) {
  TempDir t;
  sparse(t / "big.lua", MAX_DOCUMENT_BYTES + 1);
  // The optional starts empty and is filled on the loader thread, because the result has to
  // outlive that thread.
  std::optional<std::expected<Script, ScriptError>> loaded;
  std::uint64_t largest = 0;
  std::thread loader([&] {
    loaded = Script::load(t / "big.lua");
    largest = sl_sim::census_snapshot().largest;
  });
  loader.join();
  EXPECT_LT(largest, 1u << 20);
  const auto& big = *loaded;
  // ASSERT rather than EXPECT: calling error() on a result that holds a script is undefined.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ScriptError::Kind::TooLarge);
  EXPECT_EQ(big.error().bytes, MAX_DOCUMENT_BYTES + 1);
  // The file is past both limits, and the error must name the script cap, not the document bound.
  EXPECT_EQ(big.error().cap, MAX_SCRIPT_BYTES);
  sparse(t / "over.lua", MAX_SCRIPT_BYTES + 1);
  const auto over = Script::load(t / "over.lua");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().bytes, MAX_SCRIPT_BYTES + 1);
  // MAX_SCRIPT_BYTES - 1 spaces plus "x" is exactly the cap, so the cap itself is still accepted.
  t.write("ok.lua", std::string(MAX_SCRIPT_BYTES - 1, ' ') + "x");
  EXPECT_TRUE(Script::load(t / "ok.lua"));
}

}  // namespace
}  // namespace document_bound_test
}  // namespace sl_content
