/*
 * Wraps Linux file system calls so that each failure comes back as an `IoError` value holding a
 * kind and, when the system gave one, its errno. `File` and `Dir` each own one descriptor, and
 * `Dir` methods take names relative to that descriptor, so a directory that is moved or renamed
 * stays the one being worked on. Writes that must not be seen half done go to a temporary in the
 * same directory, are flushed, and only then get their final name. Reads check the kind of what
 * was really opened, by fstat on the descriptor, before using it.
 */
#include "sl_platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace sl_platform::fs {
namespace {

// Reads errno at once, so it has to run before any other call that may change errno, a close
// included. Where a cleanup call comes first, the callers save errno themselves.
IoError last_error() noexcept { return IoError::from_errno(errno); }

// The S_IS* tests compare the whole file type field of the mode, so at most one matches and their
// order does not matter.
EntryKind kind_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISCHR(mode)) return EntryKind::CharDevice;
  if (S_ISBLK(mode)) return EntryKind::BlockDevice;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  return EntryKind::Other;
}

FileInfo info_of(const struct stat& st) noexcept {
  FileInfo info;
  info.kind = kind_of_mode(st.st_mode);
  // `st_size` is signed; a negative value becomes 0 instead of a huge unsigned number.
  info.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  // Nanoseconds since 1970 in 64 bits reach about 292 years either way. A time of -1 s and
  // 500000000 ns gives -500000000. A time of 10000000000 s would need 10^19, above the maximum of
  // about 9.22 * 10^18, so the multiplication reports overflow and the value is clamped.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns)) {
    // The sign of the seconds picks the end to clamp to, so times out of range still sort before
    // or after those in range.
    ns = st.st_mtim.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  info.modified_ns = ns;
  return info;
}

// A NUL-terminated copy of one path part; refuses embedded NUL bytes.
IoResult<std::string> c_name(std::string_view name) {
  // An empty name has no entry to refer to, and a NUL inside would cut the name short at the
  // system call, which would then act on a different entry than the one asked for.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::of(IoKind::InvalidFilename));
  }
  return std::string(name);
}

// Accepts the -1 of an empty or released handle and does nothing. The result of close is dropped,
// so code that must know its data reached the disk calls `sync` first.
void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// For `a.txt` in process 1234 the first call gives `.a.txt.tmp.1234.0` and the next one
// `.a.txt.tmp.1234.1`. The process id keeps running processes apart and the counter keeps the
// calls of one process apart.
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: the atomic add alone gives each thread a different number, and no
  // other data depends on it.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  std::string out = ".";
  out.append(name);
  out += ".tmp.";
  out += std::to_string(static_cast<long long>(::getpid()));
  out += '.';
  out += std::to_string(n);
  return out;
}

// Creates a fresh temporary file beside `name`; returns its name and the open file.
IoResult<std::pair<std::string, File>> create_temporary(const Dir& dir, std::string_view name) {
  // A clash can still happen, for instance with a file left behind by an ended process that had
  // the same id. Each attempt draws a new counter value and so a new name; an error other than
  // AlreadyExists would not be cured by a new name and returns at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = temporary_name(name);
    auto file = dir.create_new(tmp);
    if (file) return std::pair<std::string, File>{std::move(tmp), std::move(*file)};
    if (file.error().kind != IoKind::AlreadyExists) return std::unexpected(file.error());
  }
  return std::unexpected(IoError::of(IoKind::AlreadyExists));
}

// Only a view of the same memory: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Splits "dir/name" into the directory (or ".") and the last part.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  // `a/b/c` gives `a/b` and `c`, `c` gives `.` and `c`, and `/c` gives `/` and `c`, where cutting
  // at the slash would leave an empty directory. A path ending in a slash gives an empty last
  // part, which `c_name` later refuses as InvalidFilename.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Reads from the file's current position to its end. `limit` counts only when `bounded` is true; a
