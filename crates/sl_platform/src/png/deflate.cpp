#include "png/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "png/simd.hpp"

namespace sl_platform::png::detail {
namespace {

// The length symbols of deflate (RFC 1951, 3.2.5): for a match length of 3 to 258, its symbol,
// the number of extra bits and their value.
struct LengthCode {
  std::uint16_t symbol = 0;
  std::uint8_t extra_bits = 0;
  std::uint8_t extra = 0;
};

constexpr std::array<LengthCode, 259> make_length_codes() {
  constexpr std::uint16_t BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::uint8_t EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, 259> table{};
  for (std::size_t code = 0; code < 29; ++code) {
    // 258 has a symbol of its own, although 227 plus five extra bits could also reach it.
    const std::size_t end = code + 1 < 29 ? BASE[code + 1] : 259;
    for (std::size_t length = BASE[code]; length < end; ++length)
      table[length] = {static_cast<std::uint16_t>(257 + code), EXTRA[code],
                       static_cast<std::uint8_t>(length - BASE[code])};
  }
  return table;
}
constexpr std::array<LengthCode, 259> LENGTHS = make_length_codes();

// The distance symbols (RFC 1951, 3.2.5): symbol, extra bits and their base.
struct DistanceCode {
  std::uint8_t symbol = 0;
  std::uint8_t extra_bits = 0;
  std::uint16_t base = 0;
};
constexpr std::uint16_t DISTANCE_BASE[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10,
                                             11, 11, 12, 12, 13, 13};

// The distance symbol of distance - 1 below 256, and of (distance - 1) / 128 above (zlib's table).
constexpr std::array<std::uint8_t, 512> make_distance_symbols() {
  std::array<std::uint8_t, 512> table{};
  for (std::size_t symbol = 0; symbol < 30; ++symbol) {
    const std::size_t end = symbol + 1 < 30 ? DISTANCE_BASE[symbol + 1] : 32769;
    for (std::size_t d = DISTANCE_BASE[symbol]; d < end; ++d)
      table[d <= 256 ? d - 1 : 256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(symbol);
  }
  return table;
}
constexpr std::array<std::uint8_t, 512> DISTANCE_SYMBOLS_BY_DISTANCE = make_distance_symbols();

DistanceCode distance_code(std::size_t distance) noexcept {
  const std::uint8_t symbol =
      DISTANCE_SYMBOLS_BY_DISTANCE[distance <= 256 ? distance - 1 : 256 + ((distance - 1) >> 7)];
  return {symbol, DISTANCE_EXTRA[symbol], DISTANCE_BASE[symbol]};
}

constexpr std::size_t LITERAL_LENGTH_SYMBOLS = 286;
constexpr std::size_t CODE_LENGTH_SYMBOLS = 19;
constexpr std::uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_SYMBOLS] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr std::size_t DISTANCE_SYMBOLS = 30;
constexpr std::uint16_t END_OF_BLOCK = 256;
constexpr std::size_t MIN_MATCH = 3;
constexpr std::size_t MAX_MATCH = 258;
constexpr unsigned HASH_BITS = 14;

// The canonical codes of `lengths` (RFC 1951, 3.2.2), bit-reversed for the stream's order.
void canonical_codes(std::span<const std::uint8_t> lengths, std::span<std::uint16_t> codes) {
  std::array<std::uint16_t, 16> count{};
  for (const std::uint8_t length : lengths) ++count[length];
  count[0] = 0;
  std::array<std::uint16_t, 16> next{};
  std::uint16_t code = 0;
  for (std::size_t bits = 1; bits < 16; ++bits) {
    code = static_cast<std::uint16_t>((code + count[bits - 1]) << 1);
    next[bits] = code;
  }
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    const unsigned value = next[length]++;
    unsigned reversed = 0;
    for (unsigned bit = 0; bit < length; ++bit) reversed |= ((value >> bit) & 1u) << (length - 1 - bit);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

// Adler-32 (RFC 1950) of `data`, continuing `adler`, sixteen bytes at a time. Per block of sixteen,
// the first sum grows by the bytes and the second by sixteen times the first sum before the block
// and the bytes weighted 16 down to 1.
std::uint32_t adler32(std::uint32_t adler, std::span<const std::uint8_t> data) noexcept {
  constexpr std::uint32_t MODULUS = 65521;
  // At most 5552 bytes between reductions keep every lane below 2^32 (zlib's NMAX).
  constexpr std::size_t STRETCH = 5552 / 16 * 16;
  const Words8 low_weights = {16, 15, 14, 13, 12, 11, 10, 9}, high_weights = {8, 7, 6, 5, 4, 3, 2, 1};
  std::uint64_t a = adler & 0xffff, b = adler >> 16;
  const std::uint8_t* p = data.data();
  for (std::size_t left = data.size(); left > 0;) {
    const std::size_t take = std::min(left, STRETCH);
    const std::size_t blocks = take / 16;
    Sums4 sums{}, earlier{}, weighted{};
    for (std::size_t k = 0; k < blocks; ++k, p += 16) {
      const Bytes16 v = load(p);
      earlier += sums;
      sums += byte_sums(v);
      weighted += pair_sums(widen_low(v) * low_weights + widen_high(v) * high_weights);
    }
    b += 16 * (blocks * a + total(earlier)) + total(weighted);
    a += total(sums);
    for (std::size_t i = blocks * 16; i < take; ++i) {
      a += *p++;
      b += a;
    }
    a %= MODULUS;
    b %= MODULUS;
    left -= take;
  }
  return static_cast<std::uint32_t>(b << 16 | a);
}

// Where the run of `byte` that continues at `at` ends.
std::size_t run_end(const std::uint8_t* data, std::size_t at, std::size_t size, std::uint8_t byte) noexcept {
  const std::uint64_t pattern = 0x0101010101010101ull * byte;
  while (size - at >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + at, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    if (const std::uint64_t differs = word ^ pattern; differs != 0)
      return at + static_cast<std::size_t>(std::countr_zero(differs) / 8);
    at += 8;
  }
  while (at < size && data[at] == byte) ++at;
  return at;
}

// How many of the `limit` bytes at `a` and `b` agree, from the start.
std::size_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) noexcept {
  std::size_t n = 0;
  while (limit - n >= 8) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x), y = std::byteswap(y);
    if (x != y) return n + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

std::uint32_t load32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint32_t hash4(std::uint32_t four) noexcept { return (four * 2654435761u) >> (32 - HASH_BITS); }

}  // namespace

// Code lengths of a Huffman code over `freq`, none longer than `limit`; unused symbols get 0. A
// code too long for the limit is built again from halved frequencies (a used symbol keeps at
// least 1), which ends at worst in a balanced code. The code is complete once two symbols have a
// length: a lone used symbol gets a partner of length 1.
void code_lengths(std::span<const std::uint32_t> freq, unsigned limit, std::span<std::uint8_t> lengths) {
  constexpr std::size_t MAX = LITERAL_LENGTH_SYMBOLS;
  const std::size_t symbols = freq.size();
  std::array<std::uint32_t, MAX> weight{};
  std::copy(freq.begin(), freq.end(), weight.begin());
  std::fill(lengths.begin(), lengths.end(), 0);
  for (;;) {
    // Leaves by weight, then by symbol; merged nodes follow in the order they are made. Both
    // queues stay sorted, so the two lightest nodes are always at their fronts.
    std::array<std::uint16_t, MAX> leaves{};
    std::size_t n = 0;
    for (std::size_t s = 0; s < symbols; ++s)
      if (weight[s] != 0) leaves[n++] = static_cast<std::uint16_t>(s);
    if (n < 2) break;
    std::sort(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(n), [&](std::uint16_t a, std::uint16_t b) {
      return weight[a] != weight[b] ? weight[a] < weight[b] : a < b;
    });
    std::array<std::uint64_t, 2 * MAX> node_weight{};
    std::array<std::uint16_t, 2 * MAX> parent{};
    for (std::size_t i = 0; i < n; ++i) node_weight[i] = weight[leaves[i]];
    std::size_t next_leaf = 0, next_merged = n, made = n;
    const auto lightest = [&] {
      if (next_leaf < n && (next_merged == made || node_weight[next_leaf] <= node_weight[next_merged]))
        return next_leaf++;
      return next_merged++;
    };
    while (made < 2 * n - 1) {
      const std::size_t a = lightest();
      const std::size_t b = lightest();
      node_weight[made] = node_weight[a] + node_weight[b];
      parent[a] = parent[b] = static_cast<std::uint16_t>(made);
      ++made;
    }
    // A parent is made after its children: walking down from the root gives every depth.
    std::array<std::uint16_t, 2 * MAX> depth{};
    for (std::size_t i = made - 1; i-- > 0;) depth[i] = static_cast<std::uint16_t>(depth[parent[i]] + 1);
    unsigned longest = 0;
    for (std::size_t i = 0; i < n; ++i) longest = std::max<unsigned>(longest, depth[i]);
    if (longest <= limit) {
      for (std::size_t i = 0; i < n; ++i) lengths[leaves[i]] = static_cast<std::uint8_t>(depth[i]);
      return;
    }
    for (std::uint32_t& w : weight) w -= w / 2;
  }
  // No symbol or one: two codes of length 1.
  std::size_t given = 0;
  for (std::size_t s = 0; s < symbols && given < 2; ++s) {
    if (weight[s] != 0) {
      lengths[s] = 1;
      ++given;
    }
  }
  for (std::size_t s = 0; s < symbols && given < 2; ++s) {
    if (lengths[s] == 0) {
      lengths[s] = 1;
      ++given;
    }
  }
}

bool BoundedBytes::append(std::span<const std::uint8_t> data) {
  if (full || data.size() > max_bytes - bytes.size()) {
    full = true;
    return false;
  }
  bytes.insert(bytes.end(), data.begin(), data.end());
  return true;
}

bool BoundedBytes::append_u32(std::uint32_t value) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                              static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return append(be);
}

