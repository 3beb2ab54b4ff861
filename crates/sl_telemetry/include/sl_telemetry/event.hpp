#pragma once
// sl_telemetry/event: what one telemetry event is, how it is validated and how it is written.
//
// An event is a payload (one of three kinds) plus a stamp (identity, wall-clock time, monotonic
// milliseconds, tick), written under the identity of its queue's origin as one compact JSON
// object "tessary.telemetry_event/1" whose members come in ascending byte order at every level.
//
//   auto id = Uuid::from_bytes({0x00,0x11,0x22,0x33,0x44,0x55,0x46,0x77,0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,0xff});
//   id->to_string()                                   == "00112233-4455-4677-8899-aabbccddeeff"
//   UtcTimestamp::parse("2024-02-29T23:59:59.999Z")    // a value; "2023-02-29T..." gives none
//   Payload(ClientPerformance{...}).is_valid()         // the queue's validation rule
//
// Nothing here performs I/O, reads a clock or starts a thread. Uuid, UtcTimestamp and the
// payload records are fixed-size values without heap storage, so an event fits a queue slot.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace sl_telemetry {

// The largest number an event may carry: every number of the JSON is exact as a double.
inline constexpr std::uint64_t MAX_COUNT = (std::uint64_t{1} << 53) - 1;
inline constexpr std::string_view EVENT_SCHEMA = "tessary.telemetry_event/1";

// ---------------------------------------------------------------------------------------------
// Enumerations

enum class Environment : std::uint8_t { Development, Test, Staging, Production };
enum class Platform : std::uint8_t { Windows, Macos, Linux, Handheld, Other };
enum class Profile : std::uint8_t { Standard, Hd, Compact };

// JSON texts: "development", "windows", "standard", ...
std::string_view json_text(Environment value) noexcept;
std::string_view json_text(Platform value) noexcept;
std::string_view json_text(Profile value) noexcept;
// The variant name: "Windows", "Macos", "Linux", "Handheld", "Other".
std::string_view debug_name(Platform value) noexcept;

// ---------------------------------------------------------------------------------------------
// Validated values

// Uuid
//   16 bytes whose version (high nibble of byte 6) is 1 to 5 and whose variant (two high bits of
//   byte 8) is 1 0. There is no other way to make one than from_bytes.
class Uuid {
 public:
  static std::optional<Uuid> from_bytes(std::span<const std::uint8_t, 16> bytes) noexcept;

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  // 36 characters: lower-case hex in groups of 8-4-4-4-12 joined by "-".
  std::string to_string() const;
  void append_to(std::string& out) const;

  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) noexcept : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_;
};

// UtcTimestamp
//   The 24 ASCII bytes YYYY-MM-DDTHH:MM:SS.mmmZ of a real calendar instant (year 0001 to 9999,
//   no leap second). Stores the text itself.
class UtcTimestamp {
 public:
  static std::optional<UtcTimestamp> parse(std::string_view text) noexcept;

  std::string_view as_str() const noexcept { return {text_.data(), text_.size()}; }

  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;

 private:
  UtcTimestamp() noexcept = default;
  std::array<char, 24> text_{};
};

// EventStamp
//   Supplied by the emitter with every event. `monotonic_ms` drives the queue's rate window and
//   is never written; `tick` (at most MAX_COUNT) is written only in the server context.
struct EventStamp {
  Uuid event_id;
  UtcTimestamp occurred_at;
  std::uint64_t monotonic_ms = 0;
  std::uint64_t tick = 0;
};

// ---------------------------------------------------------------------------------------------
// Origins

using Digest32 = std::array<std::uint8_t, 32>;
using Commit20 = std::array<std::uint8_t, 20>;

struct ClientIdentity {
  Environment environment = Environment::Test;
  Digest32 build_id{};
  Commit20 source_ref{};
  Digest32 catalog_ref{};
  Digest32 session_ref{};
  Digest32 realm_ref{};
  Digest32 world_ref{};
  Digest32 content_ref{};
};

