/*
 * Connects a host to a worker thread that exchanges command and reply files in a directory.
 * prepare_gui_drive makes the directory, a random session id and two bounded channels, starts the
 * worker and returns the Drive with the opposite channel ends. Commands then come out of
 * take_command, key verbs go to the host through host_command, and answers leave through send_ack
 * or send_reply. Both sides share one DriveFlags, whose running flag tells the worker to stop. The
 * snapshot functions build the JSON that reports timing and transport state.
 */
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
    // High half first, so byte 0x3A becomes "3a" and the 16 bytes fill the 32 reserved characters.
    id.push_back(HEX[b >> 4]);
    id.push_back(HEX[b & 0x0F]);
  }
  return id;
}

// The snapshot member is present in both outcomes, as null when there is none, so a reader finds
// the same set of names in each acknowledgement.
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
  // Order matters for the unsigned result: an interval that runs backwards counts as 0 instead of
  // wrapping to a huge number, and a long one stops at the cap.
  if (to <= from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(us), MICROSECOND_CAP);
}

json::Value service_snapshot(const ServiceObservation& observation, Instant now) {
  // An age equal to the freshness limit still counts as observed. A `now` earlier than the entry
  // does too, and its age is then reported as 0.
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

json::Value transport_snapshot(const joined::DiagnosticHost& host, Instant now) {
  const joined::DevelopmentSession& session = host.session();
  const joined::Counters counters = session.counters();
  const joined::Status status = session.status();
  const char* phase = status.state == joined::Status::State::AwaitingState ? "awaiting-state"
                      : status.state == joined::Status::State::Live        ? "live"
                                                                           : "stopped";
  json::Value liveness = nullptr;
  // Three cases stay apart: null when the session has no liveness to report, "fresh" with its two
  // times, and "not-fresh" without times, so that old numbers are not read as current ones.
  if (const std::optional<sl_transport::Liveness> seen = session.liveness()) {
    liveness = json::Value::object();
    if (seen->is_fresh()) {
      liveness.insert("kind", "fresh");
      liveness.insert("last_reply_ms", seen->last_reply_ms);
      liveness.insert("rtt_ms", seen->rtt_ms);
    } else {
      liveness.insert("kind", "not-fresh");
    }
  }
  json::Value outcomes = json::Value::array();
  for (const std::uint64_t count : host.core().terminal_counts()) outcomes.push(count);
  const bool input_allowed = host.developer_ready();
  json::Value scene_age = nullptr;
  // Null means that the session gives no age; a negative age is reported as 0, since the member is
  // unsigned.
  if (const auto age = session.last_applied_age(now)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*age).count();
    scene_age = ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  }
  json::Value doc = json::Value::object();
  doc.insert("phase", phase);
  doc.insert("liveness_last_observed", std::move(liveness));
  doc.insert("applied_frames", counters.applied_frames);
  doc.insert("pumps", counters.pumps);
  doc.insert("intents", counters.intents);
  doc.insert("original_outcomes", std::move(outcomes));
  doc.insert("input_allowed", input_allowed);
  doc.insert("scene_age_ms", std::move(scene_age));
  return doc;
}

// The switch names each key and has no default, so a compiler can warn when a new enumerator lacks
// a case; the final return covers a value outside the enumeration.
joined::Key host_key(Key key) noexcept {
  switch (key) {
    case Key::W: return joined::Key::W;
    case Key::A: return joined::Key::A;
    case Key::S: return joined::Key::S;
    case Key::D: return joined::Key::D;
    case Key::Q: return joined::Key::Q;
    case Key::E: return joined::Key::E;
  }
  return joined::Key::W;
}

reporting::ui::TextField report_field(TextField field) noexcept {
  switch (field) {
    case TextField::Description: return reporting::ui::TextField::Description;
    case TextField::Expected: return reporting::ui::TextField::Expected;
    case TextField::Steps: return reporting::ui::TextField::Steps;
  }
  return reporting::ui::TextField::Description;
}

