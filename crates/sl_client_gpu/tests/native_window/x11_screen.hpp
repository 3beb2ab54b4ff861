#pragma once
// The X screen as a test sees it: the top-level window of a given size, its pixels as they are on
// the screen, and a real resize through the X server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace window_test {

struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // top row first
};

// The pixels of the screen under the mapped top-level window of `width` x `height` on $DISPLAY;
// none when there is no such window or no display.
std::optional<ScreenImage> capture_window(std::uint32_t width, std::uint32_t height, std::string* why = nullptr);

// Runs of screen columns holding the magenta of the missing-content marker: one per marker
// drawn side by side.
std::size_t marker_runs(const ScreenImage& screen);

// The pixels of two RGBA images of one size that differ by more than 2 in a colour channel.
std::size_t differing_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// The title (WM_NAME) of the mapped top-level window of `width` x `height`; none without one.
std::optional<std::string> window_title(std::uint32_t width, std::uint32_t height);

// Asks the mapped top-level window of `width` x `height` to close, as a window manager's close
// button does (WM_DELETE_WINDOW). False when there is no such window.
bool close_window(std::uint32_t width, std::uint32_t height);

// Resizes the mapped top-level window of `width` x `height` to `new_width` x `new_height`.
bool resize_window(std::uint32_t width, std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height);

// The width of the default screen of display `name` (":<n>") as an X client that connects to it
// sees it, the connection closed again; none when the connection fails.
std::optional<int> screen_width(const std::string& name);

}  // namespace window_test
