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

// RunDeflater
//   A zlib stream (RFC 1950/1951) of one scanline after another. Each scanline is coded as literal
//   bytes and runs of the byte before (matches at distance 1, three bytes or more), which is where
//   filtered image data repeats; symbols are Huffman coded in dynamic blocks of at most
//   BLOCK_SYMBOLS. The stream goes into IDAT chunks of at most CHUNK_BYTES. Fixed behaviour: the
//   same scanlines always give the same bytes. Once the output is full, further input is ignored.
class RunDeflater {
 public:
  static constexpr std::size_t BLOCK_SYMBOLS = std::size_t{1} << 16;
  static constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

  explicit RunDeflater(BoundedBytes& out);
  void add(std::span<const std::uint8_t> scanline);
  // The last block and the checksum, and the IDAT chunk closed.
  void finish();

 private:
  void literal(std::uint8_t byte) {
    if (count_ == BLOCK_SYMBOLS) block(false);
    ++freq_[byte];
    symbols_[count_++] = byte;
  }
  void run(std::size_t length);  // 3 to 258
  void block(bool last);
  void put(std::uint64_t bits, unsigned count);
  void flush_buffer();

  BoundedBytes& out_;
  ChunkWriter chunks_;
  std::vector<std::uint16_t> symbols_;  // < 256: a literal; otherwise 256 + run length
  std::size_t count_ = 0;
  std::array<std::uint32_t, 286> freq_{};  // literal and length symbols of the open block
  std::uint32_t adler_ = 1;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  std::array<std::uint8_t, 32768> buffer_{};  // whole bytes of the stream not yet in a chunk
  std::size_t buffered_ = 0;
};

}  // namespace sl_platform::png::detail
