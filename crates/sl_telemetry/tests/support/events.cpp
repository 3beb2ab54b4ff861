/*
 * Builds fixed, repeatable telemetry values: the same arguments give the same bytes and times, and
 * stamp combines the uuid and timestamp builders.
 */
#include "support/events.hpp"

#include <array>

namespace sl_telemetry::support {

Uuid uuid(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  b[8] = 0x80;
  // Runs after the loop because the version nibble replaces the high half of byte 6, so bits 12 to
  // 15 of n are not kept: 0xABCD ends as bytes 4B CD.
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[15] = 0x01;
  return *Uuid::from_bytes(b);
}

// The parse result is dereferenced unchecked, so text must be a timestamp that parse accepts.
UtcTimestamp timestamp(const char* text) { return *UtcTimestamp::parse(text); }

EventStamp stamp(std::uint64_t id, std::uint64_t monotonic_ms, std::uint64_t tick) {
  return EventStamp{uuid(id), timestamp(), monotonic_ms, tick};
}

ClientPerformance performance() {
  return ClientPerformance{Platform::Linux, Profile::Standard, 1000, 60, 16'667, 17'000, 18'000, 20'000, 0};
}

ServerHealth health() { return ServerHealth{1000, 30, 100, 200, 300, 400, 5'000'000, 2, 0}; }

namespace {
Digest32 filled(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}
}  // namespace

ClientIdentity client_identity() {
  ClientIdentity id;
  id.environment = Environment::Test;
  id.build_id = filled(0x11);
  id.source_ref.fill(0x22);
  id.catalog_ref = filled(0x33);
  id.session_ref = filled(0x44);
  id.realm_ref = filled(0x55);
  id.world_ref = filled(0x66);
  id.content_ref = filled(0x77);
  return id;
}

ServerIdentity server_identity() {
  // Values are positional. The lambda fills a Commit20 inline, since filled returns only a
  // Digest32.
  return ServerIdentity{Environment::Production, filled(0x11), [] {
                          Commit20 c;
                          c.fill(0x22);
                          return c;
                        }(),
                        filled(0x33), uuid(0xABCD), filled(0x55), filled(0x66), filled(0x77), 9};
}

}  // namespace sl_telemetry::support
