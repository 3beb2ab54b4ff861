// The on-disk draft store on real temporary roots: layout, lock, limits, links, FIFOs, every
// command with its replies and the residue of its failures, interrupted and failed writes and
// exports, two stores around a lock deleted by hand, a temporary swapped before its rename, and
// opens and closes under a descriptor limit.
#include "sl_client_gpu/reporting/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "reporting/report_support.hpp"
#include "sl_platform/crypto.hpp"
#include "support/png_writer.hpp"

namespace storage_test {
namespace {

using namespace sl_client_gpu::reporting;
using report_test::br::EvidenceKind;
using report_test::draft;
using report_test::ID_A;
using report_test::ID_B;
using report_test::names_in;
using report_test::TempRoot;
using sl_platform::fs::IoKind;

std::string shown(const StoreResult<Outcome>& r) { return r ? "ok" : r.error().display(); }

template <class T>
T as(StoreResult<Outcome> r) {
  EXPECT_TRUE(r.has_value()) << shown(r);
  if (!r || !std::holds_alternative<T>(*r)) return T{};
  return std::get<T>(std::move(*r));
}

std::string sha(std::span<const std::uint8_t> b) {
  return sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(b));
}

class StorageTest : public ::testing::Test {
 protected:
  TempRoot tmp;
  std::string root = tmp / "store";
  Storage open(StoreLimits limits = {}) {
    auto s = Storage::open(root, limits);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return std::move(*s);
  }
  std::string file(std::string_view name) const { return root + "/" + std::string(name); }
};

TEST_F(StorageTest, OpenCreatesAncestorsAndHoldsTheLock) {
  root = tmp / "a/b/c";
  {
    Storage s = open();
    EXPECT_EQ(names_in(root), std::vector<std::string>{".draft-store.lock"});
    // A second store on the same root is refused while the first is open.
    auto second = Storage::open(root, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "StoreInUse");
    EXPECT_EQ(as<Listed>(s.execute(List{})).drafts.size(), 0u);
  }
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_TRUE(Storage::open(root, {}).has_value());
}

TEST_F(StorageTest, StaleLockIsRefusedUntilRemovedByHand) {
  std::filesystem::create_directories(root);
  report_test::write_all(file(".draft-store.lock"), "");
  EXPECT_EQ(Storage::open(root, {}).error().display(), "StoreInUse");
  EXPECT_EQ(names_in(root), std::vector<std::string>{".draft-store.lock"});  // never deleted
  std::filesystem::remove(file(".draft-store.lock"));
  EXPECT_TRUE(Storage::open(root, {}).has_value());
}

// The lowest descriptor number free in this process. With RLIMIT_NOFILE at that number plus k,
// at most k more descriptors can be opened.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd;
}

// Sets the soft descriptor limit, keeping the hard one.
bool set_descriptor_limit(rlim_t limit) {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
  now.rlim_cur = limit;
  return ::setrlimit(RLIMIT_NOFILE, &now) == 0;
}

// Runs `body` in a forked child (the limits it sets stay there) and gives the text it returned;
// none when the child did not come back with it.
std::optional<std::string> in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

// Whether the watch saw the lock file created since it was last asked.
bool lock_created(int watch) {
  bool created = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return created;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_CREATE) != 0 && event->len > 0 && LOCK == event->name) created = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// One open of the root with room for `room` more descriptors, then the close of what it gave.
struct Attempt {
  int room = 0;
  std::string result;  // "ok" or the failure
  bool created = false;  // the open created the lock file
  bool left = false;     // a lock file remained after it
};

