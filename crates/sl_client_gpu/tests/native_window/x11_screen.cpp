/*
 * Looks up a window by its exact size among the root's children, then reads its pixels, reads its
 * title, asks it to close or resizes it. Each operation opens its own X connection and closes it
 * before returning, so no display handle or window id outlives a call, and the next call searches
 * again by size. The image helpers at the end need no display: they work on RGBA bytes laid out as
 * the capture writes them, four per pixel, top row first.
 */
#include "native_window/x11_screen.hpp"

#include <algorithm>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace window_test {

namespace {

// The first mapped child of the root with this size, with its position on the root.
std::optional<std::pair<Window, std::pair<int, int>>> find_window(Display* display, std::uint32_t width,
                                                                   std::uint32_t height) {
  const Window root = DefaultRootWindow(display);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<std::pair<Window, std::pair<int, int>>> found;
  // XQueryTree lists children from bottom to top, so the index counts down. The test compares
  // before it decrements: a count of 3 visits 2, 1, 0, and a count of 0 never enters the loop.
  for (unsigned int i = count; i-- > 0 && !found;) {  // topmost first
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    if (static_cast<std::uint32_t>(attributes.width) != width || static_cast<std::uint32_t>(attributes.height) != height)
      continue;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Maps the window's own origin (0, 0) to root coordinates, which the capture needs because it
    // reads from the root.
    XTranslateCoordinates(display, children[i], root, 0, 0, &x, &y, &child);
    found = std::pair(children[i], std::pair(x, y));
  }
  // The child list belongs to the caller and has to be released whether or not a match was found.
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<ScreenImage> capture_window(std::uint32_t width, std::uint32_t height, std::string* why) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    if (why) *why = "no display";
    return std::nullopt;
  }
  std::optional<ScreenImage> result;
  if (auto found = find_window(display, width, height)) {
    auto [x, y] = found->second;
    // Reads the root rather than the window, so the result is what the screen shows in that
    // rectangle, including anything stacked above the window.
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      ScreenImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
      for (std::uint32_t row = 0; row < height; ++row) {
        for (std::uint32_t col = 0; col < width; ++col) {
          const unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(row));
          std::uint8_t* p = &out.rgba[(std::size_t{row} * width + col) * 4];
          // The mask isolates the channel and the count of its trailing zeros shifts it down: with
          // red_mask 0xFF0000, pixel 0x123456 gives 0x120000 >> 16 = 0x12. Masks must be non-zero,
          // since __builtin_ctzl(0) is undefined.
          p[0] = static_cast<std::uint8_t>((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
          p[1] = static_cast<std::uint8_t>((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
          p[2] = static_cast<std::uint8_t>((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
          p[3] = 255;
        }
      }
      XDestroyImage(image);
      result = std::move(out);
    } else if (why) {
      *why = "XGetImage failed";
    }
  } else if (why) {
    *why = "no mapped window of that size";
  }
  XCloseDisplay(display);
  return result;
}

std::optional<std::string> window_title(std::uint32_t width, std::uint32_t height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::string> title;
  if (auto found = find_window(display, width, height)) {
    XTextProperty property{};
    if (XGetWMName(display, found->first, &property) != 0 && property.value != nullptr) {
      // The length comes from nitems, and the bytes are copied as they are, without converting
      // from the property's encoding.
      title = std::string(reinterpret_cast<const char*>(property.value), property.nitems);
      XFree(property.value);
    }
  }
  XCloseDisplay(display);
  return title;
}

// True means the window was found and the request sent, not that it has closed; a caller has to
// wait for that separately.
bool close_window(std::uint32_t width, std::uint32_t height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  auto found = find_window(display, width, height);
  if (found) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = found->first;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, found->first, False, NoEventMask, &event);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return found.has_value();
}

// True means only that a window of the old size was found. Once the resize takes effect, later
// lookups must use the new size.
bool resize_window(std::uint32_t width, std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  auto found = find_window(display, width, height);
  if (found) {
    XResizeWindow(display, found->first, new_width, new_height);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return found.has_value();
}

std::optional<int> screen_width(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return std::nullopt;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XCloseDisplay(display);
  return width;
}

// A column counts as soon as one row in it is magenta, so markers stacked vertically over the same
// columns merge into one run. Columns 0 1 1 0 1 give 2 runs.
std::size_t marker_runs(const ScreenImage& screen) {
  std::vector<bool> columns(screen.width, false);
  for (std::uint32_t y = 0; y < screen.height; ++y)
    for (std::uint32_t x = 0; x < screen.width; ++x) {
      const std::size_t i = (std::size_t{y} * screen.width + x) * 4;
      const int r = screen.rgba[i], g = screen.rgba[i + 1], b = screen.rgba[i + 2];
      if (r > 180 && b > 180 && g < 120) columns[x] = true;
    }
  std::size_t runs = 0;
  for (std::size_t x = 0; x < columns.size(); ++x)
    if (columns[x] && (x == 0 || !columns[x - 1])) ++runs;
  return runs;
}

// Takes the largest difference over red, green and blue and ignores alpha: (10, 10, 10) against
// (12, 13, 10) gives 3 and counts, while a largest difference of 2 does not. Comparison stops at
// the end of the shorter buffer.
std::size_t differing_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int{a[i + c]} - int{b[i + c]}));
    if (d > 2) ++differing;
  }
  return differing;
}

}  // namespace window_test