// file of exactly `limit` bytes is accepted and one byte more is FileTooLarge.
IoResult<std::vector<std::uint8_t>> read_open_file(const File& file, std::uint64_t limit, bool bounded) {
  auto info = file.info();
  if (!info) return std::unexpected(info.error());
  if (info->kind == EntryKind::Directory) return std::unexpected(IoError::from_errno(EISDIR));
  if (info->kind != EntryKind::Regular) return std::unexpected(IoError::of(IoKind::NotRegularFile));
  // Refuses early on the reported size, before anything is allocated. The check inside the loop is
  // still needed for files that grow, or that report a size smaller than what they deliver.
  if (bounded && info->size > limit) return std::unexpected(IoError::of(IoKind::FileTooLarge));
  std::vector<std::uint8_t> out;
  // The reported size saves regrowing the vector, but at most 1 GiB is reserved on its word. A
  // larger file still reads in full, with the vector growing on the way.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(info->size, 1u << 30)));
  std::uint8_t buffer[65536];
  for (;;) {
    // A bounded read never asks for more than one byte past the bound.
    std::size_t want = sizeof buffer;
    if (bounded) {
      // `out` never holds more than `limit` bytes, so this subtraction cannot wrap. With a limit
      // of 10 and 10 bytes read, `room` is 0 and `want` is 1: a read of 0 bytes then proves the
      // end, and a read of 1 byte proves the file is too large.
      const std::uint64_t room = limit - out.size();
      // `room` is below the buffer size here, so `room + 1` is at most 65536 and still fits the
      // buffer.
      if (room < want) want = static_cast<std::size_t>(room) + 1;
    }
    auto n = file.read_some(std::span<std::uint8_t>(buffer, want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (bounded && out.size() + *n > limit) return std::unexpected(IoError::of(IoKind::FileTooLarge));
    // The size seen before reading is only a hint: the file may grow while it is read. A bounded
    // buffer doubles but never past the bound, so no allocation exceeds `limit` bytes.
    if (bounded && out.capacity() - out.size() < *n) {
      // Doubling keeps the number of copies low. The check above made sure that `out.size() + *n`
      // is within `limit`, so capping at `limit` still leaves room for this chunk and the insert
      // below does not reallocate.
      const std::uint64_t doubled = std::max<std::uint64_t>(2 * out.capacity(), out.size() + *n);
      out.reserve(static_cast<std::size_t>(std::min(doubled, limit)));
    }
    out.insert(out.end(), buffer, buffer + *n);
  }
  return out;
}

// Follows links, the last one included. O_NONBLOCK keeps the open of a FIFO from waiting for a
// writer, so the caller gets as far as the kind check that refuses it; O_NOCTTY keeps a terminal
// from becoming the controlling one.
IoResult<File> open_path_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new kind lacks a name. The return
// after it serves values outside the enumeration.
std::string_view io_kind_name(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::NotADirectory: return "NotADirectory";
    case IoKind::IsADirectory: return "IsADirectory";
    case IoKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoKind::FilesystemLoop: return "FilesystemLoop";
    case IoKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoKind::StorageFull: return "StorageFull";
    case IoKind::QuotaExceeded: return "QuotaExceeded";
    case IoKind::FileTooLarge: return "FileTooLarge";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidFilename: return "InvalidFilename";
    case IoKind::TooManyLinks: return "TooManyLinks";
    case IoKind::CrossesDevices: return "CrossesDevices";
    case IoKind::ResourceBusy: return "ResourceBusy";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::NotRegularFile: return "NotRegularFile";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::AddressInUse: return "AddressInUse";
    case IoKind::AddressNotAvailable: return "AddressNotAvailable";
    case IoKind::NetworkUnreachable: return "NetworkUnreachable";
    case IoKind::Other: return "Other";
  }
  return "Other";
}

// Several errno values can share one kind, so callers that need the exact cause read `os_code`,
// which `from_errno` keeps beside the kind. Values not listed become Other.
IoKind io_kind_from_errno(int error_number) noexcept {
  switch (error_number) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ELOOP: return IoKind::FilesystemLoop;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ENOSPC: return IoKind::StorageFull;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EINVAL: return IoKind::InvalidInput;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case EMLINK: return IoKind::TooManyLinks;
    case EXDEV: return IoKind::CrossesDevices;
    case EBUSY:
    case ETXTBSY: return IoKind::ResourceBusy;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // An expired timeout is reported like an operation that would block, so callers handle both in
    // one branch.
    case ETIMEDOUT: return IoKind::WouldBlock;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case EADDRINUSE: return IoKind::AddressInUse;
    case EADDRNOTAVAIL: return IoKind::AddressNotAvailable;
    case ENETUNREACH:
    case EHOSTUNREACH: return IoKind::NetworkUnreachable;
    default: return IoKind::Other;
  }
}

