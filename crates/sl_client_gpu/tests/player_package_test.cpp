// The player package: one valid package in a temporary directory, then one fault at a time.
#include "sl_client_gpu/player/package.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"

namespace player_package_test {
namespace {

namespace fsys = std::filesystem;
namespace json = sl_platform::json;
using namespace sl_client_gpu::player::package;

// One payload: its path relative to the package root, as it is listed, and the content that is
// both written to disk and hashed for the list.
struct File {
  std::string path;
  std::string bytes;
};

// A complete package: the executable, the kit, the two pack manifests and some content.
struct Package {
  fsys::path root;
  // Tests address these by position: 0 is the executable, 1 the kit, whose text is 17 bytes long.
  // The literal is split after \x7f because the E of ELF is a hex digit and would otherwise join
  // the escape.
  std::vector<File> files = {{std::string(EXECUTABLE_NAME), "\x7f" "ELF pretend executable"},
                             {"realm.kit", "schema_version=1\n"},
                             {"standard/pack.json", "{\"schema\":\"tessary.asset_pack/1\"}"},
                             {"standard/meshes/house.glb", std::string(3000, 'g')},
                             {"visual/pack.json", "{}"},
                             {"geometry/route.json", "[]"},
                             {"rules/world.json", "{}"}};
  json::Value document;

  Package() {
    // mkdtemp fills in the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tessary-package-XXXXXX";
    root = ::mkdtemp(pattern);
    document = json::Value::object();
    document.insert("schema", "tessary.player-package/1");
    document.insert("release", "2026.12-rc.1");
    document.insert("platform", std::string(PLATFORM));
    document.insert("profile", "standard");
    document.insert("authorize_endpoint", "https://id.example.org/authorize");
    document.insert("client_id", "tessary-desktop");
    document.insert("visual_sha256", std::string(64, 'a'));
    write_files();
    // Runs last so that "files" becomes the final member of the document, which is where entry()
    // looks for it.
    list_files();
  }
  // Each Package owns its directory. A copy would share root and delete it twice, so packages are
  // held in place or through a unique_ptr.
  ~Package() { fsys::remove_all(root); }

