// The overlay's input routing: the world cycle's Tab, the open key, Escape, repeats, quarantine,
// focus, and a virtual game controller driving the form through the real controller library.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "reporting/report_support.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"
#include "sl_platform/gamepad.hpp"

namespace overlay_input_test {
namespace {

using namespace sl_client_gpu::reporting::ui;
namespace gpu = sl_platform::gpu;
namespace br = sl_client_core::bug_report;

WindowEvent key(KeyCode code, bool pressed, bool repeat = false, bool synthetic = false) {
  WindowEvent e;
  e.kind = WindowEvent::Kind::Key;
  e.key = code;
  e.pressed = pressed;
  e.repeat = repeat;
  e.synthetic = synthetic;
  return e;
}

class OverlayInput : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = gpu::create_instance();
    auto adapter = instance.request_adapter();
    ASSERT_TRUE(adapter.has_value());
    auto made = adapter->request_device({});
    ASSERT_TRUE(made.has_value());
    device = *made;
    target = device.create_texture({"scene", {640, 480, 1}, 1, gpu::TextureFormat::Rgba8UnormSrgb,
                                    gpu::texture_usage::RENDER_ATTACHMENT | gpu::texture_usage::COPY_SRC});
  }
  NativeOverlay make(Bindings bindings = {}) {
    auto overlay = NativeOverlay::create(device, gpu::TextureFormat::Rgba8UnormSrgb, tmp / "drafts", bindings);
    EXPECT_TRUE(overlay.has_value());
    return std::move(*overlay);
  }
  HostInput paint(NativeOverlay& overlay) {
    auto in = overlay.paint_with(device.queue(), target.create_view(), 640, 480, 1700000000000, {});
    EXPECT_TRUE(in.has_value());
    return in.value_or(HostInput{});
  }
  void open(NativeOverlay& overlay) {
    auto in = overlay.open_report(br::ReportContext::unavailable(br::Platform::Linux), 1700000000000, {});
    ASSERT_TRUE(in.has_value());
    EXPECT_TRUE(in->consumed);
    EXPECT_TRUE(in->clear_gameplay_input);
  }
  report_test::TempRoot tmp;
  gpu::Instance instance;
  gpu::Device device;
  gpu::Texture target;
};

TEST_F(OverlayInput, TabCyclesTheWorldWhileTheFormIsClosed) {
  NativeOverlay overlay = make();
  paint(overlay);
  EXPECT_FALSE(overlay.event_with_world_cycle(key(KEY_TAB, true), true).consumed);
  EXPECT_FALSE(overlay.event_with_world_cycle(key(KEY_TAB, false), true).consumed);
  EXPECT_TRUE(overlay.event_with_world_cycle(key(KEY_TAB, true, true), true).consumed);   // repeat
  EXPECT_TRUE(overlay.event_with_world_cycle(key(KEY_TAB, true, false, true), true).consumed);  // synthetic
  overlay.event_with_world_cycle(key(KEY_TAB, false), true);
  // Escape with the form closed is the world's.
  EXPECT_FALSE(overlay.event(key(KEY_ESCAPE, true)).consumed);
  overlay.event(key(KEY_ESCAPE, false));
  // A key repeat while closed is consumed even when the world is free.
  EXPECT_TRUE(overlay.event(key(KEY_W, true, true)).consumed);
}

TEST_F(OverlayInput, OpenKeyEscapeAndQuarantine) {
  NativeOverlay overlay = make(Bindings{KEY_F9, PadButton::Menu});
  paint(overlay);
  EXPECT_FALSE(overlay.event(key(KEY_W, true)).consumed);  // W held for gameplay
  HostInput in = overlay.event(key(KEY_F9, true));
  EXPECT_TRUE(in.consumed);
  EXPECT_TRUE(in.open_requested);
  overlay.event(key(KEY_F9, false));
  open(overlay);
  paint(overlay);
  EXPECT_TRUE(overlay.event(key(KEY_F10, true)).consumed);  // the form has every key now
  overlay.event(key(KEY_F10, false));
  // Escape closes the form; W is still held, so the world stays blocked until it is released.
  in = overlay.event(key(KEY_ESCAPE, true));
  EXPECT_TRUE(in.consumed);
  EXPECT_TRUE(in.clear_gameplay_input);
  EXPECT_FALSE(overlay.reports().is_open());
  overlay.event(key(KEY_ESCAPE, false));
  EXPECT_TRUE(overlay.blocks_world());
  EXPECT_TRUE(overlay.event(key(KEY_W, false)).consumed);
  EXPECT_FALSE(overlay.event(key(KEY_W, true)).consumed);
  overlay.event(key(KEY_W, false));
  // The open key with the form open closes it.
  open(overlay);
  overlay.event(key(KEY_F9, true));
  EXPECT_FALSE(overlay.reports().is_open());
  overlay.event(key(KEY_F9, false));
  // Focus loss while open clears everything; regained with the form closed, the world is free.
  WindowEvent focus;
  focus.kind = WindowEvent::Kind::Focus;
  focus.focused = false;
  EXPECT_TRUE(overlay.event(focus).clear_gameplay_input);
  focus.focused = true;
  overlay.event(focus);
  EXPECT_FALSE(overlay.blocks_world());
}

