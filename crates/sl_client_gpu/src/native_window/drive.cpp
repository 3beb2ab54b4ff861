#include "sl_client_gpu/native_window/drive.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "sl_platform/crypto.hpp"

namespace sl_client_gpu::native_window::drive {

namespace json = sl_platform::json;
namespace thread = sl_platform::thread;

std::string new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  sl_platform::crypto::random_bytes(bytes);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const std::uint8_t b : bytes) {
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 0x0F]);
  }
  return id;
}

json::Value ack_document(std::string_view session, std::uint64_t id, bool dispatched,
                         std::optional<json::Value> snapshot) {
  json::Value doc = json::Value::object();
  doc.insert("id", id);
  doc.insert("meaning", ACK_MEANING);
  doc.insert("schema", ACK_SCHEMA);
  doc.insert("session", session);
  doc.insert("snapshot", snapshot ? std::move(*snapshot) : json::Value(nullptr));
  doc.insert("status", dispatched ? "dispatched" : "refused");
  return doc;
}

std::uint64_t capped_us(Instant from, Instant to) noexcept {
  if (to <= from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(us), MICROSECOND_CAP);
}

json::Value service_snapshot(const ServiceObservation& observation, Instant now) {
  const bool observed = now <= observation.entered || now - observation.entered <= SERVICE_FRESHNESS;
  json::Value doc = json::Value::object();
  doc.insert("availability", observed ? "observed" : "stale");
  doc.insert("age_us", capped_us(observation.entered, now));
  doc.insert("entry_spacing_us",
             observation.entry_spacing_us ? json::Value(*observation.entry_spacing_us) : json::Value(nullptr));
  doc.insert("duration_us", observation.duration_us);
  doc.insert("deadline_lateness_us", observation.deadline_lateness_us);
  doc.insert("duration_unit_cap_us", MICROSECOND_CAP);
  doc.insert("pumps", observation.pumps);
  doc.insert("poll_budget_hits", observation.poll_budget_hits);
  doc.insert("scope", "last-host-service-callback-only");
  return doc;
}

void Drive::observe_service(Instant entry, Instant exit, Instant deadline, std::uint64_t pumps,
                            std::uint64_t poll_budget_hits) {
  ServiceObservation next;
  if (service_) next.entry_spacing_us = capped_us(service_->entered, entry);
  next.entered = entry;
  next.duration_us = capped_us(entry, exit);
  next.deadline_lateness_us = capped_us(deadline, entry);
  next.pumps = pumps;
  next.poll_budget_hits = poll_budget_hits;
  service_ = next;
}

Drive::Drive(thread::Receiver<DriveCommand> commands, thread::Sender<DriveReply> replies, std::string directory,
             std::string session, std::shared_ptr<DriveFlags> flags)
    : commands_(std::move(commands)),
      replies_(std::move(replies)),
      directory_(std::move(directory)),
      session_(std::move(session)),
      flags_(std::move(flags)) {}

Drive::~Drive() {
  if (flags_) flags_->running.store(false, std::memory_order_release);
}

std::optional<DriveCommand> Drive::take_command() {
  if (!commands_) return std::nullopt;
  auto command = commands_->try_receive();
  if (!command) return std::nullopt;
  return std::move(*command);
}

void Drive::send_reply(DriveReply reply) {
  if (!replies_ || !replies_->try_send(std::move(reply))) {
    flags_->running.store(false, std::memory_order_release);
  }
}

void Drive::send_ack(std::uint64_t id, bool dispatched, std::optional<json::Value> snapshot) {
  send_reply(DriveReply{DriveReply::Ack{id, ack_document(session_, id, dispatched, std::move(snapshot))}});
}

std::string Drive::highlight_path(std::uint8_t slot) const {
  return directory_ + "/highlight-" + std::to_string(static_cast<unsigned>(slot)) + ".json";
}

std::string Drive::export_path(std::uint64_t id) const {
  return directory_ + "/" + numbered_name("report-export-", id, "");
}

Result<Drive> prepare_gui_drive(const std::string& directory, std::span<const std::string> protected_files,
                                std::span<const std::string> content_roots, std::chrono::milliseconds pause) {
  auto unavailable = [] { return std::unexpected(Error(ErrorCode::Admission, DRIVE_UNAVAILABLE)); };
  auto prepared = prepare_drive_directory(directory, protected_files, content_roots);
  if (!prepared) return unavailable();
  std::string session = new_session_id();
  auto [commands_tx, commands_rx] = thread::bounded_channel<DriveCommand>(CHANNEL_CAPACITY);
  auto [replies_tx, replies_rx] = thread::bounded_channel<DriveReply>(CHANNEL_CAPACITY);
  auto flags = std::make_shared<DriveFlags>();
  if (!spawn_drive_worker(*prepared, session, std::move(commands_tx), std::move(replies_rx), flags, pause)) {
    return unavailable();
  }
  return Drive(std::move(commands_rx), std::move(replies_tx), std::move(*prepared), std::move(session),
               std::move(flags));
}

}  // namespace sl_client_gpu::native_window::drive