struct ServerIdentity {
  Environment environment = Environment::Test;
  Digest32 build_id{};
  Commit20 source_ref{};
  Digest32 catalog_ref{};
  Uuid shard_id;
  Digest32 realm_ref{};
  Digest32 world_ref{};
  Digest32 content_ref{};
  std::uint64_t authority_epoch = 0;
};

// Origin: `client_diagnostic` with a ClientIdentity or `server_authority` with a ServerIdentity.
struct Origin {
  std::variant<ClientIdentity, ServerIdentity> identity;

  bool is_client() const noexcept { return identity.index() == 0; }
  // "client_diagnostic" or "server_authority".
  std::string_view name() const noexcept;
};

// ---------------------------------------------------------------------------------------------
// Payloads

struct PresenceSnapshot {
  std::uint64_t connected_accounts = 0;
  std::uint64_t connected_sessions = 0;
  std::uint64_t controlled_units = 0;
  std::uint64_t owned_units_online = 0;
  std::uint64_t active_cells = 0;
  std::uint64_t visibility_subscriptions = 0;
  friend bool operator==(const PresenceSnapshot&, const PresenceSnapshot&) = default;
};

struct ServerHealth {
  std::uint64_t window_ms = 0;
  std::uint64_t ticks = 0;
  std::uint64_t tick_p50_us = 0;
  std::uint64_t tick_p95_us = 0;
  std::uint64_t tick_p99_us = 0;
  std::uint64_t tick_max_us = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t queue_depth = 0;
  std::uint64_t errors = 0;
  friend bool operator==(const ServerHealth&, const ServerHealth&) = default;
};

struct ClientPerformance {
  Platform platform = Platform::Other;
  Profile profile = Profile::Standard;
  std::uint64_t window_ms = 0;
  std::uint64_t frames = 0;
  std::uint64_t frame_p50_us = 0;
  std::uint64_t frame_p95_us = 0;
  std::uint64_t frame_p99_us = 0;
  std::uint64_t frame_max_us = 0;
  std::uint64_t stalls = 0;
  friend bool operator==(const ClientPerformance&, const ClientPerformance&) = default;
};

enum class PayloadKind : std::uint8_t { PresenceSnapshot, ServerHealth, ClientPerformance };

// Payload: one of the three kinds, stored inline.
struct Payload {
  std::variant<PresenceSnapshot, ServerHealth, ClientPerformance> value;

  Payload(PresenceSnapshot p) noexcept : value(p) {}
  Payload(ServerHealth p) noexcept : value(p) {}
  Payload(ClientPerformance p) noexcept : value(p) {}

  PayloadKind kind() const noexcept { return static_cast<PayloadKind>(value.index()); }
  // "presence.snapshot", "server.health" or "client.performance".
  std::string_view type_text() const noexcept;
  // The payload rules, checked in order; the first failure decides.
  bool is_valid() const noexcept;
};

struct PayloadJson {
  std::string_view type;  // the event type text
  std::string json;       // the compact object, members in byte order
};
PayloadJson payload_json(const Payload& payload);

// ---------------------------------------------------------------------------------------------
// The queued record

// EventRecord
//   One queue slot: the payload, the producer's sequence number, the stamp and the consent epoch
//   current when the event was queued. Exactly 152 bytes, trivially copyable.
struct EventRecord {
  Payload payload;
  std::uint64_t sequence = 0;
  EventStamp stamp;
  std::uint64_t consent_epoch = 0;
};
inline constexpr std::size_t RECORD_BYTES = 152;
static_assert(sizeof(Payload) == 80);
static_assert(sizeof(EventRecord) == RECORD_BYTES);
static_assert(std::is_trivially_copyable_v<EventRecord>);

// event_envelope_json
//   The compact JSON text of one event under `origin`, without a line break. Cannot fail on a
//   record the queue accepted.
std::string event_envelope_json(const EventRecord& record, const Origin& origin);

}  // namespace sl_telemetry