  void write(const std::string& relative, const std::string& bytes) const {
    const fsys::path p = root / relative;
    fsys::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before anything verifies it. An existing file is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void write_files() const {
    for (const File& f : files) write(f.path, f.bytes);
  }
  // Describes the `files` vector, not the disk, so a test can make the two disagree. The insertion
  // order is relied on elsewhere: in an entry's object, index 0 is path, 1 is bytes and 2 is
  // sha256.
  void list_files() {
    json::Value list = json::Value::array();
    for (const File& f : files) {
      json::Value entry = json::Value::object();
      entry.insert("path", f.path);
      entry.insert("bytes", static_cast<std::uint64_t>(f.bytes.size()));
      entry.insert("sha256", sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(f.bytes)));
      list.push(std::move(entry));
    }
    set("files", std::move(list));
  }
  // Rebuilds the object to keep member order: an existing key gets its new value in its old place,
  // a new key goes to the end.
  void set(const std::string& key, json::Value v) {
    json::Value next = json::Value::object();
    bool replaced = false;
    for (const auto& m : document.as_object()) {
      if (m.key == key) {
        next.insert(key, std::move(v));
        replaced = true;
      } else {
        next.insert(m.key, m.value);
      }
    }
    if (!replaced) next.insert(key, std::move(v));
    document = std::move(next);
  }
  // Takes the last member of the document to be the file list. After a set() that adds a new key,
  // back() is that key instead, so edit entries first.
  json::Value& entry(std::size_t i) { return document.as_object().back().value.as_array()[i]; }
  void save(const std::string& text) const { write("player.json", text); }
  // Rewrites player.json from `document` by default. Pass false when the test has saved its own
  // text, which would otherwise be overwritten before the check.
  PackageResult<Manifest> verify(bool save_document = true) const {
    if (save_document) save(json::write(document));
    return verify_package(root.string());
  }
};

// True only for the package's own refusal. A system error such as a missing file also gives no
// value, but leaves the refused flag false.
bool refused(const PackageResult<Manifest>& r) { return !r && r.error().refused; }

// The SHA-256 of `bytes` zeros, as listed for a sparse file of that size.
std::string zeros_sha256(std::uint64_t bytes) {
  sl_platform::crypto::Sha256 h;
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  // Hashes in steps of 1 MiB, so 256 MiB takes 256 updates of the same buffer. The last step is
  // cut to what is left, and zero bytes skip the loop.
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    h.update(std::span(zeros.data(), n));
    left -= n;
  }
  return sl_platform::crypto::sha256_hex(h.finish());
}

TEST(PlayerPackage, ACompletePackageVerifies) {
  Package p;
  auto m = p.verify();
  ASSERT_TRUE(m.has_value()) << m.error().debug();
  EXPECT_EQ(m->files.size(), p.files.size());
  EXPECT_EQ(m->client_id, "tessary-desktop");
  EXPECT_FALSE(m->discovery_host.has_value());
  // Schema 1 with a null discovery host is the same document.
  p.set("discovery_host", nullptr);
  EXPECT_TRUE(p.verify().has_value());
  // Schema 2 carries an accepted discovery host.
  p.set("schema", "tessary.player-package/2");
  p.set("discovery_host", "realm.example.org");
  auto v2 = p.verify();
  ASSERT_TRUE(v2.has_value()) << v2.error().debug();
  EXPECT_EQ(v2->discovery_host, "realm.example.org");
}

TEST(PlayerPackage, KeepsThePayloadsItVerified) {
  Package p;
  // Saved by hand because the verify() helper has no parameter for the kept files.
  p.save(json::write(p.document));
  sl_content::VerifiedFiles kept;
  ASSERT_TRUE(verify_package(p.root.string(), &kept).has_value());
  for (const File& f : p.files) {
    SCOPED_TRACE(f.path);
    const auto* file = kept.find((p.root / f.path).string());
    if (f.path == EXECUTABLE_NAME) {
      // The executable is verified with the rest but not kept, and neither is player.json, as
      // checked after the loop.
      EXPECT_EQ(file, nullptr);
      continue;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::string(file->bytes.begin(), file->bytes.end()), f.bytes);
    EXPECT_EQ(file->sha256, sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(f.bytes)));
  }
  EXPECT_EQ(kept.find((p.root / "player.json").string()), nullptr);

  // A refused package hands nothing over, not even the files checked before the fault.
  p.write("rules/extra.json", "{}");
  sl_content::VerifiedFiles none;
  ASSERT_TRUE(refused(verify_package(p.root.string(), &none)));
  EXPECT_EQ(none.find((p.root / "realm.kit").string()), nullptr);
}

TEST(PlayerPackage, KeepsAtMostItsByteBudget) {
  // The kit (kept first) and then a payload of zeros that fills what is left of the budget
  // exactly, or one byte more: the first is kept and leaves nothing for the next, the second is
  // verified but not kept and leaves the rest of the budget to the smaller files after it.
  for (const std::uint64_t over : {0, 1}) {
    SCOPED_TRACE(over);
    Package p;
    // The kit takes 17 bytes, so with over = 0 the two together come to KEEP_BYTES exactly and the
    // 2 bytes of rules/world.json no longer fit.
    const std::uint64_t big_bytes = KEEP_BYTES - p.files[1].bytes.size() + over;
    // Index 2 puts the big file straight after the kit and ahead of the smaller payloads, the
    // order in which the budget is used up.
    p.files.insert(p.files.begin() + 2, File{"geometry/big.bin", ""});
    p.write_files();
    p.list_files();
    // Must follow write_files(), which would truncate the file to empty again. list_files()
    // recorded that empty content, so the size and digest in the entry are then replaced by hand.
    fsys::resize_file(p.root / "geometry/big.bin", big_bytes);
    auto& big = p.entry(2).as_object();
    big[1].value = json::Value(big_bytes);
    big[2].value = json::Value(zeros_sha256(big_bytes));
    p.save(json::write(p.document));
    sl_content::VerifiedFiles kept;
    auto verified = verify_package(p.root.string(), &kept);
    ASSERT_TRUE(verified.has_value()) << verified.error().debug();
    EXPECT_NE(kept.find((p.root / "realm.kit").string()), nullptr);
    EXPECT_EQ(kept.find((p.root / "geometry/big.bin").string()) != nullptr, over == 0);
    EXPECT_EQ(kept.find((p.root / "rules/world.json").string()) != nullptr, over == 1);
  }
}

