// Game controllers through a virtual pad that SDL treats as a real one.
#include "sl_platform/gamepad.hpp"

#include <gtest/gtest.h>

#include <SDL.h>

namespace sl_platform::gamepad {
namespace {

// Polls twenty times with a pause of 2 ms, about 40 ms in all, so events that arrive late are
// still gathered, in order of arrival.
std::vector<Event> drain(Library& library) {
  std::vector<Event> all;
  for (int i = 0; i < 20; ++i) {
    auto got = library.poll(128);
    all.insert(all.end(), got.begin(), got.end());
    SDL_Delay(2);
  }
  return all;
}

TEST(Gamepad, VirtualPadButtonsAndDisconnect) {
  auto library = Library::start();
  ASSERT_TRUE(library.has_value()) << SDL_GetError();
  auto pad = VirtualPad::attach("tessary test pad");
  ASSERT_TRUE(pad.has_value()) << SDL_GetError();
  drain(*library);  // the added device, opened
  pad->set(Button::South, true);
  pad->set(Button::South, false);
  pad->set(Button::Start, true);
  auto events = drain(*library);
  // Other kinds of event may be mixed in, so only presses and releases are compared. South must
  // give both, although it was set and cleared between two polls.
  std::vector<std::pair<EventKind, Button>> buttons;
  for (const auto& e : events)
    if (e.kind == EventKind::Pressed || e.kind == EventKind::Released) buttons.emplace_back(e.kind, e.button);
  EXPECT_EQ(buttons, (std::vector<std::pair<EventKind, Button>>{
                         {EventKind::Pressed, Button::South}, {EventKind::Released, Button::South}, {EventKind::Pressed, Button::Start}}));
  ASSERT_FALSE(events.empty());
  const std::string identity = events.front().identity;
  EXPECT_FALSE(identity.empty());
  pad->detach();
  bool disconnected = false;
  // Any Disconnected event among those drained is enough, wherever it stands in the sequence.
  for (const auto& e : drain(*library)) disconnected = disconnected || e.kind == EventKind::Disconnected;
  EXPECT_TRUE(disconnected);
}

}  // namespace
}  // namespace sl_platform::gamepad
