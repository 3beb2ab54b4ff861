#include "sl_transport/kit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "kit_read.hpp"
#include "sl_sim/census.hpp"
#include "support/test_bytes.hpp"

namespace sl_transport {
namespace kit_test {
namespace {

using namespace sl_transport::test;
using Kind = KitError::Kind;

const std::string KEY = std::string(62, 'a') + "01";
const std::string INSTANCE = std::string(30, '0') + "0b";
const std::string GAMEPLAY = std::string(64, 'c');

// A complete kit, one directive per line, with `schema_version` first.
std::string kit_text(const std::string& extra = "", const std::string& skip = "") {
  std::string out = "schema_version 3\n";
  const std::pair<std::string, std::string> lines[] = {
      {"endpoint", "endpoint 127.0.0.1:4000"},
      {"server_key", "server_key " + KEY},
      {"world_instance", "world_instance " + INSTANCE},
      {"gameplay_sha256", "gameplay_sha256 " + GAMEPLAY},
      {"catalog", "catalog 7 00000000000000ff"},
      {"tick_period_ns", "tick_period_ns 50000000 # a comment"},
      {"ticks_per_emit", "ticks_per_emit 2"},
  };
  for (const auto& [name, line] : lines)
    if (skip.find(name) == std::string::npos) out += line + "\n";
  return out + extra;
}

TEST(ServerKit, ParsesTheExample) {
  const auto kit = ServerKit::parse(kit_text("def 12\ndef 3\ndef 40\n"));
  ASSERT_TRUE(kit.has_value()) << kit.error().display();
  EXPECT_EQ(kit->endpoint.to_string(), "127.0.0.1:4000");
  EXPECT_EQ(to_hex(kit->server_key), KEY);
  EXPECT_EQ(to_hex(kit->world.instance()), INSTANCE);
  EXPECT_EQ(to_hex(kit->world.gameplay()), GAMEPLAY);
  EXPECT_EQ(kit->catalog, (sl_intent::CatalogIdentity{7, 255}));
  EXPECT_EQ(kit->tick_period_ns, 50000000u);
  EXPECT_EQ(kit->ticks_per_emit, 2u);
  ASSERT_EQ(kit->defs.size(), 3u);
  EXPECT_EQ(kit->defs[0].raw(), 3);
  EXPECT_EQ(kit->defs[1].raw(), 12);
  EXPECT_EQ(kit->defs[2].raw(), 40);

  // CRLF line ends; a "+3" version, an IPv6 endpoint with port 0, a last line without "\n" and
  // no defs.
  std::string crlf;
  for (char c : kit_text()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto crlf_kit = ServerKit::parse(crlf);
  ASSERT_TRUE(crlf_kit.has_value()) << crlf_kit.error().display();
  std::string text = kit_text("", "endpoint") + "endpoint [::1]:0";
  text.replace(0, 16, "schema_version +3");
  const auto v6 = ServerKit::parse(text);
  ASSERT_TRUE(v6.has_value()) << v6.error().display();
  EXPECT_EQ(v6->endpoint.to_string(), "[::1]:0");
  EXPECT_TRUE(v6->defs.empty());
}

// Every refusal of the edge-case list, with its kind and exact text.
TEST(ServerKit, RefusalTable) {
  std::string defs_over;
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    const char* display;
  };
  const std::string two_schema = "schema_version 3\nschema_version 3\n";
  const std::vector<Case> cases = {
      {"comments only", "# nothing\n\n   # more\n", Kind::MissingSchemaVersion,
       "kit file declares no schema_version as its first directive"},
      {"endpoint first", "endpoint 127.0.0.1:4000\nschema_version 3\n", Kind::MissingSchemaVersion,
       "kit file declares no schema_version as its first directive"},
      {"schema 4", "schema_version 4\n", Kind::UnsupportedSchema, "kit file schema version 4, this build reads 3"},
      {"schema over u32", "schema_version 4294967296\n", Kind::Line, "line 1: version exceeds u32"},
      {"schema not a number", "schema_version three\n", Kind::Line, "line 1: invalid unsigned integer"},
      {"schema twice", two_schema, Kind::Line, "line 2: duplicate schema_version"},
      {"endpoint twice", kit_text("endpoint 127.0.0.1:4001\n"), Kind::Line, "line 9: duplicate directive"},
      {"duplicate with bad value", kit_text("endpoint localhost:4001\n"), Kind::Line, "line 9: invalid endpoint"},
      {"catalog one value", kit_text("", "catalog") + "catalog 7\n", Kind::Line, "line 8: wrong number of directive fields"},
      {"unknown keyword alone", kit_text("frobnicate\n"), Kind::Line, "line 9: wrong number of directive fields"},
      {"four fields", kit_text("def 1 2 3\n"), Kind::Line, "line 9: wrong number of directive fields"},
      {"unknown keyword", kit_text("Frobnicate 1\n"), Kind::UnknownKeyword, "line 9: unknown keyword `Frobnicate`"},
      {"upper-case hex", "schema_version 3\nserver_key " + std::string(63, 'a') + "A\n", Kind::Line,
       "line 2: invalid lowercase hex"},
      {"63 hex digits", "schema_version 3\nserver_key " + std::string(63, 'a') + "\n", Kind::Line,
       "line 2: invalid lowercase hex"},
      {"host name endpoint", "schema_version 3\nendpoint localhost:4000\n", Kind::Line, "line 2: invalid endpoint"},
      {"catalog version over u32", "schema_version 3\ncatalog 4294967296 00000000000000ff\n", Kind::Line,
       "line 2: catalog version exceeds u32"},
      {"catalog hash short", "schema_version 3\ncatalog 1 ff\n", Kind::Line, "line 2: invalid lowercase hex"},
      {"tick not a number", "schema_version 3\ntick_period_ns -1\n", Kind::Line, "line 2: invalid unsigned integer"},
      {"tick overflows u64", "schema_version 3\ntick_period_ns 18446744073709551616\n", Kind::Line,
       "line 2: invalid unsigned integer"},
      {"def twice", kit_text("def 12\ndef 12\n"), Kind::Line, "line 0: definition ids must be bounded, unique and sorted"},
      {"def zero", kit_text("def 0\n"), Kind::Line, "line 9: definition zero reserved"},
      {"def over u16", kit_text("def 65536\n"), Kind::Line, "line 9: definition exceeds u16"},
      {"missing ticks_per_emit", kit_text("", "ticks_per_emit"), Kind::MissingDirective,
       "the kit file carries no `ticks_per_emit` directive"},
      {"missing instance and endpoint", kit_text("", "world_instance endpoint"), Kind::MissingDirective,
       "the kit file carries no `world_instance` directive"},
      {"missing gameplay", kit_text("", "gameplay_sha256"), Kind::MissingDirective,
       "the kit file carries no `gameplay_sha256` directive"},
      {"missing server_key", kit_text("", "server_key"), Kind::MissingDirective,
       "the kit file carries no `server_key` directive"},
      {"zero instance", kit_text("", "world_instance") + "world_instance " + std::string(32, '0') + "\n", Kind::Line,
       "line 0: absent world identity"},
      {"zero tick period", kit_text("", "tick_period_ns") + "tick_period_ns 0\n", Kind::Line,
       "line 0: world timing must be positive"},
      {"zero ticks per emit", kit_text("", "ticks_per_emit") + "ticks_per_emit 0\n", Kind::Line,
       "line 0: world timing must be positive"},
      {"not UTF-8", kit_text("# \xff\n"), Kind::Line, "line 0: kit is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ServerKit::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(ServerKit, DefinitionCountBound) {
  std::string text = kit_text();
  for (int i = 1; i <= 65535; ++i) text += "def " + std::to_string(i) + "\n";
  const auto full = ServerKit::parse(text);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(full->defs.size(), 65535u);
  // The 65,536th def is refused before its (malformed) value is read.
  const auto over = ServerKit::parse(text + "def banana\n");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "line 65544: too many definitions");
}

// The largest allocation `work` makes, run in a fresh thread whose census record starts empty.
template <class Work>
std::uint64_t largest_allocation(Work&& work) {
  std::uint64_t largest = 0;
  std::thread worker([&] {
    work();
    largest = sl_sim::census_snapshot().largest;
  });
  worker.join();
  return largest;
}

// A kit that grows between the size the reader took and its read: the reader is handed a file
// holding more bytes than the size it is told. Whatever the file holds, the buffer never takes
// more than MAX_KIT_BYTES + 1 bytes, and the bytes are those of the file, as far as that bound.
TEST(ServerKit, GrowthWhileReadingStaysWithinTheBound) {
  TempDir dir;
  struct Case {
    std::size_t stated;
    std::size_t holds;
  };
  const Case cases[] = {
      {100, 100},                          // no growth: the file's size and one byte
      {MAX_KIT_BYTES, MAX_KIT_BYTES},      // the same at the bound
      {0, 200},                            // written after an empty file was seen
      {0, MAX_KIT_BYTES},                  // from empty to exactly the bound
      {0, MAX_KIT_BYTES + 1000},           // from empty past the bound
      {200, 300000},                       // small to half the bound
      {300000, 400000},                    // a little, well below the bound
      {400000, MAX_KIT_BYTES},             // to exactly the bound
      {656000, 656100},                    // a little, just below the bound
      {MAX_KIT_BYTES - 1, MAX_KIT_BYTES + 1},  // one byte below to one byte past
      {MAX_KIT_BYTES, MAX_KIT_BYTES + 5000},   // stated at the bound, read to one byte past it
  };
  std::string content(MAX_KIT_BYTES + 5000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stated " << c.stated << ", holds " << c.holds);
    const auto path = dir.write("grown.kit", std::string_view(content).substr(0, c.holds));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::optional<std::expected<detail::KitBytes, int>> read;
    const std::uint64_t largest = largest_allocation([&] { read = detail::read_kit_bytes(fd, c.stated); });
    ::close(fd);
    EXPECT_LE(largest, MAX_KIT_BYTES + 1);
    if (c.holds == c.stated) {
      EXPECT_EQ(largest, c.stated + 1);
    }
    ASSERT_TRUE(read.has_value() && read->has_value());
    const std::size_t expected = std::min(c.holds, MAX_KIT_BYTES + 1);
    ASSERT_EQ((*read)->size, expected);
    EXPECT_TRUE((*read)->text() == std::string_view(content).substr(0, expected));
  }
}

TEST(ServerKit, LoadBoundsAndUnreadable) {
  TempDir dir;
  const auto good = dir.write("good.kit", kit_text());
  ASSERT_TRUE(ServerKit::load(good).has_value());

  // Exactly the bound: read and parsed (padded with a trailing comment); one more byte: refused.
  // Neither allocates more than the bound and one byte.
  std::string exact = kit_text() + "#";
  exact.resize(MAX_KIT_BYTES, 'x');
  const auto exact_path = dir.write("exact.kit", exact);
  const auto over_path = dir.write("over.kit", exact + "x");
  std::optional<std::expected<ServerKit, KitError>> at_bound, over;
  EXPECT_LE(largest_allocation([&] { at_bound = ServerKit::load(exact_path); }), MAX_KIT_BYTES + 1);
  EXPECT_LE(largest_allocation([&] { over = ServerKit::load(over_path); }), MAX_KIT_BYTES + 1);
  ASSERT_TRUE(at_bound->has_value()) << (*at_bound).error().display();
  ASSERT_FALSE(over->has_value());
  EXPECT_EQ((*over).error().kind, Kind::FileTooLarge);
  EXPECT_EQ((*over).error().display(), "kit bytes 656375 exceed 656374");

  // A file that holds more than its stated size, as one that grows while it is read, is read as
  // far as the bound and one byte beyond: /proc/kallsyms states 0 bytes and holds megabytes.
  if (std::ifstream("/proc/kallsyms").get() != EOF) {
    std::optional<std::expected<ServerKit, KitError>> grown;
    EXPECT_LE(largest_allocation([&] { grown = ServerKit::load("/proc/kallsyms"); }), MAX_KIT_BYTES + 1);
    ASSERT_FALSE(grown->has_value());
    EXPECT_EQ((*grown).error().display(), "kit bytes 656375 exceed 656374");
  }

  const auto missing_path = dir.path() / "missing.kit";
  const auto missing = ServerKit::load(missing_path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::Unreadable);
  EXPECT_EQ(missing.error().display(),
            "kit file unreadable: " + missing_path.string() + ": No such file or directory (os error 2)");
  const auto directory = ServerKit::load(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, Kind::Unreadable);

  // A FIFO (empty, or holding a whole kit from a writer that keeps it open) and a device are
  // refused before a byte is read.
  const auto fifo = dir.path() / "fifo.kit";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto not_regular = [](const std::filesystem::path& p) {
    return "kit file unreadable: " + p.string() + ": not a regular file";
  };
  const auto empty_fifo = ServerKit::load(fifo);
  ASSERT_FALSE(empty_fifo.has_value());
  EXPECT_EQ(empty_fifo.error().display(), not_regular(fifo));
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  const std::string text = kit_text();
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  const auto fed = ServerKit::load(fifo);
  ::close(writer);
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().display(), not_regular(fifo));
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    const auto r = ServerKit::load(device);
    ASSERT_FALSE(r.has_value()) << device;
    EXPECT_EQ(r.error().display(), not_regular(device));
  }
  EXPECT_EQ(directory.error().display(), not_regular(dir.path()));

  const auto not_utf8 = ServerKit::load(dir.write("latin1.kit", "schema_version 3\n# caf\xe9\n"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().display(), "line 0: kit is not UTF-8");
}

TEST(WorldIdentity, RefusesZeroParts) {
  EXPECT_FALSE(WorldIdentity::create(filled<16>(0), filled<32>(1)).has_value());
  EXPECT_FALSE(WorldIdentity::create(filled<16>(1), filled<32>(0)).has_value());
  const auto w = WorldIdentity::create(filled<16>(1), filled<32>(2));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->instance(), filled<16>(1));
  EXPECT_EQ(w->gameplay(), filled<32>(2));
  EXPECT_NE(*w, WorldIdentity::create(filled<16>(3), filled<32>(2)).value());
}

}  // namespace
}  // namespace kit_test
}  // namespace sl_transport
