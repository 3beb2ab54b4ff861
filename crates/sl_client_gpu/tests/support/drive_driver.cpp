/*
 * Drives the GUI drive's file protocol from the outside, for tests. Commands are written under a
 * temporary name and renamed to "command.json", and answers are polled for until they parse as
 * JSON or a deadline passes. DriveRun starts a worker itself and holds the opposite ends of its
 * two channels, so a test can stand in for the window. WindowDriver has only the directory of a
 * running window: it first learns the session from "session.json", then sends numbered commands
 * and reads the matching "ack-" files.
 */
#include "support/drive_driver.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace drive_test {

namespace json = sl_platform::json;
namespace thread = sl_platform::thread;
using Clock = std::chrono::steady_clock;

ScratchDir::ScratchDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tessary_drive_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Passing an error_code selects the overload that reports failure without throwing, which a
  // destructor needs.
  std::error_code ignored;
  // Leave the permissions as they were set; remove_all needs write access to each directory.
  std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Returns nothing if the file can't be opened; an empty file gives an empty string.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// lstat does not follow links, so a dangling link at the path also counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<json::Value> wait_for_document(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto text = read_text(path)) {
      // A half-written document fails to parse and is read again a millisecond later. The deadline
      // is checked after the read, so even a zero timeout gets one attempt.
      if (auto value = json::parse(*text)) return *value;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DriveRun::DriveRun(std::chrono::milliseconds pause) {
  auto prepared = drive::prepare_drive_directory(scratch_ / "drive", {}, {});
  if (!prepared) throw std::runtime_error("drive directory: " + prepared.error().display());
  dir_ = *prepared;
  // The worker gets the sending end for commands and the receiving end for replies; the test keeps
  // the other two.
  auto [commands_tx, commands_rx] = thread::bounded_channel<drive::DriveCommand>(drive::CHANNEL_CAPACITY);
  auto [replies_tx, replies_rx] = thread::bounded_channel<drive::DriveReply>(drive::CHANNEL_CAPACITY);
  commands_.emplace(std::move(commands_rx));
  replies_.emplace(std::move(replies_tx));
  if (!drive::spawn_drive_worker(dir_, session_, std::move(commands_tx), std::move(replies_rx), flags_, pause)) {
    throw std::runtime_error("worker thread");
  }
}

// Verb and args are inserted unescaped, so args must already be JSON text. This also lets a test
// send malformed commands.
std::string DriveRun::command(std::uint64_t id, std::string_view verb, std::string_view args) const {
  return R"({"schema":"tessary.gui-drive.command/2","session":")" + session_ + R"(","id":)" + std::to_string(id) +
         R"(,"verb":")" + std::string(verb) + R"(","args":)" + std::string(args) + "}";
}

void DriveRun::put_command(std::string_view text) const {
  write_text(file("command.tmp"), text);
  // The rename makes the finished file appear in one step, so a reader never finds "command.json"
  // partly written.
  std::filesystem::rename(file("command.tmp"), file("command.json"));
}

bool DriveRun::wait_taken(std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // The order matters: a file renamed from the first name to the second between the two checks
    // is still seen. Testing the files before the flag lets a command taken by a worker that then
    // stopped count as taken.
    if (!exists(file("command.json")) && !exists(file("consuming.json"))) return true;
    if (!flags_->running.load()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::optional<drive::DriveCommand> DriveRun::next_command(std::chrono::milliseconds timeout) {
  auto got = commands_->receive_for(timeout);
  if (!got) return std::nullopt;
  return std::move(*got);
}

bool DriveRun::wait_stopped(std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // The acquire load pairs with a release store of the flag, so writes made before that store
    // are visible once this returns true.
    if (!flags_->running.load(std::memory_order_acquire)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

WindowDriver::WindowDriver(std::string dir, std::chrono::milliseconds timeout) : dir_(std::move(dir)) {
  auto document = wait_for_document(file("session.json"), timeout);
  // On a timeout the session stays empty and the document keeps its default value; the constructor
  // does not throw.
  if (!document) return;
  session_document_ = *document;
  if (const auto* session = document->find("session"); session && session->is_string()) session_ = session->as_string();
}

std::string WindowDriver::command(std::uint64_t id, std::string_view verb, std::string_view args,
                                  std::string_view schema) const {
  return R"({"schema":")" + std::string(schema) + R"(","session":")" + session_ + R"(","id":)" + std::to_string(id) +
         R"(,"verb":")" + std::string(verb) + R"(","args":)" + std::string(args) + "}";
}

bool WindowDriver::put(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (exists(file("command.json")) || exists(file("consuming.json"))) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  write_text(file("command.tmp"), text);
  std::filesystem::rename(file("command.tmp"), file("command.json"));
  return true;
}

std::optional<json::Value> WindowDriver::round_trip(std::string_view verb, std::string_view args,
                                                    std::chrono::milliseconds timeout) {
  // The id is used up even if put times out, so a late acknowledgement can't be taken for that of
  // a later command.
  const std::uint64_t id = next_id_++;
  // The timeout applies separately to sending and to waiting, so a call can last about twice as
  // long.
  if (!put(command(id, verb, args), timeout)) return std::nullopt;
  return wait_for_document(file(drive::numbered_name("ack-", id, ".json")), timeout);
}

std::string WindowDriver::status(const std::optional<json::Value>& ack) {
  if (!ack) return "<none>";
  const auto* status = ack->find("status");
  return status && status->is_string() ? status->as_string() : "<none>";
}

}  // namespace drive_test
