/*
 * Turns telemetry events into JSON and holds the checks that values must pass beforehand.
 * Uuid::from_bytes and UtcTimestamp::parse admit only well-formed identifiers and times, and
 * Payload::is_valid tests ranges and ordering. The writers rely on this: they escape nothing and
 * emit members in the order of the calls. Members opens and closes one JSON object through its own
 * lifetime, so nested scopes become nested objects. write_payload serves both the bare
 * payload_json and the full event_envelope_json, which keeps the two payload texts identical.
 */
#include "sl_telemetry/event.hpp"

#include <charconv>

namespace sl_telemetry {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Two lowercase digits for each byte, high nibble first: 0x0A becomes "0a", so leading zeros are
// kept.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
}

void append_u64(std::string& out, std::uint64_t n) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
  // cannot run out of room.
  char buffer[20];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

// The members of one object, written in the order the caller gives (which is byte order).
class Members {
 public:
  // The constructor writes the opening brace and the destructor the closing one, so the object
  // must go out of scope before anything is written after it.
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  ~Members() { out_.push_back('}'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Writes the separating comma, the quoted name and the colon, then returns the output so the
  // caller can append any value, including a nested object. Exactly one value must follow each
  // call. Names are neither sorted nor checked for repeats, so byte order rests on the order of
  // the calls.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);  // member names are fixed ASCII identifiers
    out_.append("\":");
    return out_;
  }
  void number(std::string_view name, std::uint64_t n) { append_u64(key(name), n); }
  void text(std::string_view name, std::string_view s) {
    // Every text written here is a fixed ASCII word, a hex digest, a UUID or a timestamp.
    auto& o = key(name);
    o.push_back('"');
    o.append(s);
    o.push_back('"');
  }
  void hex(std::string_view name, std::span<const std::uint8_t> bytes) {
    auto& o = key(name);
    o.push_back('"');
    append_hex(o, bytes);
    o.push_back('"');
  }
  void uuid(std::string_view name, const Uuid& id) {
    auto& o = key(name);
    o.push_back('"');
    id.append_to(o);
    o.push_back('"');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// Centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap_year(unsigned year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Reads a fixed-width decimal field. It checks nothing: the range must lie inside the text and
// hold digits only, which parse establishes before calling it.
unsigned digits(std::string_view text, std::size_t at, std::size_t count) noexcept {
  unsigned n = 0;
  for (std::size_t i = 0; i < count; ++i) n = n * 10 + static_cast<unsigned>(text[at + i] - '0');
  return n;
}

// Writes one payload object, its keys in ascending byte order. A new member has to go in at its
// sorted place, not at the end.
void write_payload(std::string& out, const Payload& payload) {
  Members m(out);
  switch (payload.kind()) {
    case PayloadKind::ClientPerformance: {
      const auto& p = std::get<ClientPerformance>(payload.value);
      m.number("frame_max_us", p.frame_max_us);
      m.number("frame_p50_us", p.frame_p50_us);
      m.number("frame_p95_us", p.frame_p95_us);
      m.number("frame_p99_us", p.frame_p99_us);
      m.number("frames", p.frames);
      m.text("platform", json_text(p.platform));
      m.text("profile", json_text(p.profile));
      m.number("stalls", p.stalls);
      m.number("window_ms", p.window_ms);
      break;
    }
    case PayloadKind::ServerHealth: {
      const auto& p = std::get<ServerHealth>(payload.value);
      m.text("component", "supervisor");
      m.number("errors", p.errors);
      m.number("queue_depth", p.queue_depth);
      m.number("rss_bytes", p.rss_bytes);
      m.number("tick_max_us", p.tick_max_us);
      m.number("tick_p50_us", p.tick_p50_us);
      m.number("tick_p95_us", p.tick_p95_us);
      m.number("tick_p99_us", p.tick_p99_us);
      m.number("ticks", p.ticks);
      m.number("window_ms", p.window_ms);
      break;
    }
    case PayloadKind::PresenceSnapshot: {
      const auto& p = std::get<PresenceSnapshot>(payload.value);
      m.number("active_cells", p.active_cells);
      m.number("connected_accounts", p.connected_accounts);
      m.number("connected_sessions", p.connected_sessions);
      m.number("controlled_units", p.controlled_units);
      m.number("owned_units_online", p.owned_units_online);
      m.number("visibility_subscriptions", p.visibility_subscriptions);
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enumerations

std::string_view json_text(Environment value) noexcept {
  // Indexed by the enumerator's value, so the table must follow the order of the enumeration and
  // grow with it; a value beyond the table would read outside it. The other name tables here work
  // the same way.
  constexpr std::string_view NAMES[] = {"development", "test", "staging", "production"};
  return NAMES[static_cast<std::size_t>(value)];
}

std::string_view json_text(Platform value) noexcept {
  constexpr std::string_view NAMES[] = {"windows", "macos", "linux", "handheld", "other"};
  return NAMES[static_cast<std::size_t>(value)];
}

std::string_view json_text(Profile value) noexcept {
  constexpr std::string_view NAMES[] = {"standard", "hd", "compact"};
  return NAMES[static_cast<std::size_t>(value)];
}

std::string_view debug_name(Platform value) noexcept {
  constexpr std::string_view NAMES[] = {"Windows", "Macos", "Linux", "Handheld", "Other"};
  return NAMES[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------
// Uuid and UtcTimestamp

std::optional<Uuid> Uuid::from_bytes(std::span<const std::uint8_t, 16> bytes) noexcept {
  // The version is the high nibble of byte 6: 0x4A gives 4 and is accepted, while 0x70 gives 7 and
  // is refused. The nil UUID has version 0 and fails too.
  const unsigned version = bytes[6] >> 4;
  if (version < 1 || version > 5) return std::nullopt;
  // The top two bits of byte 8 must be 10, so 0x80 to 0xBF pass and 0xC1 does not.
  if ((bytes[8] & 0xC0) != 0x80) return std::nullopt;
  std::array<std::uint8_t, 16> copy;
  for (std::size_t i = 0; i < 16; ++i) copy[i] = bytes[i];
  return Uuid(copy);
}

// Groups of 4, 2, 2, 2 and 6 bytes give the usual 8-4-4-4-12 digits, 36 characters with the
// hyphens.
void Uuid::append_to(std::string& out) const {
  const std::span<const std::uint8_t> b(bytes_);
  append_hex(out, b.subspan(0, 4));
  out.push_back('-');
  append_hex(out, b.subspan(4, 2));
  out.push_back('-');
  append_hex(out, b.subspan(6, 2));
  out.push_back('-');
  append_hex(out, b.subspan(8, 2));
  out.push_back('-');
  append_hex(out, b.subspan(10, 6));
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

// Accepts exactly one form, such as 2024-02-29T23:59:59.999Z, and refuses everything else,
// including other fraction lengths and numeric offsets. Shape is tested first, then calendar
// ranges, and the text is stored unchanged.
std::optional<UtcTimestamp> UtcTimestamp::parse(std::string_view text) noexcept {
  // The length comes first because every later step indexes fixed positions up to 23.
  if (text.size() != 24) return std::nullopt;
  constexpr std::pair<std::size_t, char> SEPARATORS[] = {{4, '-'},  {7, '-'},  {10, 'T'}, {13, ':'},
                                                         {16, ':'}, {19, '.'}, {23, 'Z'}};
  for (auto [at, c] : SEPARATORS)
    if (text[at] != c) return std::nullopt;
  for (std::size_t i = 0; i < 24; ++i) {
    bool separator = false;
    for (auto [at, c] : SEPARATORS) separator = separator || at == i;
    // Each position that is not a separator must be an ASCII digit; without this the subtraction
    // in digits would yield nonsense numbers.
    if (!separator && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  }
  const unsigned year = digits(text, 0, 4);
  const unsigned month = digits(text, 5, 2);
  const unsigned day = digits(text, 8, 2);
  if (month < 1 || month > 12) return std::nullopt;
  constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month was checked above, so month - 1 stays inside the table. For 2023-02-29 the limit is
  // 28 and the date is refused; in 2024 it is 29.
  const unsigned month_days = month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
  if (year == 0 || day < 1 || day > month_days) return std::nullopt;
  // A seconds field of 60 is refused, so leap seconds cannot be expressed. The milliseconds need
  // no check, as three digits cannot exceed 999.
  if (digits(text, 11, 2) >= 24 || digits(text, 14, 2) >= 60 || digits(text, 17, 2) >= 60) return std::nullopt;
  UtcTimestamp stamp;
  text.copy(stamp.text_.data(), 24);
  return stamp;
}

// ---------------------------------------------------------------------------------------------
// Origins and payloads

std::string_view Origin::name() const noexcept { return is_client() ? "client_diagnostic" : "server_authority"; }

std::string_view Payload::type_text() const noexcept {
  // Indexed by the position of the active alternative, so the order here must match the order of
  // the variant's types.
  constexpr std::string_view NAMES[] = {"presence.snapshot", "server.health", "client.performance"};
  return NAMES[value.index()];
}

// Decides whether a payload may be queued; emit refuses it as Invalid otherwise. Zero counts are
// allowed except for ticks and frames, without which percentiles would describe nothing.
bool Payload::is_valid() const noexcept {
  switch (kind()) {
    case PayloadKind::PresenceSnapshot: {
      const auto& p = std::get<PresenceSnapshot>(value);
      for (std::uint64_t n : {p.connected_accounts, p.connected_sessions, p.controlled_units, p.owned_units_online,
                              p.active_cells, p.visibility_subscriptions})
        if (n > MAX_COUNT) return false;
      return true;
    }
    case PayloadKind::ServerHealth: {
      const auto& p = std::get<ServerHealth>(value);
      // The window runs from 1 ms to one hour, both ends included.
      if (p.window_ms < 1 || p.window_ms > 3'600'000) return false;
      if (p.ticks == 0) return false;
      // Percentiles must not decrease up to the maximum: 10, 20, 20, 35 passes, while 10, 30, 20,
      // 35 fails. Equal neighbours are fine.
      if (!(p.tick_p50_us <= p.tick_p95_us && p.tick_p95_us <= p.tick_p99_us && p.tick_p99_us <= p.tick_max_us))
        return false;
      for (std::uint64_t n : {p.window_ms, p.ticks, p.tick_p50_us, p.tick_p95_us, p.tick_p99_us, p.tick_max_us,
                              p.rss_bytes, p.queue_depth, p.errors})
        if (n > MAX_COUNT) return false;
      return true;
    }
    case PayloadKind::ClientPerformance: {
      const auto& p = std::get<ClientPerformance>(value);
      if (p.window_ms < 1 || p.window_ms > 3'600'000) return false;
      if (p.frames == 0) return false;
      // Stalls are bounded by the frames of the window; equality is allowed.
      if (p.stalls > p.frames) return false;
      if (!(p.frame_p50_us <= p.frame_p95_us && p.frame_p95_us <= p.frame_p99_us &&
            p.frame_p99_us <= p.frame_max_us))
        return false;
      for (std::uint64_t n : {p.window_ms, p.frames, p.frame_p50_us, p.frame_p95_us, p.frame_p99_us,
                              p.frame_max_us, p.stalls})
        if (n > MAX_COUNT) return false;
      return true;
    }
  }
  // Reached only if kind matches none of the cases above.
  return false;
}

PayloadJson payload_json(const Payload& payload) {
  PayloadJson out{payload.type_text(), {}};
  write_payload(out.json, payload);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Envelope

std::string event_envelope_json(const EventRecord& record, const Origin& origin) {
  std::string out;
  out.reserve(768);
  const auto common = [&](const auto& id, Members& m) {
    m.hex("build_id", id.build_id);
    m.hex("catalog_ref", id.catalog_ref);
  };
  {
  // This block ends before the return, so the envelope's closing brace is already in the string
  // when it is handed back.
  Members m(out);
  if (const auto* client = std::get_if<ClientIdentity>(&origin.identity)) {
    common(*client, m);
    {
      // The inner scope closes the context object before the outer one writes its next member;
      // both append to the same string.
      Members c(m.key("context"));
      // Written as a literal because encode_batch drops client records whose consent is absent or
      // outdated before they get here.
      c.key("consent").append("true");
      c.hex("content_ref", client->content_ref);
      c.hex("realm_ref", client->realm_ref);
      c.hex("session_ref", client->session_ref);
      c.hex("world_ref", client->world_ref);
    }
    m.text("environment", json_text(client->environment));
  } else {
    const auto& server = std::get<ServerIdentity>(origin.identity);
    common(server, m);
    {
      Members c(m.key("context"));
      c.number("authority_epoch", server.authority_epoch);
      c.hex("content_ref", server.content_ref);
      c.hex("realm_ref", server.realm_ref);
      c.uuid("shard_id", server.shard_id);
      // The tick goes out only for server events; the client branch leaves it out.
      c.number("tick", record.stamp.tick);
      c.hex("world_ref", server.world_ref);
    }
    m.text("environment", json_text(server.environment));
  }
  m.uuid("event_id", record.stamp.event_id);
  m.text("occurred_at", record.stamp.occurred_at.as_str());
  m.text("origin", origin.name());
  // key returns the output right after the colon, so the payload object lands there as the
  // member's value.
  write_payload(m.key("payload"), record.payload);
  m.text("schema", EVENT_SCHEMA);
  // Both identity types carry a source_ref, so the visit needs no branch. It stands between schema
  // and type to keep the keys sorted.
  std::visit([&](const auto& id) { m.hex("source_ref", id.source_ref); }, origin.identity);
  m.text("type", record.payload.type_text());
  }  // closes the envelope
  return out;
}

}  // namespace sl_telemetry