TEST_F(OverlayInput, ControllerEventsDriveTheForm) {
  NativeOverlay overlay = make();
  paint(overlay);
  // Menu opens (as a request), then navigation and Back through the pad mapping.
  HostInput in = overlay.controller_events({{PadEvent::Kind::Button, 0, PadButton::Menu, true}});
  EXPECT_TRUE(in.open_requested);
  overlay.controller_events({{PadEvent::Kind::Button, 0, PadButton::Menu, false}});
  open(overlay);
  paint(overlay);
  const auto first = overlay.reports().focus().selected();
  overlay.controller_events({{PadEvent::Kind::Button, 0, PadButton::RightShoulder, true},
                             {PadEvent::Kind::Button, 0, PadButton::RightShoulder, true},  // duplicate: no edge
                             {PadEvent::Kind::Button, 0, PadButton::RightShoulder, false}});
  paint(overlay);
  EXPECT_NE(overlay.reports().focus().selected(), first);
  EXPECT_EQ(overlay.reports().focus().selected(), overlay.reports().focus().fields()[1]);
  // A press while unfocused updates the gate but runs no action.
  WindowEvent blur;
  blur.kind = WindowEvent::Kind::Focus;
  overlay.event(blur);
  overlay.controller_events({{PadEvent::Kind::Button, 1, PadButton::East, true}});
  EXPECT_TRUE(overlay.reports().is_open());
  blur.focused = true;
  overlay.event(blur);
  // East held across a disconnect is released by it.
  overlay.controller_events({{PadEvent::Kind::Button, 1, PadButton::East, true}});
  EXPECT_FALSE(overlay.reports().is_open());
  EXPECT_TRUE(overlay.blocks_world());  // quarantined by the held East
  EXPECT_TRUE(overlay.controller_events({{PadEvent::Kind::Disconnected, 1, PadButton::Menu, false}}).clear_gameplay_input);
  EXPECT_FALSE(overlay.blocks_world());
}

TEST_F(OverlayInput, VirtualControllerThroughTheLibrary) {
  NativeOverlay overlay = make();
  auto pad = sl_platform::gamepad::VirtualPad::attach("tessary overlay pad");
  ASSERT_TRUE(pad.has_value());
  auto settle = [&] {
    HostInput all;
    for (int i = 0; i < 10; ++i) {
      HostInput in = overlay.poll_controllers();
      all.open_requested = all.open_requested || in.open_requested;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return all;
  };
  settle();
  pad->set(sl_platform::gamepad::Button::Start, true);
  EXPECT_TRUE(settle().open_requested);
  pad->set(sl_platform::gamepad::Button::Start, false);
  settle();
  open(overlay);
  paint(overlay);
  pad->set(sl_platform::gamepad::Button::DpadDown, true);
  settle();
  pad->set(sl_platform::gamepad::Button::DpadDown, false);
  settle();
  paint(overlay);
  EXPECT_EQ(overlay.reports().focus().selected(), Field::of(FieldKind::Expected));
  pad->set(sl_platform::gamepad::Button::East, true);
  settle();
  EXPECT_FALSE(overlay.reports().is_open());
  pad->set(sl_platform::gamepad::Button::East, false);
  settle();
  EXPECT_FALSE(overlay.blocks_world());
}

TEST_F(OverlayInput, ResetDeviceKeepsTheForm) {
  NativeOverlay overlay = make();
  open(overlay);
  paint(overlay);
  ASSERT_TRUE(overlay.reports().developer(DevEdit{TextField::Description, "kept"}, 1) ||
              !overlay.reports().ready());
  ASSERT_TRUE(overlay.reset_device(device, gpu::TextureFormat::Rgba8UnormSrgb).has_value());
  paint(overlay);
  EXPECT_TRUE(overlay.reports().is_open());
  EXPECT_EQ(overlay.renderer().textures().count(FONT_TEXTURE), 1u);  // a fresh atlas with the next frame
  EXPECT_TRUE(std::move(overlay).shutdown().has_value());
}

}  // namespace
}  // namespace overlay_input_test