TEST(PlayerPackage, DocumentAndHeadFaultsRefuse) {
  struct Case {
    const char* what;
    std::function<void(Package&)> fault;
  };
  // Each fault goes into a fresh package. The kit is 17 bytes, so 17.0 and "17" are wrong in type
  // alone, and 18 is the smallest size that is too large.
  const Case cases[] = {
      {"extra member", [](Package& p) { p.set("extra", 1); }},
      {"bytes negative", [](Package& p) { p.entry(1).as_object()[1].value = json::Value(std::int64_t{-1}); }},
      {"bytes fraction", [](Package& p) { p.entry(1).as_object()[1].value = json::Value(17.0); }},
      {"bytes string", [](Package& p) { p.entry(1).as_object()[1].value = json::Value("17"); }},
      {"extra payload member", [](Package& p) { p.entry(0).insert("mode", 1); }},
      {"unknown schema", [](Package& p) { p.set("schema", "tessary.player-package/3"); }},
      {"schema 1 with a host", [](Package& p) { p.set("discovery_host", "realm.example.org"); }},
      {"schema 2 without a host", [](Package& p) { p.set("schema", "tessary.player-package/2"); }},
      {"schema 2 with a bad host", [](Package& p) {
         p.set("schema", "tessary.player-package/2");
         p.set("discovery_host", "bad host!");
       }},
      {"other platform", [](Package& p) { p.set("platform", "macos-aarch64"); }},
      {"other profile", [](Package& p) { p.set("profile", "hd"); }},
      {"release 65 bytes", [](Package& p) { p.set("release", std::string(65, 'r')); }},
      {"release empty", [](Package& p) { p.set("release", ""); }},
      {"release blank", [](Package& p) { p.set("release", "a b"); }},
      {"release plus", [](Package& p) { p.set("release", "1+2"); }},
      {"visual digest upper case", [](Package& p) { p.set("visual_sha256", std::string(64, 'A')); }},
      {"no files", [](Package& p) { p.set("files", json::Value::array()); }},
      {"bad provider", [](Package& p) { p.set("authorize_endpoint", "http://id.example.org/"); }},
      {"payload named player.json", [](Package& p) { p.entry(1).as_object()[0].value = json::Value("player.json"); }},
      {"payload digest upper case", [](Package& p) { p.entry(1).as_object()[2].value = json::Value(std::string(64, 'F')); }},
      {"wrong digest", [](Package& p) { p.entry(1).as_object()[2].value = json::Value(std::string(64, 'f')); }},
      {"wrong size", [](Package& p) { p.entry(1).as_object()[1].value = json::Value(std::uint64_t{18}); }},
      {"payload over 256 MiB", [](Package& p) {
         // 256 * 1,048,576 = 268,435,456 is the largest size allowed for a payload; this is one
         // byte more.
         p.entry(1).as_object()[1].value = json::Value(std::uint64_t{268'435'457});
       }},
  };
  for (const Case& c : cases) {
    Package p;
    c.fault(p);
    EXPECT_TRUE(refused(p.verify())) << c.what;
  }
  Package release64;
  // The accepted side of the release bound; the 65-byte case above is the refused side.
  release64.set("release", std::string(64, 'r'));
  EXPECT_TRUE(release64.verify().has_value());

  Package bom;
  // The text after the byte order mark is a valid document, so the mark alone must cause the
  // refusal.
  bom.save("\xEF\xBB\xBF" + json::write(bom.document));
  EXPECT_TRUE(refused(bom.verify(false)));
  Package big;
  big.save(std::string(MAX_DOCUMENT_BYTES + 1, ' '));
  EXPECT_TRUE(refused(big.verify(false)));
}