// Opens the root with room for 0, 1, 2, ... more descriptors, closing each store under the same
// limit, until an open gets past every descriptor it needs: through each failure point of the
// open in turn. Runs in a child, which keeps the limits to itself.
std::vector<Attempt> open_with_growing_room(const std::string& root) {
  auto text = in_child([&] {
    std::ostringstream out;
    rlimit old{};
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, root.c_str(), IN_CREATE) < 0 || ::getrlimit(RLIMIT_NOFILE, &old) != 0)
      return std::string("no watch");
    const std::string lock = root + "/" + std::string(LOCK);
    for (int room = 0; room <= 16; ++room) {
      if (!set_descriptor_limit(static_cast<rlim_t>(lowest_free_descriptor() + room))) return std::string("no limit");
      std::string result;
      {
        auto storage = Storage::open(root, {});
        result = storage ? "ok" : storage.error().display();
      }
      if (!set_descriptor_limit(old.rlim_cur)) return std::string("no limit");
      struct stat st{};
      out << room << ' ' << result << ' ' << lock_created(watch) << ' ' << (::lstat(lock.c_str(), &st) == 0) << '\n';
      if (!result.starts_with("Io(")) break;
    }
    return out.str();
  });
  std::vector<Attempt> attempts;
  if (!text) return attempts;
  std::istringstream in(*text);
  Attempt a;
  while (in >> a.room >> a.result >> a.created >> a.left) attempts.push_back(a);
  return attempts;
}

TEST_F(StorageTest, AnOpenThatRunsOutOfDescriptorsLeavesNoLock) {
  // The open fails for want of a descriptor before, while and after it creates its lock, and then
  // for what the scan finds: no attempt leaves a lock, so the next open is not refused as in use.
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
    const char* last;  // the result once descriptors suffice
  };
  const std::vector<Case> cases = {
      {"an empty root", [](const std::string&) {}, "ok"},
      {"a subdirectory", [](const std::string& r) { std::filesystem::create_directory(r + "/sub"); }, "UnsafePath"},
      {"1024 entries besides the lock",
       [](const std::string& r) {
         for (int i = 0; i < 1024; ++i) report_test::write_all(r + "/stray-" + std::to_string(i), "");
       },
       "Capacity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot t;
    const std::string r = t / "store";
    std::filesystem::create_directories(r);
    c.make(r);
    const auto before = names_in(r);
    const auto attempts = open_with_growing_room(r);
    ASSERT_FALSE(attempts.empty());
    bool failed_holding_lock = false;
    for (const auto& a : attempts) {
      SCOPED_TRACE("room for " + std::to_string(a.room) + " descriptors: " + a.result);
      EXPECT_FALSE(a.left);
      if (&a != &attempts.back()) {
        EXPECT_TRUE(a.result.starts_with("Io(")) << a.result;
      }
      failed_holding_lock = failed_holding_lock || (a.created && a.result != "ok");
    }
    EXPECT_FALSE(attempts.front().created);  // the first attempt failed before the lock
    EXPECT_EQ(attempts.back().result, c.last);
    EXPECT_TRUE(failed_holding_lock);  // some attempt failed after it created the lock
    EXPECT_EQ(names_in(r), before);
    auto again = Storage::open(r, {});
    EXPECT_EQ(again ? "ok" : again.error().display(), c.last);
  }
}