void ChunkWriter::whole(const char (&type)[5], std::span<const std::uint8_t> data) {
  open(type);
  out_.append(data);
  close();
}

void ChunkWriter::open(const char (&type)[5]) {
  start_ = out_.bytes.size();
  open_ = true;
  out_.append_u32(0);
  out_.append(std::span(reinterpret_cast<const std::uint8_t*>(type), 4));
}

std::size_t ChunkWriter::open_length() const noexcept {
  return open_ && !out_.full ? out_.bytes.size() - start_ - 8 : 0;
}

void ChunkWriter::close() {
  if (!open_) return;
  open_ = false;
  if (out_.full) return;
  const std::size_t length = out_.bytes.size() - start_ - 8;
  std::uint8_t* head = out_.bytes.data() + start_;
  for (int k = 0; k < 4; ++k) head[k] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
  const auto crc = crc32_z(0, head + 4, length + 4);
  out_.append_u32(static_cast<std::uint32_t>(crc));
}

Deflater::Deflater(BoundedBytes& out)
    : out_(out), chunks_(out), heads_(std::size_t{1} << HASH_BITS, 0), symbols_(BLOCK_SYMBOLS), distances_(BLOCK_SYMBOLS) {
  chunks_.open("IDAT");
  // CMF: deflate with a 32 KiB window; FLG: the fastest level, no dictionary, the check bits.
  put(0x78, 8);
  put(0x01, 8);
}

