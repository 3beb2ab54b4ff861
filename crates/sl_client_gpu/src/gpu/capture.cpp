// Offscreen stills: a frame drawn into a texture of its own, copied into a mappable buffer with
// rows padded to 256 bytes, and read back as tight red-first RGBA rows.
#include <cstring>

#include "sl_client_gpu/gpu.hpp"

namespace sl_client_gpu {

namespace pg = sl_platform::gpu;

namespace {

constexpr const char* STILL_UNAVAILABLE = "local still capture unavailable";
constexpr std::chrono::seconds DEVICE_WAIT{10};
constexpr std::chrono::seconds MAP_WAIT{2};

// Most capture failures share this one message; only the errors passed through from drawing,
// device checks and the blocking capture carry their own.
Error unavailable() { return Error(ErrorCode::Capture, STILL_UNAVAILABLE); }

bool blue_first(pg::TextureFormat format) noexcept {
  return format == pg::TextureFormat::Bgra8Unorm || format == pg::TextureFormat::Bgra8UnormSrgb;
}

// Readback assumes four bytes per pixel and swaps at most two channels, so only these four formats
// can be returned as RGBA.
bool eight_bit_colour(pg::TextureFormat format) noexcept {
  return format == pg::TextureFormat::Rgba8Unorm || format == pg::TextureFormat::Rgba8UnormSrgb ||
         blue_first(format);
}

// Unmaps a buffer when the read of its mapped range ends, whichever way.
class UnmapOnExit {
 public:
  // Create it only once the range is mapped, because the destructor unmaps unconditionally. The
  // mapped bytes must not be used after that.
  explicit UnmapOnExit(pg::Buffer& buffer) noexcept : buffer_(buffer) {}
  ~UnmapOnExit() { buffer_.unmap(); }
  UnmapOnExit(const UnmapOnExit&) = delete;
  UnmapOnExit& operator=(const UnmapOnExit&) = delete;