TEST_F(StorageTest, ACloseWithoutAFreeDescriptorStillDeletesTheLock) {
  std::filesystem::create_directories(root);
  auto text = in_child([&] {
    std::optional<Storage> storage;
    if (auto opened = Storage::open(root, {}); opened) storage.emplace(std::move(*opened));
    else return "open: " + opened.error().display();
    if (!set_descriptor_limit(static_cast<rlim_t>(lowest_free_descriptor()))) return std::string("no limit");
    std::string out = ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 ? "no descriptor" : "a descriptor";
    // The store's commands re-check the root from the top, which takes descriptors.
    out += ", list " + shown(storage->execute(List{}));
    storage.reset();
    struct stat st{};
    out += ::lstat(file(LOCK).c_str(), &st) == 0 ? ", lock left" : ", lock gone";
    return out;
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "no descriptor, list Io(Other), lock gone");
  EXPECT_TRUE(names_in(root).empty());
  EXPECT_TRUE(Storage::open(root, {}).has_value());
}

TEST_F(StorageTest, UnsafeRootsAreRefused) {
  std::filesystem::create_directories(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  report_test::write_all(tmp / "plain", "x");
  struct Case {
    std::string root;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {tmp / "link", "UnsafePath"},             // the root is a link
      {tmp / "link/below", "UnsafePath"},       // an ancestor is a link
      {tmp / "plain", "UnsafePath"},            // a file
      {tmp / "plain/below", "UnsafePath"},      // below a file
      {tmp / "real/../real", "UnsafePath"},     // ".."
      {tmp / "./real", "UnsafePath"},           // "."
      {"relative/root", "UnsafePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto s = Storage::open(c.root, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), c.expected);
  }
  EXPECT_TRUE(names_in(tmp / "real").empty());  // nothing created through the link
}

TEST_F(StorageTest, ForeignEntriesMakeTheScanRefuse) {
  struct Case {
    const char* name;
    void (*make)(const std::string& root);
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"subdirectory", [](const std::string& r) { std::filesystem::create_directory(r + "/sub"); }, "UnsafePath"},
      {"link to a file",
       [](const std::string& r) {
         report_test::write_all(r + "/../target", "x");
         std::filesystem::create_symlink(r + "/../target", r + "/" + ID_B + ".json");
       },
       "UnsafePath"},
      {"dangling link", [](const std::string& r) { std::filesystem::create_symlink("/nonexistent", r + "/x"); },
       "UnsafePath"},
      {"fifo", [](const std::string& r) { ASSERT_EQ(::mkfifo((r + "/" + ID_B + ".json").c_str(), 0600), 0); },
       "UnsafePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot t;
    const std::string r = t / "store";
    std::filesystem::create_directories(r);
    c.make(r);
    const auto before = names_in(r);
    auto s = Storage::open(r, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), c.expected);
    EXPECT_EQ(names_in(r), before);  // the lock was deleted again, nothing else touched
  }
}

TEST_F(StorageTest, FifoOrLinkAppearingAfterOpenIsRefusedNotFollowed) {
  Storage s = open();
  ASSERT_TRUE(s.execute(Save{draft()}));
  // Replace the draft file by a FIFO: reading it never blocks and never deletes it.
  std::filesystem::remove(file(ID_A + ".json"));
  ASSERT_EQ(::mkfifo(file(ID_A + ".json").c_str(), 0600), 0);
  EXPECT_EQ(shown(s.execute(Load{ID_A})), "UnsafePath");
  EXPECT_EQ(shown(s.execute(Delete{ID_A})), "UnsafePath");
  EXPECT_TRUE(std::filesystem::is_fifo(file(ID_A + ".json")));
  std::filesystem::remove(file(ID_A + ".json"));
  // A link in place of the draft is refused by every read and write.
  report_test::write_all(tmp / "outside.json", "secret");
  std::filesystem::create_symlink(tmp / "outside.json", file(ID_A + ".json"));
  EXPECT_EQ(shown(s.execute(Load{ID_A})), "UnsafePath");
  EXPECT_EQ(shown(s.execute(Save{draft()})), "UnsafePath");
  EXPECT_EQ(report_test::read_all(tmp / "outside.json").size(), 6u);
}

TEST_F(StorageTest, EntryAndDraftLimits) {
  // 1024 entries with the lock pass; a 1025th refuses every scan.
  std::filesystem::create_directories(root);
  for (int i = 0; i < 1023; ++i) report_test::write_all(file("stray-" + std::to_string(i)), "");
  {
    Storage s = open();
    EXPECT_TRUE(s.execute(List{}).has_value());
    report_test::write_all(file("one-more"), "");
    EXPECT_EQ(shown(s.execute(List{})), "Capacity");
  }
  EXPECT_EQ(Storage::open(root, {}).error().display(), "Capacity");
  EXPECT_FALSE(std::filesystem::exists(file(".draft-store.lock")));
}

TEST_F(StorageTest, DraftCountAndByteLimits) {
  Storage s = open(StoreLimits{1, MAX_STORE_BYTES});
  ASSERT_EQ(shown(s.execute(Save{draft(ID_A)})), "ok");
  EXPECT_EQ(shown(s.execute(Save{draft(ID_B)})), "Capacity");
  auto again = draft(ID_A);
  again.description = "Changed";
  EXPECT_EQ(shown(s.execute(Save{again})), "ok");

  // Bytes: the current version still counts in full against its replacement.
  const std::uint64_t size = draft(ID_A).to_bytes()->size();
  TempRoot t2;
  auto small = Storage::open(t2 / "s", StoreLimits{4, size * 2 - 2});
  ASSERT_TRUE(small.has_value());
  auto d = draft(ID_A);
  d.description = "The door stays shu";  // smaller than the stored one after the first save
  ASSERT_EQ(shown(small->execute(Save{draft(ID_A)})), "ok");
  const auto stored = report_test::read_all(t2 / "s/" + ID_A + ".json");
  EXPECT_EQ(shown(small->execute(Save{d})), "Capacity");
  EXPECT_EQ(report_test::read_all(t2 / "s/" + ID_A + ".json"), stored);
}

TEST_F(StorageTest, SaveRulesAndReadBack) {
  Storage s = open();
  auto first = draft();
  const auto saved = as<Saved>(s.execute(Save{first})).draft;
  EXPECT_EQ(saved, first);
  EXPECT_EQ(report_test::read_all(file(ID_A + ".json")).size(), first.to_bytes()->size());

  auto moved_back = first;
  moved_back.updated_unix_ms = first.updated_unix_ms;  // equal: accepted
  EXPECT_EQ(shown(s.execute(Save{moved_back})), "ok");
  auto created = first;
  created.created_unix_ms -= 1;
  created.updated_unix_ms = first.updated_unix_ms + 5;
  EXPECT_EQ(shown(s.execute(Save{created})), "Invalid(Context)");
  auto later = first;
  later.updated_unix_ms += 10;
  ASSERT_EQ(shown(s.execute(Save{later})), "ok");
  auto earlier = first;
  earlier.updated_unix_ms += 9;
  EXPECT_EQ(shown(s.execute(Save{earlier})), "Invalid(Context)");

  // A new draft with evidence is refused; stored evidence wins over submitted slots.
  auto with_evidence = draft(ID_B);
  with_evidence.set_evidence(EvidenceKind::Screenshot,
                             report_test::br::Available<report_test::br::EvidenceRef>::unknown(
                                 report_test::br::Unavailable::NotCaptured));
  EXPECT_EQ(shown(s.execute(Save{with_evidence})), "Corrupt");
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})), "ok");
  auto stripped = later;
  stripped.updated_unix_ms += 1;
  stripped.description = "New text";
  const auto back = as<Saved>(s.execute(Save{stripped})).draft;
  EXPECT_EQ(back.description, "New text");
  ASSERT_EQ(back.evidence.size(), 1u);
  EXPECT_EQ(back.evidence[0].kind, EvidenceKind::DisclosedHighlight);
}

