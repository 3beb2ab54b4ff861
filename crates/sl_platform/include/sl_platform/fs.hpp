#pragma once
// POSIX file facilities.
//
// Everything that opens a file below a trusted directory walks the relative path one part at a
// time from a directory descriptor with O_NOFOLLOW, so a symbolic link anywhere on the way is
// refused by the kernel at the moment of opening (there is no separate check that could race
// with the open). Regular files are opened non-blocking and checked with fstat before a byte is
// read, so a FIFO or a device at a file's place is refused instead of waited on.
//
// Failures are `IoError` values: a closed `IoKind` with a fixed name plus the errno that caused
// it. `IoError::message()` prints the system's text and number, "No such file or directory (os
// error 2)". `IoKind` and its errno table are the whole platform layer's: sockets and started
// processes (sl_platform/net, sl_platform/process) give the same kinds for the same errno.
//
//   auto root = sl_platform::fs::Dir::open("/srv/pack");
//   auto file = sl_platform::fs::open_regular_beneath(*root, "meshes/a.glb");
//   // file->fault == WalkFault::Link when "meshes" is a symbolic link.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sl_platform::fs {

// The closed set of I/O failure kinds. Names are fixed (`io_kind_name`).
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  FilesystemLoop,
  ReadOnlyFilesystem,
  StorageFull,
  QuotaExceeded,
  FileTooLarge,
  InvalidInput,
  InvalidFilename,
  TooManyLinks,
  CrossesDevices,
  ResourceBusy,
  WouldBlock,  // a non-blocking call found nothing, or a receive timeout ran out
  Interrupted,
  UnexpectedEof,
  NotRegularFile,
  OutOfMemory,
  Unsupported,
  ConnectionRefused,  // the peer's port is closed (ICMP port unreachable on a connected socket)
  AddressInUse,
  AddressNotAvailable,
  NetworkUnreachable,
  Other,  // everything without a kind of its own
};

std::string_view io_kind_name(IoKind kind) noexcept;
IoKind io_kind_from_errno(int error_number) noexcept;

struct IoError {
  IoKind kind = IoKind::Other;
  int os_code = 0;  // the errno; 0 when the failure was found by this module, not the system

  static IoError from_errno(int error_number) noexcept;
  static IoError of(IoKind kind) noexcept { return IoError{kind, 0}; }

  // "No such file or directory (os error 2)"; without an errno, a fixed sentence of the kind.
  std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

enum class EntryKind : std::uint8_t {
  Regular,
  Directory,
  Symlink,
  Fifo,
  CharDevice,
  BlockDevice,
  Socket,
  Other,
};

std::string_view entry_kind_name(EntryKind kind) noexcept;

struct FileInfo {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

struct DirEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;  // of the entry itself; links are not followed

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// An open file descriptor. Move-only; closes on destruction.
class File {
 public:
  File() noexcept = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  int release() noexcept;

  IoResult<FileInfo> info() const;
  // One read of at most `buffer.size()` bytes (retried on EINTR); 0 at the end of the file.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> buffer) const;
  // Writes every byte (retrying short writes and EINTR).
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) const;
  IoResult<void> write_all(std::string_view text) const;
  // fsync.
  IoResult<void> sync() const;

 private:
  int fd_ = -1;
};

// An open directory descriptor. Move-only; closes on destruction.
class Dir {
 public:
  Dir() noexcept = default;
  explicit Dir(int fd) noexcept : fd_(fd) {}
  ~Dir();
  Dir(Dir&& other) noexcept : fd_(other.release()) {}
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // Opens a directory by path; links in `path` itself are followed (the caller trusts it).
  static IoResult<Dir> open(const std::string& path);
  // Opens a directory by path whose final component must not be a link (IoKind::FilesystemLoop);
  // links in the parts before it are followed.
  static IoResult<Dir> open_no_follow(const std::string& path);

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  int release() noexcept;

