/*
 * Serves a drive directory from a detached thread: commands arrive as files and go to a channel,
 * replies arrive on another channel and become files. prepare_drive_directory makes the directory
 * beforehand and keeps it apart from the workspace, source files and content roots. The serve loop
 * then writes the session file and repeats passes of stop check, replies, directory check, one
 * command and a pause. Before a file is read, its kind, link count and identity are checked. An
 * error ends the loop, and run_drive_worker then tries to leave a refusal document.
 */
#include "sl_client_gpu/native_window/drive/worker.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "native_window/path_nesting.hpp"
#include "sl_client_gpu_paths.hpp"
#include "sl_platform/png.hpp"

namespace sl_client_gpu::native_window::drive {
namespace {

namespace fs = sl_platform::fs;
namespace json = sl_platform::json;
namespace thread = sl_platform::thread;

// Two kinds of failure run through these functions: a broken rule, marked as refused and shown
// with a fixed text, and an error from the system, which keeps its IoError.
std::unexpected<StorageError> refuse() { return std::unexpected(storage_refused()); }
std::unexpected<StorageError> os(const fs::IoError& e) { return std::unexpected(StorageError{false, e}); }

using paths::nested;
using paths::parent_of;

// Adds a slash just where one is missing, so that a parent of "/" gives "/name" and not "//name".
std::string join(const std::string& parent, const std::string& name) {
  std::string out = parent;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The members show the outcome: the size is left out when there was no picture, and `with_file`
// separates a file that failed, given as null, from one that does not apply, left out.
json::Value capture_document(std::string_view session, std::uint64_t id, std::string_view status,
                             const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size,
                             const std::optional<std::string>& file, bool with_file) {
  json::Value doc = json::Value::object();
  if (with_file) doc.insert("file", file ? json::Value(*file) : json::Value(nullptr));
  if (size) doc.insert("height", size->second);
  doc.insert("id", id);
  doc.insert("schema", CAPTURE_SCHEMA);
  doc.insert("scope", CAPTURE_SCOPE);
  doc.insert("session", session);
  doc.insert("status", status);
  if (size) doc.insert("width", size->first);
  return doc;
}

// Writes one reply; an error ends the loop.
StorageResult<void> write_reply(const fs::Dir& dir, const std::string& session, DriveReply& reply, DriveFlags& flags) {
  if (auto* ack = std::get_if<DriveReply::Ack>(&reply.kind)) {
    return write_drive_json(dir, numbered_name("ack-", ack->id, ".json"), ack->document);
  }
  if (auto* shot = std::get_if<DriveReply::Screenshot>(&reply.kind)) {
    const std::string png_name = numbered_name("screenshot-", shot->id, ".png");
    // A picture that cannot be written does not end the loop; the failure goes into the JSON
    // document instead. The picture comes before that document, so a reader who finds status
    // "written" can open the named file.
    const bool written = write_drive_screenshot(dir, png_name, shot->width, shot->height, shot->pixels).has_value();
    // Cleared after the attempt, whether or not it succeeded. The release store makes the work
    // before it visible to a thread that sees the cleared flag with an acquire load.
    flags.capture.store(false, std::memory_order_release);
    return write_drive_json(dir, numbered_name("screenshot-", shot->id, ".json"),
                            capture_document(session, shot->id, written ? "written" : "failed",
                                             std::pair{shot->width, shot->height},
                                             written ? std::optional<std::string>(png_name) : std::nullopt, true));
  }
  // The last alternative: std::get would throw if a further kind of reply were added without a
  // branch above.
  const auto& unavailable = std::get<DriveReply::ScreenshotUnavailable>(reply.kind);
  return write_drive_json(dir, numbered_name("screenshot-", unavailable.id, ".json"),
                          capture_document(session, unavailable.id, "unavailable", std::nullopt, std::nullopt, false));
}

// The directory still is the plain directory that the loop holds.
StorageResult<void> check_directory(const std::string& path, const fs::Dir& dir) {
  // Looks up the name afresh, while `dir` stays bound to the directory opened at the start;
  // comparing the two shows whether the name still leads there.
  auto info = fs::entry_info(path);
  if (!info) return os(info.error());
  if (auto st = require_plain(*info, true); !st) return st;
  auto held = dir.info();
  if (!held) return os(held.error());
  // Moved away, or replaced by another directory under the same name.
  if (held->device != info->device || held->inode != info->inode) return refuse();
  return {};
}

enum class Take : std::uint8_t { Nothing, Taken };

// Takes "command.json", if there is one, and hands its command over.
StorageResult<Take> take_command(const fs::Dir& dir, const std::string& session, std::uint64_t expected_id,
                                 thread::Sender<DriveCommand>& commands, std::vector<std::uint8_t>& buffer) {
  auto waiting = dir.entry_info(COMMAND_FILE);
  if (!waiting) {
    // The usual case between commands, so it is a result and not an error.
    if (waiting.error().kind == fs::IoKind::NotFound) return Take::Nothing;
    return os(waiting.error());
  }
  if (auto st = require_plain(*waiting, false); !st) return std::unexpected(st.error());
  // Refused before the rename, so an oversized file keeps its original name.
  if (waiting->size > MAX_COMMAND_BYTES) return refuse();
  // Any entry under the consuming name, a dangling link included, refuses.
  if (auto consuming = dir.entry_info(CONSUMING_FILE); consuming) {
    return refuse();
  } else if (consuming.error().kind != fs::IoKind::NotFound) {
    return os(consuming.error());
  }
  // From here on the writer's name is free again, while this command is read under a name of its
  // own.
  if (auto st = dir.rename_new(COMMAND_FILE, CONSUMING_FILE); !st) return os(st.error());

  auto file = dir.open_regular(CONSUMING_FILE);
  if (!file) {
    // A link or a special file under this name breaks the rules of the directory, so it counts as
    // a refusal; other open errors keep their system cause.
    if (file.error().kind == fs::IoKind::FilesystemLoop || file.error().kind == fs::IoKind::NotRegularFile) {
      return refuse();
    }
    return os(file.error());
  }
  // The check is repeated on the open handle, because the earlier one looked at a name, and a name
  // can point elsewhere by the time it is opened.
  if (auto st = check_custody(*file); !st) return std::unexpected(st.error());
  auto before = file->info();
  if (!before) return os(before.error());
  // The file renamed must be the file that was checked.
  if (before->device != waiting->device || before->inode != waiting->inode) return refuse();
  // One byte more than allowed: a file that has grown past the limit since the size check fills
  // that byte, and the parser then refuses its length.
  buffer.resize(MAX_COMMAND_BYTES + 1);
  std::size_t read = 0;
  while (read < buffer.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer.
    auto n = file->read_some(std::span<std::uint8_t>(buffer.data() + read, buffer.size() - read));
    if (!n) return os(n.error());
    if (*n == 0) break;
    read += *n;
  }
  auto after = file->info();
  if (!after) return os(after.error());
  // Detects a writer still at work: the size must be the same before and after and equal the bytes
  // read, and the modification time must not have moved.
  if (before->size != after->size || after->size != read || before->modified_ns != after->modified_ns) {
    return refuse();
  }
  if (auto st = check_custody(*file); !st) return std::unexpected(st.error());

  auto command = parse_drive_command(std::span<const std::uint8_t>(buffer.data(), read), session, expected_id);
  if (!command) return refuse();
  // A full channel is a refusal, not a reason to wait, so the worker does not block on a slow
  // consumer.
  if (!commands.try_send(std::move(*command))) return refuse();
  *file = fs::File{};  // closed before the name goes
  // Removed after the command was handed over. If this fails, the loop ends although the command
  // may still run, which is why the refusal document gives the outcomes as unknown.
  if (auto st = dir.remove_file(CONSUMING_FILE); !st) return os(st.error());
  return Take::Taken;
}

}  // namespace

std::string StorageError::display() const { return refused ? std::string(STORAGE_REFUSED_TEXT) : io.message(); }

StorageError storage_refused() noexcept { return StorageError{true, {}}; }

// Pads to at least four digits, so 7 gives "0007", while 12345 stays whole. The largest 64-bit id
// has 20 digits and fits the buffer.
std::string numbered_name(std::string_view prefix, std::uint64_t id, std::string_view extension) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(id));
  std::string name(prefix);
  name += digits;
  name += extension;
  return name;
}