TEST_F(StorageTest, CorruptAndForeignDraftFiles) {
  Storage s = open();
  report_test::write_all(file(ID_A + ".json"), "{not json");
  auto other = draft(ID_B);
  report_test::write_all(file(ID_B + ".json"), *other.to_bytes());  // fine
  const std::string ID_C = "cccccccccccccccccccccccccccccccc";
  report_test::write_all(file(ID_C + ".json"), *draft(ID_B).to_bytes());  // names another id
  const auto listed = as<Listed>(s.execute(List{})).drafts;
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, ID_A);
  EXPECT_EQ(listed[0].readable.error().display(), "Invalid(Malformed)");
  EXPECT_EQ(listed[1].id, ID_C);  // ids sorted by their text
  EXPECT_EQ(listed[1].readable.error().display(), "Corrupt");
  EXPECT_TRUE(listed[2].readable.has_value());
  EXPECT_EQ(shown(s.execute(Load{ID_A})), "Invalid(Malformed)");
  EXPECT_EQ(shown(s.execute(Save{draft(ID_A)})), "Invalid(Malformed)");
  EXPECT_EQ(shown(s.execute(Load{ID_C})), "Corrupt");
  EXPECT_EQ(report_test::read_all(file(ID_A + ".json")).size(), 9u);  // never overwritten
  // An oversized draft file is refused with Capacity and left alone.
  report_test::write_all(file(ID_B + ".json"), std::string(131073, ' '));
  EXPECT_EQ(shown(s.execute(Load{ID_B})), "Capacity");
  // Delete works on an unreadable draft.
  EXPECT_EQ(shown(s.execute(Delete{ID_A})), "ok");
  EXPECT_FALSE(std::filesystem::exists(file(ID_A + ".json")));
  EXPECT_EQ(shown(s.execute(Delete{ID_A})), "NotFound");
  EXPECT_EQ(shown(s.execute(Load{"not-an-id"})), "Invalid(Id)");
}

