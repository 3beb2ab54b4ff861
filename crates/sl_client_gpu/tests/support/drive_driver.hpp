#pragma once
// A test driver of the GUI drive: a temporary directory outside the source tree, a worker thread
// with its channels and flags, and the outside driver's side of the file protocol (commands
// written under a temporary name and renamed into place, reply files read with retries, since
// the worker creates them under their final names and then writes them).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sl_client_gpu/native_window/drive/worker.hpp"
#include "sl_platform/json.hpp"

namespace drive_test {

namespace drive = sl_client_gpu::native_window::drive;

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_text(const std::string& path, std::string_view text);
std::optional<std::string> read_text(const std::string& path);
bool exists(const std::string& path);

// The JSON document at `path` once it parses whole, or nothing after `timeout`.
std::optional<sl_platform::json::Value> wait_for_document(const std::string& path,
                                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

class DriveRun {
 public:
  // Prepares "<scratch>/drive" and starts the worker with a short pause between passes.
  explicit DriveRun(std::chrono::milliseconds pause = std::chrono::milliseconds(2));
  // Ends the channel as the window does when it drops its handle.
  ~DriveRun() { flags_->running.store(false, std::memory_order_release); }
  DriveRun(const DriveRun&) = delete;
  DriveRun& operator=(const DriveRun&) = delete;

  const std::string& dir() const { return dir_; }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  const std::string& session() const { return session_; }
  drive::DriveFlags& flags() { return *flags_; }
  sl_platform::thread::Receiver<drive::DriveCommand>& commands() { return *commands_; }
  sl_platform::thread::Sender<drive::DriveReply>& replies() { return *replies_; }
  void drop_replies() { replies_.reset(); }

  // A command document of schema 2 for this session.
  std::string command(std::uint64_t id, std::string_view verb, std::string_view args = "{}") const;
  // Writes "command.json" whole (temporary name, then rename).
  void put_command(std::string_view text) const;
  // Waits until neither "command.json" nor "consuming.json" exists, or the worker stopped.
  bool wait_taken(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The next command the worker handed over.
  std::optional<drive::DriveCommand> next_command(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the running flag to clear.
  bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  ScratchDir scratch_;
  std::string dir_;
  std::string session_ = "00112233445566778899aabbccddeeff";
  std::shared_ptr<drive::DriveFlags> flags_ = std::make_shared<drive::DriveFlags>();
  std::optional<sl_platform::thread::Receiver<drive::DriveCommand>> commands_;
  std::optional<sl_platform::thread::Sender<drive::DriveReply>> replies_;
};

// The outside driver of a running window's drive: it learns the session from "session.json",
// writes one command at a time (only when neither "command.json" nor "consuming.json" is there)
// and reads each acknowledgement, retrying while the file is still being written.
class WindowDriver {
 public:
  // Waits for "session.json" in `dir`; `session()` is empty when it never appeared.
  explicit WindowDriver(std::string dir, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& dir() const { return dir_; }
  std::string file(std::string_view name) const { return dir_ + "/" + std::string(name); }
  const std::string& session() const { return session_; }
  const sl_platform::json::Value& session_document() const { return session_document_; }
  // The id the next command carries.
  std::uint64_t next_id() const { return next_id_; }

  // A command document of `schema` for this session.
  std::string command(std::uint64_t id, std::string_view verb, std::string_view args = "{}",
                      std::string_view schema = "tessary.gui-drive.command/2") const;
  // Waits until the directory takes a command, then writes `text` whole as "command.json".
  bool put(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Sends the next command and waits for its acknowledgement document.
  std::optional<sl_platform::json::Value> round_trip(std::string_view verb, std::string_view args = "{}",
                                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The status of an acknowledgement ("dispatched", "refused"), or "<none>".
  static std::string status(const std::optional<sl_platform::json::Value>& ack);

 private:
  std::string dir_;
  std::string session_;
  sl_platform::json::Value session_document_;
  std::uint64_t next_id_ = 1;
};

}  // namespace drive_test
