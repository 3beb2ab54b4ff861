/*
 * Keeps tagged, length-prefixed records in one circular byte buffer and cuts out a run of them
 * that starts at a keyframe. A push evicts records from head_ until the new one fits, then writes
 * it at head_ + used_. There is no index: readers start at head_ and step by the length in each
 * header, so head_, used_ and records_ must change together. An export takes the latest keyframe
 * at or before the requested tick and everything after it whose tag has a known kind.
 */
#include "sl_client_core/ring.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "le_bytes.hpp"

namespace sl_client_core {

std::string NoKeyframe::message() const {
  std::string out = "no keyframe precedes tick ";
  out += std::to_string(tick);
  out += "; the ring holds ";
  out += std::to_string(keyframes);
  out +=
      " keyframe(s), all later. A delta stream has no middle, so this is a refusal rather than a "
      "truncated artifact (ADR-0019 \u00a71a)";
  return out;
}

// Small requests are raised to the minimum. The buffer must not be empty, because positions are
// reduced modulo its size.
RecordingRing RecordingRing::with_capacity(std::size_t capacity) {
  return RecordingRing(std::max(capacity, RING_MIN_CAPACITY_BYTES));
}

// Splits the copy where the buffer ends: with capacity 100, 29 bytes at position 90 put 10 at the
// end and 19 at the start. pos may exceed the capacity, but bytes must not be longer than it; push
// checks that first.
void RecordingRing::write_at(std::size_t pos, std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t cap = buffer_.size();
  pos %= cap;
  const std::size_t first = std::min(bytes.size(), cap - pos);
  std::copy_n(bytes.data(), first, buffer_.data() + pos);
  std::copy_n(bytes.data() + first, bytes.size() - first, buffer_.data());
}

void RecordingRing::read_at(std::size_t pos, std::span<std::uint8_t> out) const noexcept {
  const std::size_t cap = buffer_.size();
  pos %= cap;
  const std::size_t first = std::min(out.size(), cap - pos);
  std::copy_n(buffer_.data() + pos, first, out.data());
  std::copy_n(buffer_.data(), out.size() - first, out.data() + first);
}

RecordingRing::Header RecordingRing::header_at(std::size_t pos) const noexcept {
  std::array<std::uint8_t, RECORD_HEADER_BYTES> raw{};
  // The header may straddle the end of the buffer, so it is gathered into a flat array before
  // decoding. The offsets must match those written by push.
  read_at(pos, raw);
  Header h;
  h.tag = raw[0];
  h.length = le::get<std::uint32_t>(raw.data() + 1);
  h.first_tick = le::get<std::uint64_t>(raw.data() + 5);
  h.frame_tick = le::get<std::uint64_t>(raw.data() + 13);
  h.tick = le::get<std::uint64_t>(raw.data() + 21);
  return h;
}

void RecordingRing::evict_oldest() noexcept {
  if (records_ == 0) return;
  // The size comes from the header at head_, so it has to be read before head_ moves.
  const Header h = header_at(head_);
  const std::size_t size = static_cast<std::size_t>(h.length) + RECORD_HEADER_BYTES;
  head_ = (head_ + size) % buffer_.size();
  used_ = used_ > size ? used_ - size : 0;
  records_ -= 1;
  if (h.tag == record_tag(RecordKind::Keyframe) && keyframes_ > 0) keyframes_ -= 1;
}

// Refusals happen before any eviction, so a record that is too large leaves the ring unchanged. An
// accepted one may drop several old records.
std::expected<void, RecordTooLarge> RecordingRing::push(RecordKind kind,
                                                        std::span<const std::uint8_t> payload,
                                                        std::uint64_t first_tick,
                                                        std::uint64_t frame_tick,
                                                        std::uint64_t tick) noexcept {
  const std::size_t cap = buffer_.size();
  std::size_t needed = 0;
  // On overflow needed becomes the largest size_t, so the reported size is not a small wrapped
  // number.
  if (__builtin_add_overflow(payload.size(), RECORD_HEADER_BYTES, &needed))
    needed = std::numeric_limits<std::size_t>::max();
  if (cap < needed || payload.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(RecordTooLarge{needed, cap});

  while (used_ + needed > cap && records_ > 0) evict_oldest();
  // With no records left nothing is in use, and the new record starts at head_ wherever that is.
  if (records_ == 0) used_ = 0;

  std::array<std::uint8_t, RECORD_HEADER_BYTES> header{};
  header[0] = record_tag(kind);
  le::put<std::uint32_t>(header.data() + 1, static_cast<std::uint32_t>(payload.size()));
  le::put<std::uint64_t>(header.data() + 5, first_tick);
  le::put<std::uint64_t>(header.data() + 13, frame_tick);
  le::put<std::uint64_t>(header.data() + 21, tick);

  const std::size_t pos = (head_ + used_) % cap;
  write_at(pos, header);
  write_at(pos + RECORD_HEADER_BYTES, payload);
  used_ += needed;
  records_ += 1;
  if (kind == RecordKind::Keyframe) keyframes_ += 1;
  return {};
}

std::vector<RingRecord> RecordingRing::records() const {
  std::vector<RingRecord> out;
  out.reserve(records_);
  std::size_t pos = head_;
  for (std::size_t i = 0; i < records_; ++i) {
    const Header h = header_at(pos);
    if (const auto kind = kind_of_tag(h.tag)) {
      RingRecord r;
      r.kind = *kind;
      r.first_tick = h.first_tick;
      r.frame_tick = h.frame_tick;
      r.tick = h.tick;
      r.payload.resize(h.length);
      read_at(pos + RECORD_HEADER_BYTES, r.payload);
      out.push_back(std::move(r));
    }
    // An unknown tag is left out of the result, but its length still counts here; otherwise the
    // next header would be read from the wrong place.
    pos = (pos + RECORD_HEADER_BYTES + h.length) % buffer_.size();
  }
  return out;
}

// Records lie oldest first, so the first keyframe met is the answer.
std::optional<std::uint64_t> RecordingRing::oldest_keyframe_tick() const noexcept {
  std::size_t pos = head_;
  for (std::size_t i = 0; i < records_; ++i) {
    const Header h = header_at(pos);
    if (h.tag == record_tag(RecordKind::Keyframe)) return h.tick;
    pos = (pos + RECORD_HEADER_BYTES + h.length) % buffer_.size();
  }
  return std::nullopt;
}

std::expected<Recording, NoKeyframe> RecordingRing::export_from(std::uint64_t tick,
                                                                const RingContext& context) const {
  // Find the start by walking headers only; copy payloads from there on.
  std::optional<std::size_t> start;  // index among the records whose tag has a kind
  std::optional<std::uint64_t> start_tick;
  std::size_t pos = head_;
  std::size_t index = 0;
  for (std::size_t i = 0; i < records_; ++i) {
    const Header h = header_at(pos);
    if (kind_of_tag(h.tag)) {
      // The walk does not stop at a match, so the last one wins: keyframes at 10, 50 and 90 with
      // tick 60 start the export at 50.
      if (h.tag == record_tag(RecordKind::Keyframe) && h.tick <= tick) {
        start = index;
        start_tick = h.tick;
      }
      // Counts only records that records() returns, so that start is a valid index into its result
      // even when unknown tags were skipped.
      ++index;
    }
    pos = (pos + RECORD_HEADER_BYTES + h.length) % buffer_.size();
  }
  if (!start) return std::unexpected(NoKeyframe{tick, keyframes_});

  std::vector<RingRecord> all = records();
  Recording out;
  out.records.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(*start)),
                     std::make_move_iterator(all.end()));
  // from_tick keeps the requested tick, while keyframe_tick may be earlier; both are stored.
  out.from_tick = tick;
  out.keyframe_tick = *start_tick;
  out.context = context;
  out.schema_version = RECORDING_SCHEMA_VERSION;
  return out;
}

}  // namespace sl_client_core