TEST_F(StorageTest, AttachConsentPreviewRemoveAndDelete) {
  Storage s = open();
  ASSERT_EQ(shown(s.execute(Save{draft()})), "ok");
  const auto png1 = test_support::solid_png(4, 4, 10, 20, 30);
  const auto png2 = test_support::solid_png(4, 4, 11, 20, 30);
  const auto one = as<Saved>(s.execute(Attach{ID_A, EvidenceKind::Screenshot, png1})).draft;
  ASSERT_EQ(one.evidence.size(), 1u);
  EXPECT_FALSE(one.evidence[0].consent);
  const auto ref1 = *one.evidence[0].artifact.value();
  const std::string blob1 = ID_A + ".screenshot.png." + ref1.sha256 + ".blob";
  EXPECT_EQ(sha(report_test::read_all(file(blob1))), ref1.sha256);
  // The same content again writes only the metadata.
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::Screenshot, png1})), "ok");
  EXPECT_EQ(names_in(root).size(), 3u);  // lock, draft, one blob
  // New content replaces the old version.
  const auto two = as<Saved>(s.execute(Attach{ID_A, EvidenceKind::Screenshot, png2})).draft;
  const std::string blob2 = ID_A + ".screenshot.png." + two.evidence[0].artifact.value()->sha256 + ".blob";
  EXPECT_FALSE(std::filesystem::exists(file(blob1)));
  EXPECT_TRUE(std::filesystem::exists(file(blob2)));

  EXPECT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::CrashArtifact, png1})), "UnsupportedEvidence");
  EXPECT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::DisclosedHighlight, true})), "NotFound");
  EXPECT_TRUE(as<Saved>(s.execute(Consent{ID_A, EvidenceKind::Screenshot, true})).draft.evidence[0].consent);

  const auto shown_preview = as<Previewed>(s.execute(Preview{ID_A, EvidenceKind::Screenshot}));
  EXPECT_EQ(std::get<PreviewRgba>(shown_preview.data).pixels[0], 11);
  EXPECT_EQ(shown(s.execute(Preview{ID_A, EvidenceKind::DisclosedHighlight})), "NotFound");

  // RemoveEvidence deletes every version of the kind, any letter case of "blob", strays too.
  report_test::write_all(file(ID_A + ".screenshot.png.stray.BLOB"), "x");
  report_test::write_all(file(ID_A + ".screenshot.png.keep.txt"), "x");
  const auto removed = as<Saved>(s.execute(RemoveEvidence{ID_A, EvidenceKind::Screenshot})).draft;
  EXPECT_TRUE(removed.evidence.empty());
  EXPECT_FALSE(std::filesystem::exists(file(blob2)));
  EXPECT_FALSE(std::filesystem::exists(file(ID_A + ".screenshot.png.stray.BLOB")));
  EXPECT_TRUE(std::filesystem::exists(file(ID_A + ".screenshot.png.keep.txt")));
  EXPECT_EQ(shown(s.execute(RemoveEvidence{ID_A, EvidenceKind::Screenshot})), "ok");  // no slot: fine

  // Delete removes every "<id>." file, the draft last.
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})), "ok");
  ASSERT_EQ(shown(s.execute(Save{draft(ID_B)})), "ok");
  EXPECT_EQ(shown(s.execute(Delete{ID_A})), "ok");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{".draft-store.lock", ID_B + ".json"}));
}

TEST_F(StorageTest, TamperedEvidenceOnLoadPreviewAndExport) {
  Storage s = open();
  ASSERT_EQ(shown(s.execute(Save{draft()})), "ok");
  const auto snap = as<Saved>(s.execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})).draft;
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::Screenshot, test_support::solid_png(2, 2, 1, 2, 3)})), "ok");
  ASSERT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::DisclosedHighlight, true})), "ok");
  ASSERT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::Screenshot, true})), "ok");
  const auto loaded = as<Loaded>(s.execute(Load{ID_A})).draft;
  const std::string snap_blob =
      ID_A + ".highlight.json." + snap.evidence[0].artifact.value()->sha256 + ".blob";
  const std::string shot_blob =
      ID_A + ".screenshot.png." + loaded.evidence[1].artifact.value()->sha256 + ".blob";

  // Changed bytes of the same length: invalid evidence; a deleted blob: missing evidence.
  auto bytes = report_test::read_all(file(shot_blob));
  bytes[bytes.size() / 2] ^= 1;
  report_test::write_all(file(shot_blob), bytes);
  std::filesystem::remove(file(snap_blob));
  const auto damaged = as<Loaded>(s.execute(Load{ID_A})).draft;
  EXPECT_EQ(damaged.evidence[0].artifact.reason(), report_test::br::Unavailable::MissingEvidence);
  EXPECT_EQ(damaged.evidence[1].artifact.reason(), report_test::br::Unavailable::InvalidEvidence);
  EXPECT_EQ(shown(s.execute(Preview{ID_A, EvidenceKind::DisclosedHighlight})), "NotFound");
  EXPECT_EQ(shown(s.execute(Preview{ID_A, EvidenceKind::Screenshot})), "Corrupt");
  EXPECT_TRUE(std::filesystem::exists(file(shot_blob)));  // never deleted by reads

  const auto omitted = as<Exported>(s.execute(Export{ID_A, tmp / "export"})).omitted;
  EXPECT_EQ(omitted, (std::vector<EvidenceKind>{EvidenceKind::DisclosedHighlight, EvidenceKind::Screenshot}));
  EXPECT_EQ(names_in(tmp / "export"), std::vector<std::string>{"report.json"});
}

