/*
 * Checks the file-system layer against the running kernel, with most tests laying out a small tree
 * in a fresh temporary directory and opening it as a root handle. The trees are built with raw
 * system calls and a plain stream, so a mistake in the code under test cannot hide in the setup.
 * Refusals are then told apart by fault and error kind, not merely by failure. One walk is
 * repeated in a forked child under a system-call filter, which reports back as text through a
 * pipe. The allocation test likewise measures its read in a thread of its own.
 */
#include "sl_platform/fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sl_sim/census.hpp"

namespace fs = sl_platform::fs;

namespace {

// Owns one uniquely named directory for the length of a test. Declared first in a test, it is
// destroyed last, after the handles opened inside it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs the six trailing X characters and
    // overwrites them in place, hence a mutable string.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sl_fs_XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    // The fatal ASSERT macros return from the enclosing function and so cannot be used in a
    // constructor; with no directory there is nothing to test, so the process ends.
    if (made == nullptr) std::abort();
    path_ = made;
  }
  // This also runs when a failed ASSERT returns early. rm removes the links in the tree without
  // following them, and the quotes keep a path with spaces in one piece.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The stream flushes and closes as it leaves scope, so the text can be read as soon as this
// returns. Existing content is truncated.
void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Goes through the layer's own read_file. A failed read is recorded without stopping the test, and
// the empty string then lets the caller's comparison run.
std::string read_text(const std::string& path) {
  auto bytes = fs::read_file(path);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

// ENOENT is 2 on Linux, which gives the suffix. A number with no mapping falls to Other, and an
// error built from a kind alone has no number to show.
TEST(FsError, MessageCarriesSystemTextAndNumber) {
  const auto error = fs::IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind, fs::IoKind::NotFound);
  EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::io_kind_name(fs::IoKind::PermissionDenied), "PermissionDenied");
  EXPECT_EQ(fs::io_kind_from_errno(ELOOP), fs::IoKind::FilesystemLoop);
  EXPECT_EQ(fs::io_kind_from_errno(EEXIST), fs::IoKind::AlreadyExists);
  EXPECT_EQ(fs::io_kind_from_errno(12345), fs::IoKind::Other);
  EXPECT_EQ(fs::IoError::of(fs::IoKind::NotRegularFile).message(), "not a regular file");
}

TEST(FsWalk, OpensRegularFileThroughPlainDirectories) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
  write(t / "a/b/c.bin", "hello");
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  auto file = fs::open_regular_beneath(*root, "a/b/c.bin");
  ASSERT_TRUE(file);
  std::uint8_t buf[16];
  // The count delimits the text: five bytes arrive in a buffer of sixteen, and no terminator
  // follows them.
  auto n = file->read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
}

// Covers a link as a middle part, as the last part, and with no target in either position.
TEST(FsWalk, RefusesALinkInAnyPart) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0700), 0);
  write(t / "real/f.bin", "x");
  ASSERT_EQ(::symlink("real", (t / "linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("f.bin", (t / "real/linkfile").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", (t / "dangling").c_str()), 0);
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  // The dangling links show that the link itself is reported: following them would end in a
  // missing file, which is an Io fault and not Link.
  for (const char* rel : {"linkdir/f.bin", "real/linkfile", "dangling", "dangling/x"}) {
    SCOPED_TRACE(rel);
    auto file = fs::open_regular_beneath(*root, rel);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().fault, fs::WalkFault::Link);
  }
}

// Opening a FIFO for reading normally waits for a writer, and none exists here, so a walk that did
// so would hang the test instead of failing it.
TEST(FsWalk, RefusesFifoDirectoryAndDeviceWithoutBlocking) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  for (const char* rel : {"pipe", "dir"}) {
    SCOPED_TRACE(rel);
    auto file = fs::open_regular_beneath(*root, rel);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().fault, fs::WalkFault::NotRegular);
  }
  auto dev = fs::Dir::open("/dev");
  ASSERT_TRUE(dev);
  // The null device opens readily, so the refusal has to come from a check of the file type.
  auto null_device = fs::open_regular_beneath(*dev, "null");
  ASSERT_FALSE(null_device);
  EXPECT_EQ(null_device.error().fault, fs::WalkFault::NotRegular);
}