IoError IoError::from_errno(int error_number) noexcept {
  return IoError{io_kind_from_errno(error_number), error_number};
}

// With a system error the text is the system's own plus the number, such as `No such file or
// directory (os error 2)` in the C locale. An `os_code` of 0 means this library made the error
// itself, and the text then comes from the kind.
std::string IoError::message() const {
  if (os_code != 0) {
    char buffer[256];
    // This is the GNU form of strerror_r, which returns the text and may leave `buffer` unused, so
    // the returned pointer is the one to read.
    const char* text = ::strerror_r(os_code, buffer, sizeof buffer);
    std::string out = text != nullptr ? text : "unknown error";
    out += " (os error ";
    out += std::to_string(os_code);
    out += ')';
    return out;
  }
  switch (kind) {
    case IoKind::NotRegularFile: return "not a regular file";
    case IoKind::UnexpectedEof: return "unexpected end of file";
    case IoKind::FileTooLarge: return "file too large";
    case IoKind::InvalidFilename: return "invalid file name";
    case IoKind::AlreadyExists: return "entity already exists";
    case IoKind::FilesystemLoop: return "symbolic link refused";
    default: break;
  }
  std::string out(io_kind_name(kind));
  return out;
}

std::string_view entry_kind_name(EntryKind kind) noexcept {
  switch (kind) {
    case EntryKind::Regular: return "Regular";
    case EntryKind::Directory: return "Directory";
    case EntryKind::Symlink: return "Symlink";
    case EntryKind::Fifo: return "Fifo";
    case EntryKind::CharDevice: return "CharDevice";
    case EntryKind::BlockDevice: return "BlockDevice";
    case EntryKind::Socket: return "Socket";
    case EntryKind::Other: return "Other";
  }
  return "Other";
}

// ---------------------------------------------------------------------------------------------
// File

File::~File() { close_fd(fd_); }

// Closes the file held so far before taking over the other one, which is left empty. Assigning an
// empty `File` is therefore the way to close early, as `write_through_temporary` does. The self
// check keeps a self-assignment from closing the descriptor it is about to keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Hands the descriptor to the caller, who must close it from then on. The -1 left behind turns
// this object's destructor into a no-op.
int File::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Asks the descriptor and not a path, so the answer is about the file that is open even if its
// name now leads elsewhere.
IoResult<FileInfo> File::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

// May return fewer bytes than asked for. For a buffer that is not empty, 0 means the end of the
// file. A read interrupted by a signal before any data came is repeated, so callers do not see
// EINTR.
IoResult<std::size_t> File::read_some(std::span<std::uint8_t> buffer) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

IoResult<void> File::write_all(std::span<const std::uint8_t> bytes) const {
  // One write may take only a part. Of 10 bytes with 4 taken, the next round writes 6 bytes from
  // offset 4. Empty input makes no system call and succeeds; after an error, a first part may
  // already be in the file.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes nothing and reports no error would make this loop run forever, so it is
    // turned into an I/O error.
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> File::write_all(std::string_view text) const { return write_all(bytes_of(text)); }

// Returns once the system reports the contents as flushed to the device. The name of a new file
// belongs to its directory, which needs a flush of its own through `Dir::sync`.
IoResult<void> File::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Dir

Dir::~Dir() { close_fd(fd_); }

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Same contract as `File::release`: the caller owns the descriptor afterwards and this object is
// empty.
int Dir::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Follows links in every part of the path. O_DIRECTORY makes the open fail with ENOTDIR for
// anything that is not a directory.
IoResult<Dir> Dir::open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return Dir(fd);
}