TEST_F(StorageTest, ExportDirectories) {
  Storage s = open();
  ASSERT_EQ(shown(s.execute(Save{draft()})), "ok");
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})), "ok");
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::Screenshot, test_support::solid_png(2, 2, 1, 2, 3)})), "ok");
  ASSERT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::Screenshot, true})), "ok");

  EXPECT_TRUE(as<Exported>(s.execute(Export{ID_A, tmp / "out"})).omitted.empty());
  EXPECT_EQ(names_in(tmp / "out"), (std::vector<std::string>{"report.json", "screenshot.png"}));
  const auto manifest = report_test::read_all(tmp / "out/report.json");
  EXPECT_NE(std::string(manifest.begin(), manifest.end()).find("tessary.bug_report_export/1"), std::string::npos);

  std::filesystem::create_directory(tmp / "existing");
  report_test::write_all(tmp / "existing/mine.txt", "keep");
  std::filesystem::create_directory_symlink(tmp / "existing", tmp / "linked");
  struct Case {
    std::string dir;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {tmp / "existing", "Io(AlreadyExists)"},
      {tmp / "missing/out", "Io(NotFound)"},
      {root + "/inside", "UnsafePath"},
      {root, "UnsafePath"},
      {tmp / "linked/out", "UnsafePath"},
      {tmp / "a/../b", "UnsafePath"},
      {"relative/out", "UnsafePath"},
      {"/", "UnsafePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(shown(s.execute(Export{ID_A, c.dir})), c.expected);
  }
  EXPECT_EQ(names_in(tmp / "existing"), std::vector<std::string>{"mine.txt"});
  EXPECT_FALSE(std::filesystem::exists(root + "/inside"));
}

// The step at which the forked writer ends itself.
std::string_view g_kill_at;
std::optional<IoKind> kill_hook(std::string_view step) {
  if (step == g_kill_at) ::_exit(0);
  return std::nullopt;
}

TEST_F(StorageTest, InterruptedWriteKeepsTheOldDraft) {
  Storage s = open();
  auto first = draft();
  ASSERT_EQ(shown(s.execute(Save{first})), "ok");
  const auto old_bytes = report_test::read_all(file(ID_A + ".json"));
  for (const char* step : {"write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    g_kill_at = step;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      s.set_step_hook(kill_hook);
      auto next = first;
      next.description = "A newer text that never lands";
      next.updated_unix_ms += 1;
      (void)s.execute(Save{next});
      ::_exit(3);  // the hook should have ended the writer first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(report_test::read_all(file(ID_A + ".json")), old_bytes);
  }
  // The three leftovers stay and count toward the store's bytes.
  auto listing = s.scan();
  ASSERT_TRUE(listing.has_value());
  std::size_t pending = 0;
  for (const auto& name : names_in(root)) pending += name.rfind(".pending-", 0) == 0 ? 1 : 0;
  EXPECT_EQ(pending, 3u);
  EXPECT_GT(listing->bytes, old_bytes.size());
  EXPECT_EQ(as<Loaded>(s.execute(Load{ID_A})).draft, first);
}

// The hooks below count the steps; full_hook fails the step numbered g_at and end_hook ends the
// writer before it.
int g_steps = 0;
int g_at = 0;
std::optional<IoKind> count_hook(std::string_view) {
  ++g_steps;
  return std::nullopt;
}
std::optional<IoKind> full_hook(std::string_view) {
  if (++g_steps == g_at) return IoKind::StorageFull;
  return std::nullopt;
}
std::optional<IoKind> end_hook(std::string_view) {
  if (++g_steps == g_at) ::_exit(0);
  return std::nullopt;
}

bool has_pending(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind(".pending-", 0) == 0; });
}

