#pragma once
// smoke_capture: the `smoke` command's offscreen sequence on a real GPU device.
//
//   auto done = smoke_capture::capture(library, "fixture.glider", "out", 960, 640);
//   // out/before.png, withdrawn.png, missing-content.png, depth-order.png, resized.png,
//   // recreated.png and receipt.json; "GPU fixture passed on ..." on standard output (a
//   // line that cannot be written is kept by sl_platform::process::print for the program's end)
//   if (!done) smoke_capture::write_failure("out", done.error());   // out/failure.json
//
// Seven captures: the fixture, after a wire withdrawal, without appearance bindings, two
// opposing draw orders of an overlapping opaque pair, a 640 x 480 resize, and the same frame
// again on a recreated device. Every check that fails ends the run with its own Capture error.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_platform/gpu.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_gpu::smoke_capture {

inline constexpr std::string_view SCHEMA = "tessary.gpu_smoke/1";
inline constexpr std::string_view FAILURE_SCOPE = "visual fixture only; not performance or town acceptance";
inline constexpr std::uint32_t RESIZED_WIDTH = 640;
inline constexpr std::uint32_t RESIZED_HEIGHT = 480;

// Pixels (4-byte groups) whose bytes differ from the first pixel's.
std::uint64_t pixels_different_from_first(std::span<const std::uint8_t> rgba) noexcept;

// The adapter object of the receipts: backend, device, device_type, driver, driver_info, name, vendor.
sl_platform::json::Value adapter_json(const sl_platform::gpu::AdapterInfo& info);

// The sequence; the pack inside `library` is already admitted and `asset` loaded.
Result<void> capture(AssetLibrary& library, std::string_view asset, const std::string& out, std::uint32_t width,
                     std::uint32_t height);

// The failure document of a failed capture, written into `out` (created or replaced). The
// operating system's text when it cannot be written.
std::expected<void, std::string> write_failure(const std::string& out, const Error& error);

}  // namespace sl_client_gpu::smoke_capture