void Deflater::add(std::span<const std::uint8_t> scanline) {
  adler_ = adler32(adler_, scanline);
  if (out_.full || scanline.empty()) return;
  // The window keeps at least WINDOW bytes before the scanline; it moves down once it holds two
  // windows' worth, so each byte is moved about once.
  if (window_.size() > 2 * WINDOW) {
    const std::size_t drop = window_.size() - WINDOW;
    std::memmove(window_.data(), window_.data() + drop, WINDOW);
    window_.resize(WINDOW);
    window_start_ += drop;
  }
  if (window_.capacity() < 2 * WINDOW + scanline.size()) window_.reserve(2 * WINDOW + scanline.size());
  const std::size_t begin = window_.size();
  window_.insert(window_.end(), scanline.begin(), scanline.end());
  const std::uint8_t* w = window_.data();
  const std::size_t end = window_.size();
  for (std::size_t i = begin; i < end;) {
    // A run of the byte before: a match at distance 1.
    if (i > 0 && end - i >= MIN_MATCH && w[i] == w[i - 1] && w[i + 1] == w[i - 1] && w[i + 2] == w[i - 1]) {
      const std::size_t stop = run_end(w, i + MIN_MATCH, end, w[i - 1]);
      std::size_t left = stop - i;
      for (; left >= MIN_MATCH; left -= std::min(left, MAX_MATCH)) match(std::min(left, MAX_MATCH), 1);
      for (; left > 0; --left) literal(w[i - 1]);
      i = stop;
      continue;
    }
    // A match with the last place these four bytes were seen, within the window.
    if (end - i >= 4) {
      const std::uint32_t four = load32(w + i);
      std::uint32_t& head = heads_[hash4(four)];
      const auto here = static_cast<std::uint32_t>(window_start_ + i);
      const std::uint32_t distance = here - head;
      head = here;
      if (distance >= 1 && distance <= WINDOW && distance <= i && load32(w + i - distance) == four) {
        const std::size_t length = 4 + common_length(w + i + 4, w + i - distance + 4, std::min(end - i, MAX_MATCH) - 4);
        match(length, distance);
        i += length;
        continue;
      }
    }
    literal(w[i++]);
  }
}

void Deflater::match(std::size_t length, std::size_t distance) {
  if (count_ == BLOCK_SYMBOLS) block(false);
  ++freq_[LENGTHS[length].symbol];
  ++distance_freq_[distance_code(distance).symbol];
  symbols_[count_] = static_cast<std::uint16_t>(256 + length);
  distances_[count_++] = static_cast<std::uint16_t>(distance);
}