// Puts a stranger's "report.json" into the export directory just before the report is renamed.
std::string g_raced_dir;
std::optional<IoKind> stranger_hook(std::string_view step) {
  if (step == "rename") report_test::write_all(g_raced_dir + "/report.json", "theirs");
  return std::nullopt;
}

TEST_F(StorageTest, AnExportHasItsReportOnlyWhenWhole) {
  Storage s = open();
  ASSERT_EQ(shown(s.execute(Save{draft()})), "ok");
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})), "ok");
  ASSERT_EQ(shown(s.execute(Attach{ID_A, EvidenceKind::Screenshot, test_support::solid_png(3, 3, 1, 2, 3)})), "ok");
  ASSERT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::DisclosedHighlight, true})), "ok");
  ASSERT_EQ(shown(s.execute(Consent{ID_A, EvidenceKind::Screenshot, true})), "ok");
  g_steps = 0;
  s.set_step_hook(count_hook);
  ASSERT_EQ(shown(s.execute(Export{ID_A, tmp / "whole"})), "ok");
  const int steps = g_steps;
  EXPECT_EQ(steps, 10);  // three steps for each evidence file, four for the report
  const std::vector<std::string> whole = {"highlight.json", "report.json", "screenshot.png"};
  ASSERT_EQ(names_in(tmp / "whole"), whole);

  // A failure at any step: the reply carries it, and neither a report nor a temporary remains.
  s.set_step_hook(full_hook);
  for (g_at = 1; g_at <= steps; ++g_at) {
    SCOPED_TRACE(g_at);
    g_steps = 0;
    const std::string out = tmp / ("full-" + std::to_string(g_at));
    EXPECT_EQ(shown(s.execute(Export{ID_A, out})), "Io(StorageFull)");
    const auto names = names_in(out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "report.json"), 0);
    EXPECT_FALSE(has_pending(names));
  }

  // A writer ended before any step leaves no report, whatever it wrote before.
  for (g_at = 1; g_at <= steps; ++g_at) {
    SCOPED_TRACE(g_at);
    const std::string out = tmp / ("ended-" + std::to_string(g_at));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_steps = 0;
      s.set_step_hook(end_hook);
      (void)s.execute(Export{ID_A, out});
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto names = names_in(out);
    EXPECT_EQ(std::count(names.begin(), names.end(), "report.json"), 0);
  }

  // A "report.json" that appears before the rename is never replaced, and the temporary goes.
  g_raced_dir = tmp / "raced";
  s.set_step_hook(stranger_hook);
  EXPECT_EQ(shown(s.execute(Export{ID_A, g_raced_dir})), "Io(AlreadyExists)");
  EXPECT_EQ(names_in(g_raced_dir), whole);
  const std::vector<std::uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
  EXPECT_EQ(report_test::read_all(g_raced_dir + "/report.json"), theirs);
  s.set_step_hook(nullptr);
}

TEST_F(StorageTest, CloseLeavesALockItDidNotCreate) {
  // Store A is open, its lock is deleted by hand, store B opens with its own; then either closes first.
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "A closes first" : "B closes first");
    TempRoot t;
    root = t / "store";
    std::optional<Storage> a(open());
    std::filesystem::remove(file(".draft-store.lock"));
    std::optional<Storage> b(open());
    (a_first ? a : b).reset();
    if (a_first) {
      EXPECT_TRUE(std::filesystem::exists(file(".draft-store.lock")));  // B's lock stays
      auto third = Storage::open(root, {});
      ASSERT_FALSE(third.has_value());
      EXPECT_EQ(third.error().display(), "StoreInUse");
    }
    (a_first ? b : a).reset();
    EXPECT_FALSE(std::filesystem::exists(file(".draft-store.lock")));
    EXPECT_TRUE(Storage::open(root, {}).has_value());
  }
}