StorageResult<void> require_plain(const fs::FileInfo& info, bool want_dir) {
  // A link is refused for files and directories alike, whatever it points to.
  if (info.kind == fs::EntryKind::Symlink) return refuse();
  if (want_dir) {
    if (info.kind != fs::EntryKind::Directory) return refuse();
    return {};
  }
  if (info.kind != fs::EntryKind::Regular) return refuse();
  // A second name could change the file from outside the directory.
  if (info.links != 1) return refuse();
  return {};
}

// Asks the open file and not its name, so the answer concerns the very file that will be read.
StorageResult<void> check_custody(const fs::File& file) {
  auto info = file.info();
  if (!info) return os(info.error());
  return require_plain(*info, false);
}

std::string build_workspace_root() { return sl_client_gpu::build_paths::WORKSPACE_ROOT; }

// Returns the directory's path with a canonical parent, which callers should use instead of the
// path they passed. The ancestors are checked as spelt, before canonicalize would resolve any
// links among them, and the directory is made after all the path checks have passed.
StorageResult<std::string> prepare_drive_directory(const std::string& path, std::span<const std::string> source_files,
                                                   std::span<const std::string> content_roots,
                                                   const std::string& workspace_root) {
  // 1. Absolute, and nothing there yet (not even a dangling link).
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return refuse();
  // Success of the lookup is the refusal here: an entry was found. A lookup error lets the path
  // through to the checks on its ancestors.
  if (fs::entry_info(path)) return refuse();
  // 3. A parent, and every ancestor a plain directory.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = parent_of(trimmed);
  if (parent.empty() || trimmed == "/") return refuse();
  // For "/srv/run/d1/" this visits "/srv/run", "/srv" and "/". The root is checked too, and then
  // ends the loop.
  for (std::string ancestor = parent;; ancestor = parent_of(ancestor)) {
    auto info = fs::entry_info(ancestor);
    if (!info) return os(info.error());
    if (auto st = require_plain(*info, true); !st) return std::unexpected(st.error());
    if (ancestor == "/") break;
  }
  // 4. The canonical parent and a final name.
  auto canonical_parent = fs::canonicalize(parent);
  if (!canonical_parent) return os(canonical_parent.error());
  const std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  // "." and ".." would name an existing directory instead of a new one.
  if (name.empty() || name == "." || name == "..") return refuse();
  // The new directory does not exist yet and so cannot be made canonical itself; its canonical
  // parent plus the name gives the form that the nesting checks compare.
  const std::string candidate = join(*canonical_parent, name);
  // 5-6. Never inside or around the workspace.
  if (workspace_root.empty() || workspace_root.front() != '/' || workspace_root == "/") return refuse();
  // The workspace root is fixed at build time and may be absent on this machine; its text is then
  // compared as it stands, instead of failing.
  auto workspace = fs::canonicalize(workspace_root);
  if (nested(candidate, workspace ? *workspace : workspace_root)) return refuse();
  // 7. Never inside or around the directory of a source file.
  for (const std::string& source : source_files) {
    // Trailing slashes must go before parent_path is asked: "/a/b/" would give "/a/b", but "/a/b"
    // gives "/a".
    std::string spelt = source;
    while (spelt.size() > 1 && spelt.back() == '/') spelt.pop_back();
    std::filesystem::path parent_path = std::filesystem::path(spelt).parent_path();
    // A bare file name such as "notes.txt" has no parent in its text, so the current directory
    // stands for it.
    if (parent_path.empty()) {
      std::error_code error;
      parent_path = std::filesystem::current_path(error);
      if (error) return refuse();
    }
    const std::string source_parent = parent_path.string();
    if (!fs::entry_info(source_parent)) return refuse();
    auto canonical = fs::canonicalize(source_parent);
    if (!canonical) return os(canonical.error());
    if (nested(candidate, *canonical)) return refuse();
  }
  // 8. Nor a content root.
  for (const std::string& root : content_roots) {
    auto canonical = fs::canonicalize(root);
    // A content root has to exist: without its canonical form the nesting cannot be judged, so the
    // error ends the preparation.
    if (!canonical) return os(canonical.error());
    if (nested(candidate, *canonical)) return refuse();
  }
  // 9-10. One level, then checked again.
  auto parent_dir = fs::Dir::open_no_follow(*canonical_parent);
  if (!parent_dir) return os(parent_dir.error());
  // Made through the open parent, so a change of the path's text meaning in between does not
  // redirect it. Mode 0700 gives access to the owner alone.
  if (auto st = parent_dir->make_dir(name, 0700); !st) return os(st.error());
  auto made = parent_dir->entry_info(name);
  if (!made) return os(made.error());
  if (auto st = require_plain(*made, true); !st) return std::unexpected(st.error());
  return candidate;
}