 private:
  pg::Buffer& buffer_;
};

}  // namespace

// Keeps the buffer alive while mapping is pending, together with the size, row padding and channel
// order that finish needs to unpack it.
PendingCapture::PendingCapture(sl_platform::thread::Receiver<pg::MapStatus> receiver, pg::Buffer buffer,
                               GpuStats stats, std::uint32_t width, std::uint32_t height,
                               std::uint32_t padded_row_bytes, bool bgra)
    : receiver_(std::move(receiver)),
      buffer_(std::move(buffer)),
      stats_(stats),
      width_(width),
      height_(height),
      padded_row_bytes_(padded_row_bytes),
      bgra_(bgra) {}

Result<PendingCapture> Renderer::start_capture(const Frame& frame, std::uint32_t width, std::uint32_t height) {
  // Checks the size before the still texture is created; render repeats the call and finds the
  // depth texture already in place.
  if (auto ok = ensure_depth(width, height); !ok) return std::unexpected(std::move(ok.error()));
  const bool bgra = blue_first(format_);
  const pg::Texture still = device_.create_texture(
      {"local drive still", {width, height, 1}, 1, format_,
       pg::texture_usage::RENDER_ATTACHMENT | pg::texture_usage::COPY_SRC});
  Result<GpuStats> drawn = render(still.create_view(), width, height, frame);
  if (!drawn) return std::unexpected(std::move(drawn.error()));

  // Texture copies need rows in multiples of 256 bytes. A width of 100 has 400 bytes of pixels and
  // is padded to 512.
  const auto padded = static_cast<std::uint32_t>(pg::padded_bytes_per_row(std::uint64_t{width} * 4));
  pg::Buffer buffer = device_.create_buffer({"local drive readback", std::uint64_t{padded} * height,
                                             pg::buffer_usage::MAP_READ | pg::buffer_usage::COPY_DST});
  pg::CommandEncoder encoder = device_.create_command_encoder();
  encoder.copy_texture_to_buffer({still, 0, {}}, {buffer, {0, padded, height}}, {width, height, 1});
  // Submitted after render has submitted the drawing, so the copy reads the finished image.
  queue_.submit(encoder.finish());

  // One slot is enough, because a mapping reports its status once.
  auto [sender, receiver] = sl_platform::thread::bounded_channel<pg::MapStatus>(1);
  auto shared_sender = std::make_shared<sl_platform::thread::Sender<pg::MapStatus>>(std::move(sender));
  // Sends the outcome and never waits; a discarded pending capture makes the send fail quietly.
  buffer.map_async(pg::MapMode::Read, 0, pg::WHOLE_SIZE,
                   [shared_sender](pg::MapStatus status) { (void)shared_sender->try_send(status); });
  return PendingCapture(std::move(receiver), std::move(buffer), *drawn, width, height, padded, bgra);
}

// Blocks until the pixels are ready, unlike start_local_still, whose result the caller polls.
Result<Captured> Renderer::capture(const Frame& frame, std::uint32_t width, std::uint32_t height) {
  if (format_ != CAPTURE_FORMAT)
    return std::unexpected(Error(ErrorCode::Capture, "capture requires offscreen RGBA sRGB renderer"));
  Result<PendingCapture> pending = start_capture(frame, width, height);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Waits for the GPU work first; wait then allows a further short period for the mapping status
  // to arrive.
  if (auto waited = device_.poll_wait(DEVICE_WAIT); !waited) {
    // A device lost meanwhile is reported as such; any other failed wait as a capture failure.
    if (auto ok = check_device(); !ok) return std::unexpected(std::move(ok.error()));
    return std::unexpected(Error(ErrorCode::Capture, waited.error().message));
  }
  return std::move(*pending).wait(*this);
}

// Also accepts a renderer made for a surface, since blue-first formats are converted in finish.
// Size limits are stricter than for capture.
Result<PendingCapture> Renderer::start_local_still(const Frame& frame, std::uint32_t width, std::uint32_t height) {
  if (!eight_bit_colour(format_)) return std::unexpected(unavailable());
  if (width == 0 || height == 0 || width > MAX_STILL_WIDTH || height > MAX_STILL_HEIGHT)
    return std::unexpected(unavailable());
  return start_capture(frame, width, height);
}

// Never blocks. An empty optional means the mapping is still pending, while an error means it
// failed or its sender is gone. The status leaves the channel when read, so a finished capture
// yields its image once.
Result<std::optional<Captured>> PendingCapture::poll(const Renderer& renderer) {
  // Polling the device comes first, because that is what runs the mapping callback.
  if (auto polled = renderer.device().poll(); !polled) return std::unexpected(unavailable());
  auto outcome = receiver_.try_receive();
  if (!outcome) {
    if (outcome.error() == sl_platform::thread::ReceiveError::Empty) return std::optional<Captured>();
    return std::unexpected(unavailable());
  }
  if (*outcome != pg::MapStatus::Success) return std::unexpected(unavailable());
  Result<Captured> finished = finish(renderer);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::optional<Captured>(std::move(*finished));
}

// Callable only on an rvalue, since it uses up the pending capture.
Result<Captured> PendingCapture::wait(const Renderer& renderer) && {
  const auto deadline = std::chrono::steady_clock::now() + MAP_WAIT;
  for (;;) {
    auto outcome = receiver_.try_receive();
    if (outcome) {
      if (*outcome != pg::MapStatus::Success) return std::unexpected(unavailable());
      return finish(renderer);
    }
    if (outcome.error() != sl_platform::thread::ReceiveError::Empty) return std::unexpected(unavailable());
    // The time is read after the channel, so a status that arrived during the last device wait is
    // still accepted past the deadline.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(unavailable());
    // Mapping callbacks run from device polls; a wait that runs out of time is seen above.
    (void)renderer.device().poll_wait(deadline - now);
  }
}

Result<Captured> PendingCapture::finish(const Renderer& renderer) {
  // Called only after the mapping reported success, so that the range can be read.
  auto mapped = buffer_.mapped_range(0, pg::WHOLE_SIZE);
  if (!mapped) return std::unexpected(unavailable());
  Captured captured;
  {
    UnmapOnExit unmap(buffer_);
    const std::size_t row = std::size_t{width_} * 4;
    // Guards the copy below against reading past the mapped range: every row, including the last,
    // must have its full padded length, and the padding cannot be shorter than the pixels.
    if (mapped->size() != std::uint64_t{padded_row_bytes_} * height_ || padded_row_bytes_ < row)
      return std::unexpected(unavailable());
    captured.pixels.resize(row * height_);
    // Drops the padding: at width 100, each row copies 400 bytes and advances 512 in the source.
    // The result owns its bytes and survives the unmap.
    for (std::uint32_t y = 0; y < height_; ++y)
      std::memcpy(captured.pixels.data() + row * y, mapped->data() + std::size_t{padded_row_bytes_} * y, row);
    // Swaps bytes 0 and 2 of each pixel, turning BGRA into RGBA; green and alpha stay in place.
    if (bgra_)
      for (std::size_t i = 0; i + 3 < captured.pixels.size(); i += 4) std::swap(captured.pixels[i], captured.pixels[i + 2]);
  }
  // Checked after the copy, so pixels read while the device was lost or faulted are not returned
  // as a good image.
  if (auto ok = renderer.check_device(); !ok) return std::unexpected(std::move(ok.error()));
  // These are the figures from when the frame was drawn, not from when it was read back.
  captured.stats = stats_;
  return captured;
}

}  // namespace sl_client_gpu