void Deflater::block(bool last) {
  freq_[END_OF_BLOCK] = 1;
  std::array<std::uint8_t, LITERAL_LENGTH_SYMBOLS> lengths{};
  std::array<std::uint16_t, LITERAL_LENGTH_SYMBOLS> codes{};
  code_lengths(freq_, 15, lengths);
  canonical_codes(lengths, codes);
  std::array<std::uint8_t, DISTANCE_SYMBOLS> distance_lengths{};
  std::array<std::uint16_t, DISTANCE_SYMBOLS> distance_codes{};
  code_lengths(distance_freq_, 15, distance_lengths);
  canonical_codes(distance_lengths, distance_codes);
  std::size_t literal_count = LITERAL_LENGTH_SYMBOLS;
  while (literal_count > 257 && lengths[literal_count - 1] == 0) --literal_count;
  std::size_t distance_count = DISTANCE_SYMBOLS;
  while (distance_count > 1 && distance_lengths[distance_count - 1] == 0) --distance_count;

  // The code lengths, each coded with the code-length code (without its repeat symbols).
  std::array<std::uint32_t, CODE_LENGTH_SYMBOLS> length_freq{};
  for (std::size_t s = 0; s < literal_count; ++s) ++length_freq[lengths[s]];
  for (std::size_t s = 0; s < distance_count; ++s) ++length_freq[distance_lengths[s]];
  std::array<std::uint8_t, CODE_LENGTH_SYMBOLS> length_lengths{};
  std::array<std::uint16_t, CODE_LENGTH_SYMBOLS> length_codes{};
  code_lengths(length_freq, 7, length_lengths);
  canonical_codes(length_lengths, length_codes);
  std::size_t order_count = CODE_LENGTH_SYMBOLS;
  while (order_count > 4 && length_lengths[CODE_LENGTH_ORDER[order_count - 1]] == 0) --order_count;

  put(last ? 1 : 0, 1);
  put(2, 2);  // dynamic Huffman codes
  put(literal_count - 257, 5);
  put(distance_count - 1, 5);
  put(order_count - 4, 4);
  for (std::size_t i = 0; i < order_count; ++i) put(length_lengths[CODE_LENGTH_ORDER[i]], 3);
  const auto put_length = [&](std::uint8_t length) { put(length_codes[length], length_lengths[length]); };
  for (std::size_t s = 0; s < literal_count; ++s) put_length(lengths[s]);
  for (std::size_t s = 0; s < distance_count; ++s) put_length(distance_lengths[s]);

  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint16_t symbol = symbols_[i];
    if (symbol < 256) {
      put(codes[symbol], lengths[symbol]);
      continue;
    }
    // The length symbol and its extra bits, then the distance symbol and its extra bits.
    const LengthCode& length = LENGTHS[symbol - 256];
    const unsigned bits = lengths[length.symbol];
    put(codes[length.symbol] | (std::uint64_t{length.extra} << bits), bits + length.extra_bits);
    const DistanceCode distance = distance_code(distances_[i]);
    const unsigned distance_bits = distance_lengths[distance.symbol];
    const auto extra = static_cast<std::uint64_t>(distances_[i] - distance.base);
    put(distance_codes[distance.symbol] | (extra << distance_bits),
        distance_bits + distance.extra_bits);
  }
  put(codes[END_OF_BLOCK], lengths[END_OF_BLOCK]);
  freq_.fill(0);
  distance_freq_.fill(0);
  count_ = 0;
}

void Deflater::put(std::uint64_t bits, unsigned count) {
  bits_ |= bits << bit_count_;
  bit_count_ += count;
  if (bit_count_ >= 32) {
    auto word = static_cast<std::uint32_t>(bits_);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    std::memcpy(buffer_.data() + buffered_, &word, 4);
    buffered_ += 4;
    bits_ >>= 32;
    bit_count_ -= 32;
    if (buffered_ == buffer_.size()) flush_buffer();
  }
}

void Deflater::flush_buffer() {
  if (chunks_.open_length() + buffered_ > CHUNK_BYTES) {
    chunks_.close();
    chunks_.open("IDAT");
  }
  chunks_.data(std::span(buffer_.data(), buffered_));
  buffered_ = 0;
}

void Deflater::finish() {
  block(true);
  // The last bits padded to a whole byte, then the Adler-32 of everything added, big-endian.
  put(0, (8 - bit_count_ % 8) % 8);
  put(adler_ >> 24, 8);
  put((adler_ >> 16) & 0xFF, 8);
  put((adler_ >> 8) & 0xFF, 8);
  put(adler_ & 0xFF, 8);
  for (; bit_count_ > 0; bit_count_ -= 8, bits_ >>= 8) {
    if (buffered_ == buffer_.size()) flush_buffer();
    buffer_[buffered_++] = static_cast<std::uint8_t>(bits_);
  }
  flush_buffer();
  chunks_.close();
}

}  // namespace sl_platform::png::detail
