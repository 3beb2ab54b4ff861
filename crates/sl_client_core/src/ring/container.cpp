// The recording container: a 44-byte header and the records with their 32-byte headers.
#include <limits>
#include <string>

#include "le_bytes.hpp"
#include "sl_client_core/ring.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_core {

// Each kind reads its own pair of fields: bytes and declared for Torn, found and supported for
// SchemaVersion.
std::string RecordingError::message() const {
  std::string out;
  switch (kind) {
    case Kind::Torn:
      out = "a recording of " + std::to_string(bytes) + " bytes declares " +
            std::to_string(declared) +
            "; a short artifact is a torn one and is refused rather than replayed";
      break;
    case Kind::SchemaVersion:
      out = "recording schema_version " + std::to_string(found) +
            " is not readable by this build (supports " + std::to_string(supported) + ")";
      break;
  }
  return out;
}

std::string RecordingError::debug_form() const {
  namespace text = sl_platform::text;
  if (kind == Kind::Torn)
    return text::DebugStruct("Torn").field("bytes", bytes).field("declared", declared).finish();
  return text::DebugStruct("SchemaVersion")
      .field("found", found)
      .field("supported", supported)
      .finish();
}

// Sizes the whole artifact first, then fills it through raw offsets, so this sum must agree with
// how far offset advances below. Two records with 10-byte payloads take 44 + 2 * (32 + 10) = 128
// bytes.
std::vector<std::uint8_t> write_highlight_recording(const Recording& recording) {
  std::uint64_t total = CONTAINER_HEADER_BYTES;
  for (const RingRecord& r : recording.records) total += RECORD_HEADER_BYTES + r.payload.size();

  // Zero filling gives header bytes that no field covers a fixed value, so equal recordings
  // produce equal bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total), 0);
  std::uint8_t* p = out.data();
  constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // Clamps where a plain cast would wrap: a total of 4294967306 is stored as 4294967295, not as
  // 10.
  auto narrow = [](std::uint64_t v) {
    return static_cast<std::uint32_t>(v > U32_MAX ? U32_MAX : v);
  };
  // The fields are packed back to back: version at 0, total at 4, ticks at 8 and 16, four context
  // words from 24 and the record count at 40, ending at 44. The reader uses the same offsets.
  le::put<std::uint32_t>(p + 0, recording.schema_version);
  le::put<std::uint32_t>(p + 4, narrow(total));
  le::put<std::uint64_t>(p + 8, recording.from_tick);
  le::put<std::uint64_t>(p + 16, recording.keyframe_tick);
  for (std::size_t i = 0; i < 4; ++i) le::put<std::uint32_t>(p + 24 + 4 * i, recording.context[i]);
  le::put<std::uint32_t>(p + 40, narrow(recording.records.size()));

  std::size_t offset = CONTAINER_HEADER_BYTES;
  for (const RingRecord& r : recording.records) {
    std::uint8_t* h = p + offset;
    h[0] = record_tag(r.kind);
    le::put<std::uint32_t>(h + 1, narrow(r.payload.size()));
    le::put<std::uint64_t>(h + 5, r.first_tick);
    le::put<std::uint64_t>(h + 13, r.frame_tick);
    le::put<std::uint64_t>(h + 21, r.tick);
    offset += RECORD_HEADER_BYTES;
    std::copy(r.payload.begin(), r.payload.end(), p + offset);
    offset += r.payload.size();
  }
  return out;
}

// Returns either a complete recording or an error; records parsed before a failure are discarded.
std::expected<Recording, RecordingError> read_highlight_recording(
    std::span<const std::uint8_t> bytes) {
  // Every bound below is computed in 64-bit from 32-bit fields, so none can wrap.
  const std::uint64_t n = bytes.size();
  if (n < CONTAINER_HEADER_BYTES) return std::unexpected(RecordingError::torn(n, 44));
  const std::uint8_t* p = bytes.data();
  const std::uint32_t version = le::get<std::uint32_t>(p + 0);
  // The version is checked before the other fields, since their layout is only known for the
  // supported version.
  if (version != RECORDING_SCHEMA_VERSION)
    return std::unexpected(RecordingError::schema_version(version, RECORDING_SCHEMA_VERSION));
  const std::uint64_t total = le::get<std::uint32_t>(p + 4);
  // Only a declared total larger than the input is refused here; a longer input passes.
  if (total > n) return std::unexpected(RecordingError::torn(n, total));

  Recording out;
  out.from_tick = le::get<std::uint64_t>(p + 8);
  out.keyframe_tick = le::get<std::uint64_t>(p + 16);
  for (std::size_t i = 0; i < 4; ++i) out.context[i] = le::get<std::uint32_t>(p + 24 + 4 * i);
  const std::uint64_t count = le::get<std::uint32_t>(p + 40);
  // Bounds the count by the headers that could fit, before reserve allocates for it. With 108
  // bytes, (108 - 44) / 32 is 2, so a count of 3 is refused.
  if ((n - CONTAINER_HEADER_BYTES) / RECORD_HEADER_BYTES < count)
    return std::unexpected(RecordingError::torn(n, CONTAINER_HEADER_BYTES + RECORD_HEADER_BYTES * count));

  out.records.reserve(static_cast<std::size_t>(count));
  std::uint64_t offset = CONTAINER_HEADER_BYTES;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The subtraction cannot go below zero: offset starts at the header size, already checked
    // against n, and advances only to an end that passed the check against n.
    if (n - offset < RECORD_HEADER_BYTES)
      return std::unexpected(RecordingError::torn(n, offset + RECORD_HEADER_BYTES));
    const std::uint8_t* h = p + offset;
    const std::uint64_t length = le::get<std::uint32_t>(h + 1);
    const std::uint64_t end = offset + RECORD_HEADER_BYTES + length;
    if (end > n) return std::unexpected(RecordingError::torn(n, end));
    // A record with an unknown tag is skipped, yet its length was still checked and offset moves
    // past it, so later records stay readable.
    if (const auto kind = kind_of_tag(h[0])) {
      RingRecord r;
      r.kind = *kind;
      r.first_tick = le::get<std::uint64_t>(h + 5);
      r.frame_tick = le::get<std::uint64_t>(h + 13);
      r.tick = le::get<std::uint64_t>(h + 21);
      const std::uint8_t* body = h + RECORD_HEADER_BYTES;
      // The payload is copied, so the recording does not depend on the input buffer staying alive.
      r.payload.assign(body, body + length);
      out.records.push_back(std::move(r));
    }
    offset = end;
  }
  out.schema_version = RECORDING_SCHEMA_VERSION;
  return out;
}

}  // namespace sl_client_core