TEST_F(StorageTest, WritesCountTheirEntriesAgainstTheBound) {
  std::optional<Storage> s(open());
  ASSERT_EQ(shown(s->execute(Save{draft(ID_A)})), "ok");
  // With the lock and the draft, 1024 entries: no write may add one more, not even a temporary.
  for (int i = 0; i < 1022; ++i) report_test::write_all(file("stray-" + std::to_string(i)), "");
  auto changed = draft(ID_A);
  changed.description = "Changed";
  EXPECT_EQ(shown(s->execute(Save{draft(ID_B)})), "Capacity");
  EXPECT_EQ(shown(s->execute(Save{changed})), "Capacity");
  EXPECT_EQ(shown(s->execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})),
            "Capacity");
  EXPECT_EQ(names_in(root).size(), 1024u);
  // The folder still lists, reopens and deletes.
  const auto listed = as<Listed>(s->execute(List{})).drafts;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].readable.has_value());
  s.reset();
  s.emplace(open());
  EXPECT_EQ(as<Loaded>(s->execute(Load{ID_A})).draft, draft(ID_A));

  // At 1023 entries a replacement fits, but an attachment needs room for its blob and its temporary.
  std::filesystem::remove(file("stray-0"));
  EXPECT_EQ(shown(s->execute(Save{changed})), "ok");
  EXPECT_EQ(shown(s->execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})),
            "Capacity");
  std::filesystem::remove(file("stray-1"));
  EXPECT_EQ(shown(s->execute(Attach{ID_A, EvidenceKind::DisclosedHighlight, report_test::snapshot_bytes()})), "ok");
  EXPECT_EQ(names_in(root).size(), 1023u);
  EXPECT_EQ(shown(s->execute(Delete{ID_A})), "ok");
  EXPECT_EQ(shown(s->execute(Save{draft(ID_B)})), "ok");
  EXPECT_EQ(names_in(root).size(), 1022u);
  s.reset();
  EXPECT_TRUE(Storage::open(root, {}).has_value());
}

// What the swapping hook puts at the temporary's name just before it is renamed.
enum class Swap { OtherFile, Fifo, Link };
std::string g_swap_root;
Swap g_swap = Swap::OtherFile;
std::optional<IoKind> swap_hook(std::string_view step) {
  if (step != "rename") return std::nullopt;
  for (const auto& name : names_in(g_swap_root)) {
    if (name.rfind(".pending-", 0) != 0) continue;
    const std::string path = g_swap_root + "/" + name;
    std::filesystem::remove(path);
    switch (g_swap) {
      case Swap::OtherFile: report_test::write_all(path, *draft(ID_A, 1700000000000, "Someone else's text").to_bytes()); break;
      case Swap::Fifo: ::mkfifo(path.c_str(), 0600); break;
      case Swap::Link: std::filesystem::create_symlink(g_swap_root + "/../outside.json", path); break;
    }
  }
  return std::nullopt;
}

TEST_F(StorageTest, ASwappedTemporaryIsNeverInstalled) {
  for (const Swap swap : {Swap::OtherFile, Swap::Fifo, Swap::Link}) {
    SCOPED_TRACE(static_cast<int>(swap));
    TempRoot t;
    root = t / "store";
    report_test::write_all(t / "outside.json", "secret");
    Storage s = open();
    auto first = draft();
    ASSERT_EQ(shown(s.execute(Save{first})), "ok");
    const auto old_bytes = report_test::read_all(file(ID_A + ".json"));
    g_swap_root = root;
    g_swap = swap;
    s.set_step_hook(swap_hook);
    auto next = first;
    next.description = "A newer text";
    next.updated_unix_ms += 1;
    EXPECT_EQ(shown(s.execute(Save{next})), "UnsafePath");
    s.set_step_hook(nullptr);
    // The old draft stays in place, and the stranger stays at the temporary's name.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file(ID_A + ".json"))));
    EXPECT_EQ(report_test::read_all(file(ID_A + ".json")), old_bytes);
    EXPECT_TRUE(has_pending(names_in(root)));
    EXPECT_EQ(report_test::read_all(t / "outside.json").size(), 6u);
  }
}

}  // namespace
}  // namespace storage_test