  // One child directory, never through a link (a link gives IoKind::FilesystemLoop).
  IoResult<Dir> open_dir(std::string_view name) const;
  // Creates the child directory `name` (mode 0700 before umask); an existing entry is AlreadyExists.
  IoResult<void> make_dir(std::string_view name, unsigned mode = 0700) const;
  // Metadata of the child entry itself (a link is described, not followed).
  IoResult<FileInfo> entry_info(std::string_view name) const;
  // Opens the child regular file for reading: no link, non-blocking, checked with fstat
  // (anything but a regular file is IoKind::NotRegularFile, a link IoKind::FilesystemLoop).
  IoResult<File> open_regular(std::string_view name) const;
  // Creates a new file that must not exist yet (O_CREAT | O_EXCL | O_NOFOLLOW), for writing.
  IoResult<File> create_new(std::string_view name, unsigned mode = 0600) const;
  IoResult<void> remove_file(std::string_view name) const;
  IoResult<void> remove_dir(std::string_view name) const;
  // rename(2) within this directory; replaces an existing `to`.
  IoResult<void> rename(std::string_view from, std::string_view to) const;
  // rename(2) within this directory that never replaces: an existing `to` (even a dangling link)
  // is AlreadyExists and nothing moves. Where the file system lacks such a rename, `from` is
  // linked as `to` and then removed.
  IoResult<void> rename_new(std::string_view from, std::string_view to) const;
  // A second name `to` (hard link) for the entry `from`; both names stay. An existing `to` is
  // AlreadyExists.
  IoResult<void> link(std::string_view from, std::string_view to) const;
  // Metadata of this directory itself (fstat of the descriptor).
  IoResult<FileInfo> info() const;
  // Publishes `from` under `to` by a hard link, then removes `from`. An existing `to` is
  // AlreadyExists and leaves `from` in place: a published file is never replaced.
  IoResult<void> publish(std::string_view from, std::string_view to) const;
  // Writes `bytes` to a new temporary file in this directory, flushes it, renames it over `name`
  // and flushes the directory. Readers see either the old or the new content, never a mix.
  IoResult<void> replace_atomically(std::string_view name, std::span<const std::uint8_t> bytes) const;
  IoResult<void> replace_atomically(std::string_view name, std::string_view text) const;
  // Writes `bytes` under a temporary name, flushes it and publishes it as the new file `name`.
  IoResult<void> write_new(std::string_view name, std::span<const std::uint8_t> bytes) const;
  IoResult<void> write_new(std::string_view name, std::string_view text) const;
  // Entries of this directory without "." and "..", sorted by the bytes of their names.
  IoResult<std::vector<DirEntry>> list() const;
  IoResult<void> sync() const;

 private:
  int fd_ = -1;
};

// Why `open_regular_beneath` refused.
enum class WalkFault : std::uint8_t {
  Link,        // a part of the path is a symbolic link
  NotRegular,  // the final entry is not a regular file (directory, FIFO, device, socket)
  Io,          // the system refused (missing entry, a file used as a directory, permissions)
};

struct WalkError {
  WalkFault fault = WalkFault::Io;
  IoError io;  // the system's error for WalkFault::Io; otherwise what the walk saw
};

// Opens `relative`, split at "/", beneath `root` as a regular file for reading, following no link
// in any part; the directories on the way need search permission only. The entry is looked at
// before it is opened, so a FIFO or a device found in its place is refused, not opened. Empty, "."
// and ".." parts are refused as IoKind::InvalidFilename (callers check their own path rules
// first). The root itself is not tested.
std::expected<File, WalkError> open_regular_beneath(const Dir& root, std::string_view relative);

// The absolute path with every link resolved (realpath).
IoResult<std::string> canonicalize(const std::string& path);

// Reads a whole regular file by path (non-blocking open, checked with fstat; a directory is
// IsADirectory, any other non-regular file NotRegularFile). No size bound.
IoResult<std::vector<std::uint8_t>> read_file(const std::string& path);
// As read_file, refusing a file longer than `limit` (IoKind::FileTooLarge) without reading past
// limit + 1 bytes, also when it grows while being read.
IoResult<std::vector<std::uint8_t>> read_file_bounded(const std::string& path, std::uint64_t limit);

// The metadata of the entry at `path` itself: a final link is described, not followed (lstat).
IoResult<FileInfo> entry_info(const std::string& path);
// Opens the regular file at `path` for reading without following a final link and without
// blocking on a FIFO: a link is FilesystemLoop, another non-regular entry NotRegularFile.
IoResult<File> open_regular(const std::string& path);

// Path-based conveniences over Dir for a file inside an existing directory.
IoResult<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
IoResult<std::vector<DirEntry>> list_dir(const std::string& path);

}  // namespace sl_platform::fs