// Opens without following a link in the last place. The loop error is how a link shows up there,
// so it is reported as a refusal.
StorageResult<fs::Dir> open_drive_directory(const std::string& path) {
  auto dir = fs::Dir::open_no_follow(path);
  if (!dir) {
    if (dir.error().kind == fs::IoKind::FilesystemLoop) return refuse();
    return os(dir.error());
  }
  auto info = dir->info();
  if (!info) return os(info.error());
  if (auto st = require_plain(*info, true); !st) return std::unexpected(st.error());
  return std::move(*dir);
}

// Sorted members make the text independent of the order of insertion, and the size is checked
// before the file is created, so an oversized document leaves no file behind.
StorageResult<void> write_drive_json(const fs::Dir& dir, std::string_view name, const json::Value& value) {
  const std::string text = json::write(value, {.style = json::Style::Compact, .order = json::MemberOrder::Sorted});
  if (text.size() > MAX_JSON_BYTES) return refuse();
  auto file = dir.create_new(name, 0600);
  if (!file) return os(file.error());
  if (auto st = file->write_all(std::string_view(text)); !st) return os(st.error());
  return {};
}

StorageResult<void> write_drive_screenshot(const fs::Dir& dir, std::string_view name, std::uint32_t width,
                                           std::uint32_t height, std::span<const std::uint8_t> pixels) {
  if (width < 1 || width > MAX_SCREENSHOT_WIDTH || height < 1 || height > MAX_SCREENSHOT_HEIGHT) return refuse();
  // The pixels are RGBA, four bytes each: 2 by 3 needs exactly 24. The bounds above come first and
  // keep the product small.
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) return refuse();
  auto file = dir.create_new(name, 0600);
  if (!file) return os(file.error());
  // The encoder's buffer never grows past the file's budget; a refused encoding leaves the file
  // created and empty.
  auto png = sl_platform::png::encode_rgba8(width, height, pixels, {}, MAX_PNG_BYTES);
  if (!png) return refuse();
  if (auto st = file->write_all(std::span<const std::uint8_t>(*png)); !st) return os(st.error());
  return {};
}