TEST(PlayerPackage, FileCountBoundComesBeforeAnyPayload) {
  // 8192 entries pass the head: the first missing file then fails as the system reports it.
  // 8193 are refused before any payload is looked at.
  for (const std::size_t count : {std::size_t{8192}, std::size_t{8193}}) {
    Package p;
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) {
      json::Value entry = json::Value::object();
      // Nothing exists at these paths in either round. With 8193 entries a refusal instead of
      // NotFound therefore shows that the count was checked first. The list also lacks the
      // required names, so NotFound for 8192 means payloads are opened before those are looked
      // for.
      entry.insert("path", "missing/" + std::to_string(i));
      entry.insert("bytes", std::uint64_t{1});
      entry.insert("sha256", std::string(64, '0'));
      list.push(std::move(entry));
    }
    p.set("files", std::move(list));
    auto r = p.verify();
    ASSERT_FALSE(r.has_value());
    if (count == 8192) {
      EXPECT_FALSE(r.error().refused);
      EXPECT_EQ(r.error().io.kind, sl_platform::fs::IoKind::NotFound);
    } else {
      EXPECT_TRUE(r.error().refused);
    }
  }
}

TEST(PlayerPackage, ListedPathsAndTheTree) {
  {  // Two paths that differ only in case.
    Package p;
    // Listed but not written to disk. Opening it would give NotFound, so the expected refusal has
    // to come from comparing the listed paths.
    p.files.push_back({"Standard/Pack.json", "x"});
    p.list_files();
    EXPECT_TRUE(refused(p.verify()));
  }
  {  // The executable listed (and stored) in lower case satisfies the requirement; without it the
     // package is refused.
    Package p;
    p.files[0].path = "tessary";
    // Left in place, the old file would be an unlisted extra and cause a refusal of its own.
    fsys::remove(p.root / EXECUTABLE_NAME);
    p.write_files();
    p.list_files();
    EXPECT_TRUE(p.verify().has_value());
    p.files.erase(p.files.begin());
    fsys::remove(p.root / "tessary");
    p.list_files();
    EXPECT_TRUE(refused(p.verify()));
  }
  {  // A player.json inside a directory is an ordinary payload.
    Package p;
    // Only the document at the package root is special; the same bare name as a listed payload is
    // refused in the faults above.
    p.files.push_back({"rules/player.json", "{}"});
    p.write_files();
    p.list_files();
    EXPECT_TRUE(p.verify().has_value());
  }
  {  // A listed file that is missing: the system's error, not the refusal.
    Package p;
    fsys::remove(p.root / "rules/world.json");
    auto r = p.verify();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().refused);
    EXPECT_EQ(r.error().debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  }
  {  // Replaced by a directory or by a link.
    Package p;
    fsys::remove(p.root / "rules/world.json");
    fsys::create_directory(p.root / "rules/world.json");
    EXPECT_TRUE(refused(p.verify()));
  }
  {
    Package p;
    fsys::rename(p.root / "rules/world.json", p.root / "rules/elsewhere");
    // The target still holds the listed bytes, so following the link would find the right size and
    // digest. The link itself must be noticed.
    fsys::create_symlink("elsewhere", p.root / "rules/world.json");
    EXPECT_TRUE(refused(p.verify()));
  }
  {  // A linked directory on the way.
    Package p;
    fsys::rename(p.root / "geometry", p.root / "geometry-real");
    fsys::create_directory_symlink("geometry-real", p.root / "geometry");
    EXPECT_TRUE(refused(p.verify()));
  }
  {  // Extra file, extra empty directory, the document under another case.
    Package p;
    p.write("geometry/extra.bin", "x");
    EXPECT_TRUE(refused(p.verify()));
  }
  {
    Package p;
    fsys::create_directory(p.root / "empty");
    EXPECT_TRUE(refused(p.verify()));
  }
  {
    Package p;
    p.save(json::write(p.document));
    // Saving again leaves both spellings in the root, which needs a file system that tells case
    // apart. The correct document is present, so Player.json is the fault.
    fsys::rename(p.root / "player.json", p.root / "Player.json");
    p.save(json::write(p.document));
    EXPECT_TRUE(refused(p.verify(false)));
  }
  {  // A payload with a second hard link elsewhere could change under the package's feet.
    Package p;
    // A sibling of the root: outside the checked tree, so not an extra file, yet on the same file
    // system, as a hard link requires. The destructor does not reach it, so the test removes it,
    // and the package then verifies again.
    const fsys::path outside = p.root.string() + "-outside";
    fsys::create_hard_link(p.root / "rules/world.json", outside);
    EXPECT_TRUE(refused(p.verify()));
    fsys::remove(outside);
    EXPECT_TRUE(p.verify().has_value());
  }
}

