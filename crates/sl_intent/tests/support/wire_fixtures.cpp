/*
 * Prepares inputs for the wire tests: hex text becomes bytes and back, frames are serialised to
 * bytes, and any input can be copied right up against an inaccessible page. The frame writer
 * appends big-endian integers and length-prefixed texts through the small put helpers. Guarded
 * copies draw their memory from one process-wide pool, taking a mapping when made and giving it
 * back when destroyed.
 */
#include "support/wire_fixtures.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sl_intent::testing {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Most significant byte first: 0x1234 is written as 12 34. The casts keep the low eight bits.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_text(Bytes& out, const WireText& text) {
  out.push_back(text.len());
  for (const std::uint8_t b : text.bytes()) out.push_back(b);
}

}  // namespace

// A value of -1 in high means no digit is pending. Separators are skipped even inside a pair, so
// "2 C" also gives 2 * 16 + 12 = 44. A digit without a partner at the end throws.
Bytes hex_bytes(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == '\n') continue;
    const int d = hex_digit(c);
    if (d < 0) throw std::invalid_argument("not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 0xF];
  }
  return out;
}

namespace {

// Mappings are reused: creating a fresh one per input makes the property tests slow.
constexpr std::size_t GUARDED_DATA_PAGES = 4;

struct Mapping {
  void* base;
  std::size_t size;
};
// Holds only mappings not in use. They are never unmapped, so the pool grows to the largest number
// of guarded copies alive at once.
std::vector<Mapping>& free_mappings() {
  static std::vector<Mapping> mappings;
  return mappings;
}

}  // namespace

GuardedBytes::GuardedBytes(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // A larger input would start before the mapping, since data is placed backwards from the guard
  // page.
  if (bytes.size() > GUARDED_DATA_PAGES * page) std::abort();
  auto& pool = free_mappings();
  if (pool.empty()) {
    const std::size_t size = (GUARDED_DATA_PAGES + 1) * page;
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    // The protection stays in place while a mapping is pooled, so it is set only on creation.
    if (mprotect(static_cast<std::uint8_t*>(base) + GUARDED_DATA_PAGES * page, page, PROT_NONE) != 0)
      std::abort();
    pool.push_back({base, size});
  }
  mapping_ = pool.back().base;
  mapping_size_ = pool.back().size;
  pool.pop_back();
  std::uint8_t* guard = static_cast<std::uint8_t*>(mapping_) + GUARDED_DATA_PAGES * page;
  // The copy ends exactly at the guard. With 4096-byte pages the guard is at base + 16384, so 10
  // bytes start at base + 16374. The start is therefore often unaligned, and an empty input points
  // at the guard itself.
  std::uint8_t* data = guard - bytes.size();
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  data_ = data;
}

// A span taken from this object must not be used afterwards, as the next copy may overwrite the
// same pages.
GuardedBytes::~GuardedBytes() { free_mappings().push_back({mapping_, mapping_size_}); }

// The first byte is the frame's tag, followed by its fields without padding; an Acknowledged frame
// takes 1 + 4 + 8 = 13 bytes.
Bytes write_downstream(const Downstream& frame) {
  Bytes out;
  if (const auto* f = frame.get_if<Downstream::Acknowledged>()) {
    out.push_back(1);
    put_u32(out, f->seq);
    put_u64(out, f->tick);
  } else if (const auto* f2 = frame.get_if<Downstream::Dropped>()) {
    out.push_back(2);
    put_u32(out, f2->seq);
  } else if (const auto* f3 = frame.get_if<Downstream::Heartbeat>()) {
    out.push_back(3);
    put_u64(out, f3->handle.raw());
    put_u64(out, f3->tick);
  } else if (const auto* f7 = frame.get_if<Downstream::Terminal>()) {
    out.push_back(7);
    put_u32(out, f7->seq);
    put_u64(out, f7->tick);
    out.push_back(static_cast<std::uint8_t>(f7->outcome.kind));
    out.push_back(f7->outcome.detail);
  } else if (const auto* f8 = frame.get_if<Downstream::Revoked>()) {
    out.push_back(8);
    put_u32(out, f8->unit.raw());
    put_u64(out, f8->tick);
    out.push_back(static_cast<std::uint8_t>(f8->reason));
  } else if (const auto* f9 = frame.get_if<Downstream::Catalog>()) {
    out.push_back(9);
    const auto form = f9->identity.to_be_bytes();
    for (const std::uint8_t b : form) out.push_back(b);
  } else if (const auto* f10 = frame.get_if<Downstream::RowText>()) {
    out.push_back(10);
    put_u64(out, f10->handle.raw());
    put_u16(out, f10->local_id);
    put_u16(out, f10->aux);
    put_text(out, f10->text);
  } else if (const auto* f11 = frame.get_if<Downstream::BroadcastText>()) {
    out.push_back(11);
    put_text(out, f11->text);
  } else if (const auto* f12 = frame.get_if<Downstream::SpectateLine>()) {
    out.push_back(12);
    out.push_back(f12->index);
    out.push_back(f12->count);
    // With a count of zero not even the text's length byte follows, so the frame is three bytes
    // long.
    if (f12->count != 0) put_text(out, f12->text);
  } else if (frame.is<Downstream::SpectateEnd>()) {
    out.push_back(13);
  } else {
    throw std::invalid_argument("state and drop frames come from their own writers");
  }
  return out;
}

}  // namespace sl_intent::testing