TEST(FsWalk, AFifoIsLookedAtNeverOpened) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  // Non-blocking mode makes a read of an empty queue fail at once, which is how the lambda below
  // can answer false.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (t / "pipe").c_str(), IN_OPEN | IN_CLOSE), 0);
  // Each call also takes the queued events away, so a later call reports only what happened since.
  const auto opened = [watch] {
    char events[4096];
    return ::read(watch, events, sizeof events) > 0;
  };
  // Kernels before 6.5 report a look through an O_PATH handle as an open too: nothing to tell there.
  ::close(::open((t / "pipe").c_str(), O_PATH | O_CLOEXEC));
  // The probe above opens the pipe by O_PATH on purpose. If that alone raises an event, an event
  // after the walk would prove nothing.
  if (opened()) {
    ::close(watch);
    GTEST_SKIP() << "this kernel reports O_PATH handles as opens";
  }
  auto file = fs::open_regular_beneath(*root, "pipe");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().fault, fs::WalkFault::NotRegular);
  // The probe left the queue empty, so an event here could only come from the walk.
  EXPECT_FALSE(opened());
  ::close(watch);
}

namespace {

// A value of its own, so the caller can skip the test when the filter cannot be installed instead
// of counting that as a finding.
constexpr std::string_view NO_FILTER = "no seccomp filter";

// Runs `check` in a child process whose kernel answers openat2 with ENOSYS, as a kernel before
// 5.6 or a sandbox without the call does; the child's findings come back as text, empty when none.
template <class Check>
std::string without_openat2(Check check) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  // An installed filter cannot be taken off again, so it goes into a child. The child inherits the
  // open descriptors and a copy of the memory, which lets `check` use a root opened before the
  // fork.
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Loads the call number and compares it with openat2. On a match the jump is 0 and the next
    // instruction returns ENOSYS; otherwise it skips one instruction and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    std::string findings;
    open_how how{};
    how.flags = O_PATH;
    // Without no_new_privs an unprivileged process may not install a filter, so it is set first. A
    // direct openat2 call must then fail with ENOSYS before `check` runs, or the result would not
    // speak for the fallback.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
      findings = NO_FILTER;
    else if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) >= 0 || errno != ENOSYS)
      findings = "openat2 still answers";
    else
      findings = check();
    (void)!::write(pipe_fds[1], findings.data(), findings.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string findings;
  char chunk[512];
  // The read ends with 0 only when no write end is open: the parent has just closed its own, and
  // the child's goes with its exit. Reading before waitpid keeps a child with long findings from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) findings.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed inside `check` may have written nothing, and empty text means success, so
  // its exit status has to be added to the findings.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) findings += " child did not finish";
  return findings;
}

}  // namespace

