#pragma once
// The PNG encoder's inner parts: a byte buffer that never grows past its bound, and a zlib stream
// writer made for filtered scanlines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sl_platform::png::detail {

// A byte buffer that appends all bytes or none: an append that would cross `max_bytes` is refused
// whole and sets `full`, and every later append is refused too.
struct BoundedBytes {
  std::vector<std::uint8_t> bytes;
  std::size_t max_bytes = 0;
  bool full = false;

  bool append(std::span<const std::uint8_t> data);
  bool append_u32(std::uint32_t value);  // big-endian
};

// Writes PNG chunks into a BoundedBytes. `open` starts a chunk whose length is filled in by `close`,
// so a writer can stream its data into it.
class ChunkWriter {
 public:
  explicit ChunkWriter(BoundedBytes& out) : out_(out) {}
  void whole(const char (&type)[5], std::span<const std::uint8_t> data);
  void open(const char (&type)[5]);
  void data(std::span<const std::uint8_t> data) { out_.append(data); }
  std::size_t open_length() const noexcept;  // data bytes in the open chunk so far
  void close();

 private:
  BoundedBytes& out_;
  std::size_t start_ = 0;  // where the open chunk's length field stands
  bool open_ = false;
};

// Code lengths of a Huffman code over `freq` (at most 286 symbols, and 2^limit of them at most),
// none longer than `limit`; unused symbols get 0. The code is always complete: with fewer than two
// used symbols, two symbols get length 1.
void code_lengths(std::span<const std::uint32_t> freq, unsigned limit, std::span<std::uint8_t> lengths);

// Deflater
//   A zlib stream (RFC 1950/1951) of one scanline after another, made for speed: runs of the byte
//   before are taken first (where filtered image data mostly repeats), then a match with the last
//   place the next four bytes were seen (one hash entry each, up to WINDOW bytes back), else a
//   literal. Symbols are Huffman coded in dynamic blocks of at most BLOCK_SYMBOLS, and the stream
//   goes into IDAT chunks of at most CHUNK_BYTES. Fixed behaviour: the same scanlines always give
//   the same bytes. Once the output is full, further input is ignored.
class Deflater {
 public:
  static constexpr std::size_t BLOCK_SYMBOLS = std::size_t{1} << 14;
  static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t WINDOW = 32768;

  explicit Deflater(BoundedBytes& out);
  void add(std::span<const std::uint8_t> scanline);
  // The last block and the checksum, and the IDAT chunk closed.
  void finish();

 private:
  void literal(std::uint8_t byte) {
    if (count_ == BLOCK_SYMBOLS) block(false);
    ++freq_[byte];
    symbols_[count_] = byte;
    distances_[count_++] = 0;
  }
  void match(std::size_t length, std::size_t distance);  // 3 to 258 bytes, 1 to WINDOW back
  void block(bool last);
  void put(std::uint64_t bits, unsigned count);
  void flush_buffer();

  BoundedBytes& out_;
  ChunkWriter chunks_;
  std::vector<std::uint8_t> window_;     // the bytes added lately, at least WINDOW of them when there are
  std::uint64_t window_start_ = 0;       // the stream offset of window_[0]
  std::vector<std::uint32_t> heads_;     // by hash of four bytes: where they were last seen (stream offset, mod 2^32)
  std::vector<std::uint16_t> symbols_;   // < 256: a literal; otherwise 256 + match length
  std::vector<std::uint16_t> distances_; // of each match (0 for a literal)
  std::size_t count_ = 0;
  std::array<std::uint32_t, 286> freq_{};          // literal and length symbols of the open block
  std::array<std::uint32_t, 30> distance_freq_{};  // distance symbols of the open block
  std::uint32_t adler_ = 1;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  std::array<std::uint8_t, 32768> buffer_{};  // whole bytes of the stream not yet in a chunk
  std::size_t buffered_ = 0;
};

}  // namespace sl_platform::png::detail
