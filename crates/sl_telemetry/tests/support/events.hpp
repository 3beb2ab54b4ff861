#pragma once
// Builders of valid events and identities for the telemetry tests.
#include <cstdint>

#include "sl_telemetry/event.hpp"

namespace sl_telemetry::support {

// A version 4 identity whose bytes 0..7 spell `n` big-endian.
Uuid uuid(std::uint64_t n);
UtcTimestamp timestamp(const char* text = "2024-05-06T07:08:09.010Z");
EventStamp stamp(std::uint64_t id, std::uint64_t monotonic_ms = 0, std::uint64_t tick = 0);
// A valid client.performance summary (60 frames over 1000 ms).
ClientPerformance performance();
ServerHealth health();
// A client identity whose digests are filled with 0x11, 0x22, ... by field.
ClientIdentity client_identity();
ServerIdentity server_identity();

}  // namespace sl_telemetry::support