// Refuses a link only as the last part of the path; links in the parts before it are followed.
IoResult<Dir> Dir::open_no_follow(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A final link is ELOOP, or ENOTDIR when O_DIRECTORY is checked first: tell which it was.
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(IoError{IoKind::FilesystemLoop, ELOOP});
    return std::unexpected(IoError::from_errno(error));
  }
  return Dir(fd);
}

IoResult<FileInfo> Dir::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

namespace {

// The directory `name` under `dir`, held by an O_PATH handle: enough to look up what lies beneath
// it, which needs search permission only, as one resolution does. A link is FilesystemLoop and
// anything but a directory NotADirectory.
IoResult<Dir> hold_dir(const Dir& dir, std::string_view name) {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  // Owned from the start, so each return below closes it. O_PATH with O_NOFOLLOW succeeds on a
  // link, which is why the kind has to be tested afterwards.
  Dir held(::openat(dir.fd(), n->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!held.is_open()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(held.fd(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(IoError{IoKind::FilesystemLoop, ELOOP});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  return held;
}

}  // namespace

IoResult<Dir> Dir::open_dir(std::string_view name) const {
  // The entry itself is held first (O_PATH with O_NOFOLLOW holds a link as the link) and judged
  // from that handle, then the directory is opened through it: the kind reported is the kind of the
  // entry that was opened, even when the name is swapped for a link at the same moment.
  auto held = hold_dir(*this, name);
  if (!held) return std::unexpected(held.error());
  // An O_PATH handle cannot be listed or flushed, so the directory is opened again for reading.
  // Going through `.` of the held handle looks up no name that could have changed; this step needs
  // read permission on the directory.
  const int fd = ::openat(held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return Dir(fd);
}

// The process umask clears bits from `mode`. An entry already there under the name, of any kind,
// gives AlreadyExists.
IoResult<void> Dir::make_dir(std::string_view name, unsigned mode) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  if (::mkdirat(fd_, n->c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

// Describes the entry itself: a link is reported as Symlink and not as what it points to, so a
// dangling link is still found.
IoResult<FileInfo> Dir::entry_info(std::string_view name) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  struct stat st {};
  if (::fstatat(fd_, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return info_of(st);
}

// Opens a regular file for reading in two steps: judge the entry without opening it, then open it
// and judge again, since the name may lead to another entry by then. A link gives FilesystemLoop
// and other kinds NotRegularFile.
IoResult<File> Dir::open_regular(std::string_view name) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  // Look at the entry through an O_PATH handle first: it opens neither a FIFO nor a device.
  const int probe = ::openat(fd_, n->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return std::unexpected(last_error());
  struct stat st {};
  const int stat_result = ::fstat(probe, &st);
  // Kept before the close, which may change errno.
  const int stat_error = errno;
  ::close(probe);
  if (stat_result != 0) return std::unexpected(IoError::from_errno(stat_error));
  if (S_ISLNK(st.st_mode)) return std::unexpected(IoError{IoKind::FilesystemLoop, ELOOP});
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::of(IoKind::NotRegularFile));
  // Non-blocking and without following a link, so an entry swapped in meanwhile cannot make
  // this open wait; fstat then confirms what was opened.
  const int fd = ::openat(fd_, n->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(IoError{IoKind::FilesystemLoop, ELOOP});
    return std::unexpected(IoError::from_errno(error));
  }
  // Owned from here on, so the error returns below close the descriptor.
  File file(fd);
  auto info = file.info();
  if (!info) return std::unexpected(info.error());
  if (info->kind != EntryKind::Regular) return std::unexpected(IoError::of(IoKind::NotRegularFile));
  return file;
}

// O_EXCL makes the check and the creation one step: of several callers with the same name only one
// succeeds and the others get AlreadyExists. A link under that name, even a dangling one, counts
// as existing. The file is open for writing only.
IoResult<File> Dir::create_new(std::string_view name, unsigned mode) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  const int fd = ::openat(fd_, n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

// Removes the name, and a link is removed itself, not its target. Without AT_REMOVEDIR the call
// refuses a directory.
IoResult<void> Dir::remove_file(std::string_view name) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  if (::unlinkat(fd_, n->c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// Works on an empty directory only; one with entries gives DirectoryNotEmpty, so a caller has to
// clear it first.
IoResult<void> Dir::remove_dir(std::string_view name) const {
  auto n = c_name(name);
  if (!n) return std::unexpected(n.error());
  if (::unlinkat(fd_, n->c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

// Both names lie in this directory. An existing file at `to` is replaced in one step, so `to` has
// no moment without an entry.
IoResult<void> Dir::rename(std::string_view from, std::string_view to) const {
  auto f = c_name(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_name(to);
  if (!t) return std::unexpected(t.error());
  if (::renameat(fd_, f->c_str(), fd_, t->c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Like `rename`, but an existing `to` gives AlreadyExists and both entries stay as they were.
IoResult<void> Dir::rename_new(std::string_view from, std::string_view to) const {
  auto f = c_name(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_name(to);
  if (!t) return std::unexpected(t.error());
  if (::renameat2(fd_, f->c_str(), fd_, t->c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only EINVAL leads to the fallback. Other errors, EEXIST among them, are the answer.
  if (errno != EINVAL) return std::unexpected(last_error());
  // The file system has no rename that refuses to replace (some network and FUSE ones do not): a
  // hard link never replaces either, and the old name goes once the new one stands. If the old
  // name cannot go, the new one goes again, so a failure moves nothing.
  if (auto linked = link(from, to); !linked) return linked;
  // Between the link and this removal both names lead to the same file. Directories cannot take
  // this way, since Linux allows no hard links to them.
  if (auto removed = remove_file(from); !removed) {
    (void)remove_file(to);
    return removed;
  }
  return {};
}

// Adds a second name for the same file, with the contents shared and not copied. With flags 0 a
// symbolic link at `from` is linked itself and not followed.
IoResult<void> Dir::link(std::string_view from, std::string_view to) const {
  auto f = c_name(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_name(to);
  if (!t) return std::unexpected(t.error());
  if (::linkat(fd_, f->c_str(), fd_, t->c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<void> Dir::publish(std::string_view from, std::string_view to) const {
  auto f = c_name(from);
  if (!f) return std::unexpected(f.error());
  auto t = c_name(to);
  if (!t) return std::unexpected(t.error());
  // Linking fails with EEXIST when `to` is taken, which is what makes this a publish that never
  // replaces. The file is complete before the call, so `to` shows its full contents from the first
  // moment.
  if (::linkat(fd_, f->c_str(), fd_, t->c_str(), 0) != 0) return std::unexpected(last_error());
  if (::unlinkat(fd_, f->c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// Flushes the directory's entries, so that names created, renamed or removed in it survive a
// crash. It needs a handle opened for reading; fsync refuses an O_PATH one.
IoResult<void> Dir::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Writes `bytes` to a new temporary beside `name` and flushes it, then lets `finish` move it into
// place (rename over, or publish as new) and flushes the directory. A failed step removes the
// temporary.
template <class Finish>
IoResult<void> write_through_temporary(const Dir& dir, std::string_view name,
                                       std::span<const std::uint8_t> bytes, Finish finish) {
  // Checked before anything is created: the temporary name built from an empty `name` would itself
  // be valid, and the mistake would only show at the last step.
  if (auto n = c_name(name); !n) return std::unexpected(n.error());
  auto temp = create_temporary(dir, name);
  if (!temp) return std::unexpected(temp.error());
  auto& [tmp_name, file] = *temp;
  // The error is taken by value, so the closing and removing done here cannot change what is
  // returned. The result of the removal is dropped in favour of the first error.
  auto fail = [&](IoError error) -> IoResult<void> {
    file = File();
    (void)dir.remove_file(tmp_name);
    return std::unexpected(error);
  };
  if (auto w = file.write_all(bytes); !w) return fail(w.error());
  // The contents must be on disk before the name points at them. With the order reversed, a crash
  // could leave the final name on an empty or partial file.
  if (auto s = file.sync(); !s) return fail(s.error());
  file = File();
  if (auto f = finish(tmp_name); !f) return fail(f.error());
  // Makes the new name itself durable. An error here is returned although the file already stands
  // under its final name.
  return dir.sync();
}

}  // namespace

// Someone opening `name` gets either the whole old contents or the whole new ones. The result is a
// new file: it has the mode given by `create_new`, other hard links keep the old contents, and if
// `name` was a link, the link is replaced and its target left alone.
IoResult<void> Dir::replace_atomically(std::string_view name, std::span<const std::uint8_t> bytes) const {
  return write_through_temporary(*this, name, bytes,
                                 [&](const std::string& tmp) { return rename(tmp, name); });
}

IoResult<void> Dir::replace_atomically(std::string_view name, std::string_view text) const {
  return replace_atomically(name, bytes_of(text));
}

// Uses `publish` as the last step, so an existing `name` gives AlreadyExists and is not touched.
// That is found out only after the temporary has been written and flushed.
IoResult<void> Dir::write_new(std::string_view name, std::span<const std::uint8_t> bytes) const {
  return write_through_temporary(*this, name, bytes,
                                 [&](const std::string& tmp) { return publish(tmp, name); });
}

IoResult<void> Dir::write_new(std::string_view name, std::string_view text) const {
  return write_new(name, bytes_of(text));
}

IoResult<std::vector<DirEntry>> Dir::list() const {
  // A fresh open has a read position of its own. A duplicate of `fd_` would share one, and a
  // second listing would start where the first one ended.
  const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    // On failure the stream did not take over `copy`, so it is closed here, after errno has been
    // read. On success closedir closes it together with the stream.
    const IoError error = last_error();
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Without this reset an old errno value would turn a normal end into a failure.
    errno = 0;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int error = errno;
      if (error != 0) {
        ::closedir(stream);
        return std::unexpected(IoError::from_errno(error));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry item;
    item.name = std::string(name);
    switch (entry->d_type) {
      case DT_REG: item.kind = EntryKind::Regular; break;
      case DT_DIR: item.kind = EntryKind::Directory; break;
      case DT_LNK: item.kind = EntryKind::Symlink; break;
      case DT_FIFO: item.kind = EntryKind::Fifo; break;
      case DT_CHR: item.kind = EntryKind::CharDevice; break;
      case DT_BLK: item.kind = EntryKind::BlockDevice; break;
      case DT_SOCK: item.kind = EntryKind::Socket; break;
      // Some file systems do not fill in the type, so it is looked up by name. If that fails, for
      // instance because the entry has just been removed, the entry is still listed, as Other.
      default: {
        struct stat st {};
        item.kind = ::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of_mode(st.st_mode)
                                                                                 : EntryKind::Other;
      }
    }
    out.push_back(std::move(item));
  }
  ::closedir(stream);
  // The system gives entries in no fixed order, so sorting makes the result repeatable. The order
  // is by bytes: `B` comes before `a`, and `10` before `9`.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Free functions

namespace {

// `relative` resolved beneath the directory `root` in one call that refuses a link of any kind
// anywhere on the way, the last part's included; -1 when the call fails for any reason, a kernel
// or a sandbox without it included.
int open_beneath(int root, const std::string& relative, int flags) {
  // Zeroed because the kernel refuses the call if fields it does not expect are set. The size
  // passed below tells it which form of the structure this is.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// open_regular_beneath when nothing on the way is out of place. The entry is looked at through an
// O_PATH handle before it is opened, as the walk does. Anything else (a refusal, an error, a
// kernel without the call) leaves the answer to the walk.
std::optional<File> open_regular_resolved(const Dir& root, const std::string& relative) {
  // The kind is tested before the real open because opening a device can itself have effects. Both
  // calls resolve the path anew, so the opened file is checked again at the end.
  const int probe = open_beneath(root.fd(), relative, O_PATH);
  if (probe < 0) return std::nullopt;
  struct stat st {};
  const bool regular = ::fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
  ::close(probe);
  if (!regular) return std::nullopt;
  const int fd = open_beneath(root.fd(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  File file(fd);
  auto info = file.info();
  if (!info || info->kind != EntryKind::Regular) return std::nullopt;
  return file;
}

}  // namespace

// Opens a regular file below `root` without following a link at any part. The path is checked
// first, then one kernel call is tried, and if that gives no file the walk goes part by part and
// finds the exact error. Link and NotRegular stand for those two refusals; the rest is Io, such as
// a file where a directory is needed.
std::expected<File, WalkError> open_regular_beneath(const Dir& root, std::string_view relative) {
  auto invalid = [] { return std::unexpected(WalkError{WalkFault::Io, IoError::of(IoKind::InvalidFilename)}); };
  auto classify = [](const IoError& error) {
    if (error.kind == IoKind::FilesystemLoop) return WalkError{WalkFault::Link, error};
    if (error.kind == IoKind::NotRegularFile) return WalkError{WalkFault::NotRegular, error};
    return WalkError{WalkFault::Io, error};
  };
  // Every part is checked before anything is opened.
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (auto file = open_regular_resolved(root, std::string(relative))) return std::move(*file);
  // Part by part, from directory handles: the same opening, and the exact refusal.
  Dir current;
  const Dir* at = &root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view part =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (slash == std::string_view::npos) {
      auto file = at->open_regular(part);
      if (!file) return std::unexpected(classify(file.error()));
      return std::move(*file);
    }
    auto next = hold_dir(*at, part);
    if (!next) return std::unexpected(classify(next.error()));
    // The next directory is already open, so the move can close the previous one. `at` stays valid
    // because `current` itself does not change place.
    current = std::move(*next);
    at = &current;
    start = slash + 1;
  }
}

// Gives an absolute path with links, `.` and `..` resolved. Each part has to exist, so it cannot
// be used for a file yet to be created.
IoResult<std::string> canonicalize(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  // With a null buffer realpath allocates the result itself, hence the free after the copy.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_error());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

IoResult<std::vector<std::uint8_t>> read_file(const std::string& path) {
  auto file = open_path_for_reading(path);
  if (!file) return std::unexpected(file.error());
  // The limit of 0 is ignored because `bounded` is false; the size is then held back only by
  // memory.
  return read_open_file(*file, 0, false);
}

// Reads the whole file or fails: when it is larger than `limit`, no partial contents are returned.
IoResult<std::vector<std::uint8_t>> read_file_bounded(const std::string& path, std::uint64_t limit) {
  auto file = open_path_for_reading(path);
  if (!file) return std::unexpected(file.error());
  return read_open_file(*file, limit, true);
}

// The counterpart of `Dir::entry_info` for a path: links before the last part are followed, a link
// at the end is described itself.
IoResult<FileInfo> entry_info(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

// Refuses a link only as the last part, with FilesystemLoop from ELOOP; `open_regular_beneath` is
// the one that refuses links on the whole way. There is no O_PATH look beforehand, so the kind is
// judged after the open, which O_NONBLOCK keeps from waiting on a FIFO.
IoResult<File> open_regular(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(IoError::of(IoKind::InvalidFilename));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  File file(fd);
  auto info = file.info();
  if (!info) return std::unexpected(info.error());
  if (info->kind != EntryKind::Regular) return std::unexpected(IoError::of(IoKind::NotRegularFile));
  return file;
}

// Holding the parent open ties the temporary, the rename and the flush to one directory, even if
// the path leads elsewhere meanwhile. Links in the parent part are followed.
IoResult<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  auto [parent, name] = split_parent(path);
  auto dir = Dir::open(parent);
  if (!dir) return std::unexpected(dir.error());
  return dir->replace_atomically(name, bytes);
}

IoResult<std::vector<DirEntry>> list_dir(const std::string& path) {
  auto dir = Dir::open(path);
  if (!dir) return std::unexpected(dir.error());
  return dir->list();
}

}  // namespace sl_platform::fs