// Returns the open file instead of a yes or no, so the caller reads the file that was checked even
// if its name is replaced later.
StorageResult<fs::File> hold_highlight(const std::string& path) {
  auto info = fs::entry_info(path);
  if (!info) return os(info.error());
  if (auto st = require_plain(*info, false); !st) return std::unexpected(st.error());
  auto file = fs::open_regular(path);
  if (!file) {
    if (file.error().kind == fs::IoKind::FilesystemLoop || file.error().kind == fs::IoKind::NotRegularFile) {
      return refuse();
    }
    return os(file.error());
  }
  if (auto st = check_custody(*file); !st) return std::unexpected(st.error());
  auto opened = file->info();
  if (!opened) return os(opened.error());
  // Ties the checked name to the opened file: a file swapped in between the two steps has another
  // device or inode number.
  if (opened->device != info->device || opened->inode != info->inode) return refuse();
  return std::move(*file);
}

json::Value session_document(std::string_view session) {
  json::Value doc = json::Value::object();
  doc.insert("max_command_bytes", MAX_COMMAND_BYTES);
  doc.insert("max_requests", MAX_REQUESTS);
  doc.insert("process", static_cast<std::uint32_t>(::getpid()));
  doc.insert("schema", SESSION_SCHEMA);
  doc.insert("session", session);
  doc.insert("status", SESSION_STATUS);
  return doc;
}

// Carries no request id, since the loop may fail between commands; the outcomes of those already
// handed over are not known here.
json::Value refusal_document(std::string_view session) {
  json::Value doc = json::Value::object();
  doc.insert("outcomes", "unknown");
  doc.insert("schema", REFUSAL_SCHEMA);
  doc.insert("session", session);
  doc.insert("status", "unavailable");
  return doc;
}