TEST(PlayerPackage, TotalBytesBound) {
  // Eight payloads of 256 MiB make exactly 2 GiB with empty required files; one byte more is
  // refused at the total. Sparse files keep it cheap.
  // Every payload is 256 MiB of zeros.
  const std::string big_sha256 = zeros_sha256(MAX_PAYLOAD_BYTES);
  const auto package_of = [&](std::size_t kit_bytes) {
    auto p = std::make_unique<Package>();
    // Clears what the constructor wrote; those files are not in the new list and would count as
    // extras.
    fsys::remove_all(p->root);
    fsys::create_directories(p->root);
    // Four small files come first, so the big ones start at entry 4. With an empty kit the total
    // is 8 * 256 MiB = 2 GiB; a one-byte kit takes it just over.
    p->files = {{"realm.kit", std::string(kit_bytes, 'k')},
                {std::string(EXECUTABLE_NAME), ""},
                {"standard/pack.json", ""},
                {"visual/pack.json", ""}};
    for (int i = 0; i < 8; ++i) p->files.push_back({"geometry/big" + std::to_string(i) + ".bin", ""});
    p->write_files();
    p->list_files();
    for (int i = 0; i < 8; ++i) {
      // Grows the empty files after they are written, then corrects the entries, which
      // list_files() filled from the empty content.
      fsys::resize_file(p->root / ("geometry/big" + std::to_string(i) + ".bin"), MAX_PAYLOAD_BYTES);
      auto& entry = p->entry(4 + static_cast<std::size_t>(i)).as_object();
      entry[1].value = json::Value(MAX_PAYLOAD_BYTES);
      entry[2].value = json::Value(big_sha256);
    }
    return p;
  };
  auto exact = package_of(0);
  auto ok = exact->verify();
  EXPECT_TRUE(ok.has_value()) << ok.error().debug();
  auto over = package_of(1);
  EXPECT_TRUE(refused(over->verify()));
}

TEST(PlayerPackage, PathRules) {
  // com10, comx and lpt/x are near misses of reserved device names: the refused forms have exactly
  // one digit after com or lpt. The name is compared without regard to case and up to the dot, so
  // aux.json and LPT9.dat are refused too.
  for (const char* ok : {"com10/x.bin", "my-file_1.v2.bin", "comx", "a/b/c", "lpt/x"})
    EXPECT_TRUE(is_portable_path(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "a\\b", ".a", "a.", ".", "..", "aux.json", "Com3", "com0",
                          "LPT9.dat", "CON.txt", "nul.bin", "prn", "a b", "caf\xc3\xa9", "a:b"})
    EXPECT_FALSE(is_portable_path(bad)) << bad;
  // The path limit is inclusive: 240 bytes pass and 241 do not.
  EXPECT_TRUE(is_portable_path(std::string(240, 'p')));
  EXPECT_FALSE(is_portable_path(std::string(241, 'p')));
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'f')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'f')));
  EXPECT_EQ(package_refused().display(), REFUSAL_TEXT);
  EXPECT_EQ(REFUSAL_TEXT.size(), 96u);
  EXPECT_EQ(package_refused().debug(),
            "Custom { kind: Other, error: \"Tessary package incomplete, changed or unsupported; extract a "
            "complete version into a new folder\" }");
}

}  // namespace
}  // namespace player_package_test
