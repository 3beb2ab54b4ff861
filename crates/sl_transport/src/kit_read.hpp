#pragma once
// The kit file's read buffer, apart from the opening and checking around it, so that the tests can
// hand it a file that holds more than the size it stated before the read.
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

namespace sl_transport::detail {

// The bytes read from a kit file: all of them, or MAX_KIT_BYTES + 1 of a longer file.
struct KitBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view text() const noexcept { return {data.get(), size}; }
};

// read_kit_bytes
// Reads the open file `fd` to its end, or to one byte past MAX_KIT_BYTES. `stated` is the size the
// file gave before the read (at most MAX_KIT_BYTES): the buffer holds that and one byte more, which
// shows that the file ends there. A file that holds more (it grew after its size was taken) is
// followed in buffers of exactly twice the size, the last one exactly MAX_KIT_BYTES + 1 bytes, so
// no allocation is ever larger. Errors: the errno of a failed read.
std::expected<KitBytes, int> read_kit_bytes(int fd, std::size_t stated);

}  // namespace sl_transport::detail