namespace {

StorageResult<void> serve(const fs::Dir& dir, const std::string& directory, const std::string& session,
                          thread::Sender<DriveCommand>& commands, thread::Receiver<DriveReply>& replies,
                          DriveFlags& flags, std::chrono::milliseconds pause) {
  // Written before the first command is looked for, so that a client can learn the session id that
  // its commands must repeat.
  if (auto st = write_drive_json(dir, SESSION_FILE, session_document(session)); !st) return st;
  std::uint64_t expected_id = 1;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(MAX_COMMAND_BYTES + 1);
  for (;;) {
    if (!flags.running.load(std::memory_order_acquire)) return {};
    // The limit keeps a steady stream of replies from holding up the directory check and the next
    // command.
    for (std::size_t i = 0; i < MAX_REPLIES_PER_PASS; ++i) {
      auto reply = replies.try_receive();
      if (!reply) {
        // The other side has gone, which is a normal end and leaves no refusal document; an empty
        // channel just ends this batch.
        if (reply.error() == thread::ReceiveError::Disconnected) return {};
        break;
      }
      if (auto st = write_reply(dir, session, *reply, flags); !st) return st;
    }
    // Repeated in each pass, before a command is taken, because the directory may be moved or
    // replaced while the loop sleeps.
    if (auto st = check_directory(directory, dir); !st) return st;
    auto taken = take_command(dir, session, expected_id, commands, buffer);
    if (!taken) return std::unexpected(taken.error());
    // The count moves on after a command was taken, not after an empty pass, so accepted ids run
    // 1, 2, 3 without gaps.
    if (*taken == Take::Taken) ++expected_id;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

// Borrows the channel ends and returns the result to the caller. Unlike run_drive_worker, it
// writes no refusal document and leaves the running flag as it is.
StorageResult<void> drive_worker_loop(const std::string& directory, const std::string& session,
                                      thread::Sender<DriveCommand>& commands, thread::Receiver<DriveReply>& replies,
                                      DriveFlags& flags, std::chrono::milliseconds pause) {
  auto dir = open_drive_directory(directory);
  if (!dir) return std::unexpected(dir.error());
  return serve(*dir, directory, session, commands, replies, flags, pause);
}

void run_drive_worker(const std::string& directory, const std::string& session,
                      thread::Sender<DriveCommand> commands, thread::Receiver<DriveReply> replies,
                      const std::shared_ptr<DriveFlags>& flags, std::chrono::milliseconds pause) {
  // The refusal document goes into the directory the loop held, never to whatever the path names
  // by then; a failure to write it changes nothing.
  if (auto dir = open_drive_directory(directory)) {
    // A stop through the flag or a closed channel returns success and skips the refusal document;
    // errors alone lead to it.
    if (!serve(*dir, directory, session, commands, replies, *flags, pause)) {
      (void)write_drive_json(*dir, REFUSAL_FILE, refusal_document(session));
    }
  }
  // Stored last and on each way out, including a directory that could not be opened, so a cleared
  // flag comes after any refusal document.
  flags->running.store(false, std::memory_order_release);
}

std::expected<void, std::error_code> spawn_drive_worker(std::string directory, std::string session,
                                                        thread::Sender<DriveCommand> commands,
                                                        thread::Receiver<DriveReply> replies,
                                                        std::shared_ptr<DriveFlags> flags,
                                                        std::chrono::milliseconds pause) {
  // std::function needs a copyable body: the channel ends travel in a shared box.
  struct Ends {
    thread::Sender<DriveCommand> commands;
    thread::Receiver<DriveReply> replies;
  };
  auto ends = std::make_shared<Ends>(Ends{std::move(commands), std::move(replies)});
  return thread::spawn_detached(std::string(WORKER_THREAD_NAME),
                                [directory = std::move(directory), session = std::move(session), ends,
                                 flags = std::move(flags), pause]() mutable {
                                  // Moving the ends out makes this body fit for a single run. As
                                  // parameters they are destroyed when the worker returns, which
                                  // lets the other side notice the closed channels.
                                  run_drive_worker(directory, session, std::move(ends->commands),
                                                   std::move(ends->replies), flags, pause);
                                  ends.reset();
                                });
}

}  // namespace sl_client_gpu::native_window::drive