// Runs the verbs that press keys and returns whether the host took them; other verbs yield false
// without touching the host. A Neutral must come first: Hold and Cycle are refused until it has
// set `armed`, and they also ask the host again whether it is ready.
bool Drive::host_command(joined::DiagnosticHost& host, const DriveVerb& verb, Instant now) {
  using joined::KeySignal;
  if (std::holds_alternative<Neutral>(verb)) {
    host.set_input_source(joined::InputSource::Developer);
    host.cancel_input();
    for (const joined::Key key : {joined::Key::W, joined::Key::A, joined::Key::S, joined::Key::D,
                                  joined::Key::ShiftLeft, joined::Key::ShiftRight, joined::Key::Tab, joined::Key::Q,
                                  joined::Key::E})
      host.developer_key(key, KeySignal::Release);
    // With the keys released, no hold is pending. Arming depends on the host's state after the
    // switch of input source, so a Neutral sent to a host that is not ready disarms the drive and
    // returns false.
    held.reset();
    armed = host.developer_ready();
    return armed;
  }
  if (const auto* hold = std::get_if<Hold>(&verb)) {
    // One hold at a time: a second one would overwrite the recorded key and its release time while
    // the first key is still down.
    if (!armed || !host.developer_ready() || held) return false;
    const joined::Key key = host_key(hold->key);
    host.developer_key(key, KeySignal::Press);
    // Records when the key is due to come up: a hold of 250 ms taken at `now` ends at now + 250
    // ms.
    held.emplace(key, now + std::chrono::milliseconds(hold->ms));
    return true;
  }
  if (const auto* cycle = std::get_if<Cycle>(&verb)) {
    if (!armed || !host.developer_ready()) return false;
    // Shift goes down before Tab and comes up after it, so that the whole Tab stroke happens with
    // Shift held.
    if (cycle->backwards) host.developer_key(joined::Key::ShiftLeft, KeySignal::Press);
    host.developer_key(joined::Key::Tab, KeySignal::Press);
    host.developer_key(joined::Key::Tab, KeySignal::Release);
    if (cycle->backwards) host.developer_key(joined::Key::ShiftLeft, KeySignal::Release);
    return true;
  }
  return false;
}

void Drive::observe_service(Instant entry, Instant exit, Instant deadline, std::uint64_t pumps,
                            std::uint64_t poll_budget_hits) {
  ServiceObservation next;
  // The spacing needs the previous entry time, so it is read before `service_` is replaced; the
  // first observation has none and leaves the spacing empty.
  if (service_) next.entry_spacing_us = capped_us(service_->entered, entry);
  next.entered = entry;
  next.duration_us = capped_us(entry, exit);
  // An entry before its deadline counts as 0 late, because capped_us yields 0 for an interval that
  // runs backwards.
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

// Tells the worker to leave its loop at the next pass. A moved-from shared_ptr is null, hence the
// check: an emptied Drive must not stop the worker of the one that now owns the flags.
Drive::~Drive() {
  if (flags_) flags_->running.store(false, std::memory_order_release);
}

// Does not wait. An empty channel and a closed one look the same to the caller.
std::optional<DriveCommand> Drive::take_command() {
  if (!commands_) return std::nullopt;
  auto command = commands_->try_receive();
  if (!command) return std::nullopt;
  return std::move(*command);
}

// A reply that cannot be queued stops the drive, because the reader of the directory would
// otherwise wait for an answer that is not coming.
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

// Id 7 gives "report-export-0007", without an extension.
std::string Drive::export_path(std::uint64_t id) const {
  return directory_ + "/" + numbered_name("report-export-", id, "");
}

// The directory comes first because the worker opens it as soon as it starts. Failures of either
// step become the same admission error, so the caller learns that the drive is unavailable but not
// why.
Result<Drive> prepare_gui_drive(const std::string& directory, std::span<const std::string> protected_files,
                                std::span<const std::string> content_roots, std::chrono::milliseconds pause) {
  auto unavailable = [] { return std::unexpected(Error(ErrorCode::Admission, DRIVE_UNAVAILABLE)); };
  auto prepared = prepare_drive_directory(directory, protected_files, content_roots);
  if (!prepared) return unavailable();
  std::string session = new_session_id();
  auto [commands_tx, commands_rx] = thread::bounded_channel<DriveCommand>(CHANNEL_CAPACITY);
  auto [replies_tx, replies_rx] = thread::bounded_channel<DriveReply>(CHANNEL_CAPACITY);
  auto flags = std::make_shared<DriveFlags>();
  // The session and the flags are copied here, since the Drive below needs them as well; the
  // channel ends are moved, one of each pair to either side.
  if (!spawn_drive_worker(*prepared, session, std::move(commands_tx), std::move(replies_rx), flags, pause)) {
    return unavailable();
  }
  return Drive(std::move(commands_rx), std::move(replies_tx), std::move(*prepared), std::move(session),
               std::move(flags));
}

}  // namespace sl_client_gpu::native_window::drive