// The part-by-part walk alone gives every answer the one resolution gives: the file through plain
// directories, and each refusal with its own fault.
TEST(FsWalk, WithoutOpenat2TheWalkGivesTheSameAnswers) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((t / "a/b").c_str(), 0700), 0);
  write(t / "a/b/c.bin", "hello");
  write(t / "a/b/f.bin", "x");
  ASSERT_EQ(::symlink("b", (t / "a/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink("f.bin", (t / "a/b/linkfile").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  // The findings are returned as text because a test expectation failing in the child would be
  // recorded only in the child's copy of the memory.
  const std::string findings = without_openat2([&]() -> std::string {
    std::string out;
    auto file = fs::open_regular_beneath(*root, "a/b/c.bin");
    std::uint8_t buf[16];
    // When the file did not open, a count of 0 stands in so that `n` always has a value; the
    // `!file` test below still reports the failure.
    auto n = file ? file->read_some(buf) : fs::IoResult<std::size_t>(0);
    if (!file || !n || std::string(reinterpret_cast<char*>(buf), *n) != "hello") out += " a/b/c.bin not read;";
    struct Case {
      const char* relative;
      fs::WalkFault fault;
      fs::IoKind kind;
    };
    // Fault and kind are both compared. The last two rows share the Io fault and differ only by
    // kind: a missing middle part is NotFound, a regular file used as a directory is
    // NotADirectory.
    const Case cases[] = {
        {"a/linkdir/f.bin", fs::WalkFault::Link, fs::IoKind::FilesystemLoop},
        {"a/b/linkfile", fs::WalkFault::Link, fs::IoKind::FilesystemLoop},
        {"pipe", fs::WalkFault::NotRegular, fs::IoKind::NotRegularFile},
        {"a/b", fs::WalkFault::NotRegular, fs::IoKind::NotRegularFile},
        {"a/nothing/x", fs::WalkFault::Io, fs::IoKind::NotFound},
        {"a/b/c.bin/x", fs::WalkFault::Io, fs::IoKind::NotADirectory},
    };
    for (const Case& c : cases) {
      auto refused = fs::open_regular_beneath(*root, c.relative);
      // The order matters: error() is read only once the open is known to have been refused.
      if (refused || refused.error().fault != c.fault || refused.error().io.kind != c.kind)
        out += std::string(" ") + c.relative + " answered otherwise;";
    }
    return out;
  });
  if (findings == NO_FILTER) GTEST_SKIP() << "this sandbox installs no seccomp filter";
  EXPECT_EQ(findings, "");
}

TEST(FsWalk, MissingEntriesAndBadPartsAreIoFaults) {
  TempDir t;
  write(t / "file", "x");
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  auto missing = fs::open_regular_beneath(*root, "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, fs::WalkFault::Io);
  EXPECT_EQ(missing.error().io.kind, fs::IoKind::NotFound);
  auto through_file = fs::open_regular_beneath(*root, "file/x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().io.kind, fs::IoKind::NotADirectory);
  // These paths are refused for their form: an empty path, an empty part, a parent part, a
  // current-directory part and a trailing slash. No entry `a` exists, yet "a//b" answers
  // InvalidFilename and not NotFound.
  for (const char* rel : {"", "a//b", "../file", "./file", "file/"}) {
    SCOPED_TRACE(rel);
    auto bad = fs::open_regular_beneath(*root, rel);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().io.kind, fs::IoKind::InvalidFilename);
  }
}

TEST(FsWalk, ALinkSwappedIntoTheMiddleIsReportedAsALink) {
  // Another process swaps a middle directory with a link to it while the walk runs: every walk
  // either goes through the real directory or reports the link, never an I/O fault.
  TempDir t;
  ASSERT_EQ(::mkdir((t / "mid").c_str(), 0700), 0);
  write(t / "mid/f.bin", "x");
  // The link's target is a real directory with its own f.bin, so neither state of the swap gives
  // the walk a reason to find something missing.
  ASSERT_EQ(::symlink("other", (t / "swap").c_str()), 0);
  ASSERT_EQ(::mkdir((t / "other").c_str(), 0700), 0);
  write(t / "other/f.bin", "y");
  auto root = fs::Dir::open(t.path());
  ASSERT_TRUE(root);
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE trades the two names in one step, so `mid` exists at every moment, now as the
  // directory and now as the link.
  std::thread swapper([&] {
    const std::string a = t / "mid";
    const std::string b = t / "swap";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int opened = 0;
  int links = 0;
  int other = 0;
  std::string first_other;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Runs until both outcomes have been seen 1000 times, or for 1.5 seconds where scheduling makes
  // one of them rare.
  while (std::chrono::steady_clock::now() < until && (opened < 1000 || links < 1000)) {
    auto file = fs::open_regular_beneath(*root, "mid/f.bin");
    if (file) {
      ++opened;
    } else if (file.error().fault == fs::WalkFault::Link) {
      ++links;
    } else {
      // The post-increment is 0 only for the first unexpected fault, so that message is kept for
      // the report.
      if (other++ == 0) first_other = file.error().io.message();
    }
  }
  stop = true;
  // The thread uses locals by reference and must end before they do. No ASSERT stands between its
  // start and this join, since an early return would destroy a joinable thread and terminate the
  // process.
  swapper.join();
  EXPECT_EQ(other, 0) << first_other;
  // Only the sum is required, because how often each outcome appears depends on scheduling.
  EXPECT_GT(opened + links, 0);
}

TEST(FsWrite, CreateNewRefusesAnExistingFileAndALink) {
  TempDir t;
  auto dir = fs::Dir::open(t.path());
  ASSERT_TRUE(dir);
  auto first = dir->create_new("evidence");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write_all(std::string_view("one")));
  auto second = dir->create_new("evidence");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, fs::IoKind::AlreadyExists);
  // The link's target does not exist, so a create that followed the link would succeed and make
  // `elsewhere`. The name itself counts as taken.
  ASSERT_EQ(::symlink("elsewhere", (t / "link").c_str()), 0);
  auto through_link = dir->create_new("link");
  ASSERT_FALSE(through_link);
  // The refused second create must not have truncated the file either.
  EXPECT_EQ(read_text(t / "evidence"), "one");
}

// The first call creates the name and the second replaces it, so both paths are covered.
TEST(FsWrite, ReplaceAtomicallySwapsWholeContentAndLeavesNoTemporary) {
  TempDir t;
  auto dir = fs::Dir::open(t.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->replace_atomically("state.json", std::string_view("{\"v\":1}")));
  ASSERT_TRUE(dir->replace_atomically("state.json", std::string_view("{\"v\":2}")));
  EXPECT_EQ(read_text(t / "state.json"), "{\"v\":2}");
  auto entries = dir->list();
  ASSERT_TRUE(entries);
  // A single entry after two replacements means that neither left its temporary file behind.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0], (fs::DirEntry{"state.json", fs::EntryKind::Regular}));

  const std::string bytes = "abc";
  // The free function takes a whole path and a view of bytes, in place of a name within an open
  // directory.
  ASSERT_TRUE(fs::replace_file_atomically(t / "other",
                                          {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  EXPECT_EQ(read_text(t / "other"), "abc");
}

// Unlike replace_atomically, a second write to the same name fails, and the first content stays.
TEST(FsWrite, WriteNewPublishesOnceAndNeverOverwrites) {
  TempDir t;
  auto dir = fs::Dir::open(t.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->write_new("ack.json", std::string_view("first")));
  auto again = dir->write_new("ack.json", std::string_view("second"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, fs::IoKind::AlreadyExists);
  EXPECT_EQ(read_text(t / "ack.json"), "first");
  auto entries = dir->list();
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "the temporary of the refused write is removed";
}

TEST(FsList, SortedByBytesWithKinds) {
  TempDir t;
  write(t / "b", "");
  write(t / "B", "");
  ASSERT_EQ(::mkdir((t / "a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("b", (t / "c").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "d").c_str(), 0600), 0);
  auto entries = fs::list_dir(t.path());
  ASSERT_TRUE(entries);
  // Order is by byte value, not by locale: `B` is 0x42 and comes before `a` at 0x61. The link is
  // listed as a link although it points to a regular file.
  const std::vector<fs::DirEntry> expected = {
      {"B", fs::EntryKind::Regular},
      {"a", fs::EntryKind::Directory},
      {"b", fs::EntryKind::Regular},
      {"c", fs::EntryKind::Symlink},
      {"d", fs::EntryKind::Fifo},
  };
  EXPECT_EQ(*entries, expected);
  auto missing = fs::list_dir(t / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, fs::IoKind::NotFound);
}

TEST(FsRead, WholeAndBoundedReads) {
  TempDir t;
  write(t / "ten", "0123456789");
  EXPECT_EQ(read_text(t / "ten"), "0123456789");
  // The bound is inclusive: ten bytes pass with a limit of 10, while a limit of 9 gives an error
  // and not a shortened result.
  auto exact = fs::read_file_bounded(t / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10u);
  auto over = fs::read_file_bounded(t / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, fs::IoKind::FileTooLarge);
  // Files of /proc report a size of 0 and then deliver text: the bound holds on the bytes read.
  auto grown = fs::read_file_bounded("/proc/self/status", 16);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind, fs::IoKind::FileTooLarge);
  auto whole = fs::read_file("/proc/self/status");
  ASSERT_TRUE(whole);
  // Confirms that the file holds more than the 16 bytes allowed above, so that refusal was due.
  EXPECT_GT(whole->size(), 16u);

  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  auto dir = fs::read_file(t / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, fs::IoKind::IsADirectory);
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0600), 0);
  // No writer holds this FIFO, so a read that waited for one would never return.
  auto pipe = fs::read_file(t / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, fs::IoKind::NotRegularFile);
  auto missing = fs::read_file(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// Reads /proc/self/smaps with `limit` in a fresh thread, whose census record starts empty: the
// largest allocation of that thread is the read's own.
struct ProbedRead {
  std::size_t length = 0;  // 0 when the read was refused
  std::uint64_t largest = 0;
};
// A refused read leaves `length` at 0 but still records `largest`, so the allocation bound can be
// checked either way.
ProbedRead probe_smaps_read(std::uint64_t limit) {
  ProbedRead out;
  std::thread reader([&] {
    auto bytes = fs::read_file_bounded("/proc/self/smaps", limit);
    if (bytes) out.length = bytes->size();
    // Taken inside the reader thread, because the record belongs to the thread that allocated.
    out.largest = sl_sim::census_snapshot().largest;
  });
  reader.join();
  return out;
}

TEST(FsRead, ABoundedReadNeverAllocatesPastTheBound) {
  // /proc/self/smaps reports a size of 0 and then delivers tens of kilobytes a page at a time,
  // like a file that grows while it is read: the buffer must stop growing at the bound, even
  // when the file ends exactly there.
  probe_smaps_read(1 << 30);  // the first thread leaves its stack and arena for the next ones
  bool exact = false;
  for (int attempt = 0; attempt < 5 && !exact; ++attempt) {
    auto whole = fs::read_file("/proc/self/smaps");
    ASSERT_TRUE(whole);
    // More than 16 KiB makes the buffer grow over several reads, which is where it could
    // overshoot.
    ASSERT_GT(whole->size(), 16384u);
    const std::uint64_t limit = whole->size();
    // The length just read becomes the limit. If the file has not changed, the second read ends
    // exactly at the bound.
    const ProbedRead read = probe_smaps_read(limit);
    // Holds on every attempt. When the file changed length in between, the read is refused or ends
    // short, and up to five attempts look for an exact match.
    EXPECT_LE(read.largest, limit);
    exact = read.length == limit;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the process's mappings change between two reads of smaps, so the
  // file's length is not stable enough to end a read exactly at the bound.
  EXPECT_TRUE(exact) << "the file never read the same twice";
#endif
}

TEST(FsPath, CanonicalizeResolvesLinks) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (t / "alias").c_str()), 0);
  // The temporary directory may itself be reached through a link, so its canonical form is the
  // base for the comparison.
  auto canonical_root = fs::canonicalize(t.path());
  ASSERT_TRUE(canonical_root);
  // `alias` leads to `real`, `..` goes back to the root and `alias` leads to `real` again, so the
  // result is the root plus "/real".
  auto resolved = fs::canonicalize(t / "alias/../alias");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *canonical_root + "/real");
  EXPECT_FALSE(fs::canonicalize(t / "none"));
}

TEST(FsWrite, RenameNewAndLinkNeverReplace) {
  TempDir t;
  auto dir = fs::Dir::open(t.path());
  ASSERT_TRUE(dir);
  write(t / "a", "one");
  write(t / "b", "two");
  // Nothing stands behind this link, yet its name is taken, and a rename onto it must be refused
  // like one onto a file.
  ASSERT_EQ(::symlink("missing", (t / "dangling").c_str()), 0);
  EXPECT_EQ(dir->rename_new("a", "b").error().kind, fs::IoKind::AlreadyExists);
  EXPECT_EQ(dir->rename_new("a", "dangling").error().kind, fs::IoKind::AlreadyExists);
  EXPECT_EQ(read_text(t / "b"), "two");
  ASSERT_TRUE(dir->rename_new("a", "c"));
  EXPECT_EQ(read_text(t / "c"), "one");
  // The rename moved the entry: the old name is gone, unlike after the hard link below.
  EXPECT_EQ(dir->entry_info("a").error().kind, fs::IoKind::NotFound);

  // A hard link keeps both names on one file.
  ASSERT_TRUE(dir->link("c", "d"));
  EXPECT_EQ(dir->entry_info("c")->links, 2u);
  EXPECT_EQ(dir->entry_info("d")->inode, dir->entry_info("c")->inode);
  EXPECT_EQ(dir->link("c", "b").error().kind, fs::IoKind::AlreadyExists);
}

TEST(FsPath, OpenNoFollowRefusesAFinalLinkAndDescribesItself) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (t / "link").c_str()), 0);
  auto real = fs::Dir::open_no_follow(t / "real");
  ASSERT_TRUE(real);
  auto info = real->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, fs::EntryKind::Directory);
  // The handle and the path lead to the same inode, so info() describes the directory that was
  // opened.
  EXPECT_EQ(info->inode, fs::entry_info(t / "real")->inode);
  auto link = fs::Dir::open_no_follow(t / "link");
  ASSERT_FALSE(link);
  // The link leads to a directory that could be opened, so the error comes from the link alone. A
  // regular file gives NotADirectory instead.
  EXPECT_EQ(link.error().kind, fs::IoKind::FilesystemLoop);
  write(t / "file", "x");
  EXPECT_EQ(fs::Dir::open_no_follow(t / "file").error().kind, fs::IoKind::NotADirectory);
}
