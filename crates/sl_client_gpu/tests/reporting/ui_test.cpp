// The report form controller and its drawing, headless: keyboard and virtual-gamepad navigation
// through every field, typing, saving, evidence, export, reopening, and the status texts.
#include "sl_client_gpu/reporting/ui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "reporting/report_support.hpp"
#include "sl_client_gpu/reporting/ui/gui.hpp"
#include "sl_platform/json.hpp"

namespace ui_test {
namespace {

using namespace sl_client_gpu::reporting;
using namespace sl_client_gpu::reporting::ui;
using report_test::TempRoot;

// Time handed to the form in place of the wall clock, so runs do not depend on the date; the
// harness adds to it frame by frame.
constexpr std::uint64_t NOW = 1700000000000;

// Drives one form through whole frames. The order of members matters: `tmp` comes before `ui`
// because members are built in declaration order and the constructor reads `tmp` to create the
// form.
struct Harness {
  TempRoot tmp;
  GuiContext gui = GuiContext::create();
  ReportUi ui;
  std::uint64_t now = NOW;

  explicit Harness(const std::string& sub = "drafts") : ui(std::move(*ReportUi::create(tmp / sub))) {}
  // The body of a destructor runs before the members are destroyed, so the form is shut down while
  // its directory and GUI context still exist.
  ~Harness() { (void)std::move(ui).shutdown(); }

  // The form sees input and store replies as frames go by, so a test that has typed something
  // needs a frame before it looks at the result. The added 16 ms roughly matches the 1/60 s given
  // to the GUI.
  void frame() {
    gui.begin_frame(1280, 900, 1.0f / 60);
    ui.show(gui.get(), now);
    gui.end_frame();
    now += 16;
  }
  // Frames until `done` holds (at most five seconds).
  template <class F>
  bool until(F done) {
    // The condition is tested before the deadline, so one that already holds draws no frame. The
    // limit uses the real clock because the store's worker runs in real time, while `now` only
    // moves with the frames; the short sleep leaves that worker time to answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Returns void because gtest's ASSERT macros leave the function by a plain return. The closing
  // frame draws the form once before the caller inspects it.
  void open(EvidenceInputs evidence = {}) {
    ASSERT_TRUE(ui.open(report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux), now,
                        std::move(evidence)));
    frame();
  }
  // Moves the focus to `field` with Next steps, as a controller's right shoulder would.
  void focus_on(Field field) {
    // The bound ends the search when the field is disabled or not drawn, since the focus would
    // otherwise go round forever; the assertion below then reports the miss.
    for (std::size_t i = 0; i < 200 && ui.focus().selected() != field; ++i) {
      ui.navigate(UiAction::Next);
      frame();
    }
    ASSERT_EQ(ui.focus().selected(), field);
  }
  void press(Field field) {
    focus_on(field);
    ui.navigate(UiAction::Activate);
    frame();
  }
  // Without a form this gives an empty text, so a comparison fails cleanly instead of reading an
  // empty optional.
  std::string status() const { return ui.form() ? status_text(ui.form()->status()) : ""; }
};

// Keeps the order of `kinds`, because the result is compared element by element with the focus
// list. It suits only fields that carry no index, unlike keyboard keys or evidence rows.
std::vector<Field> fields(std::initializer_list<FieldKind> kinds) {
  std::vector<Field> out;
  for (auto k : kinds) out.push_back(Field::of(k));
  return out;
}

TEST(ReportUi, StartsBusyThenReady) {
  Harness h;
  // Taken before the first frame, while the form is still waiting for its store to open. In that
  // state even a close command is refused.
  const auto before = sl_platform::json::write(h.ui.developer_snapshot());
  EXPECT_NE(before.find("\"busy\":true"), std::string::npos);
  EXPECT_FALSE(h.ui.developer(DevClose{}, h.now));
  ASSERT_TRUE(h.until([&] { return h.ui.ready(); }));
  // Comparing the whole text also fixes the key order and the keys that are present but null.
  EXPECT_EQ(sl_platform::json::write(h.ui.developer_snapshot()),
            "{\"busy\":false,\"draft\":null,\"export_acknowledged\":false,\"listed\":[],\"open\":false,"
            "\"ready\":true,\"status\":null}");
}

TEST(ReportUi, NavigationVisitsEveryEnabledFieldInDrawingOrder) {
  Harness h;
  ASSERT_TRUE(h.until([&] { return h.ui.ready(); }));
  EvidenceInputs offered;
  offered.disclosed_snapshot = report_test::snapshot_bytes();
  h.open(std::move(offered));
  h.frame();
  // Before the first save the snapshot's "Keep" is disabled, so it is skipped; so are Export and
  // Delete.
  EXPECT_EQ(h.ui.focus().fields(),
            fields({FieldKind::Description, FieldKind::Expected, FieldKind::Steps, FieldKind::Category,
                    FieldKind::ExportPath, FieldKind::Save, FieldKind::Close, FieldKind::List, FieldKind::Discard}));
  EXPECT_EQ(h.ui.focus().selected(), Field::of(FieldKind::Description));
  // Forward through every field and around; backward wraps to the last.
  for (const Field f : h.ui.focus().fields()) {
    EXPECT_EQ(h.ui.focus().selected(), f);
    h.ui.navigate(UiAction::Down);
    h.frame();
  }
  // Nine fields and nine Down steps: eight reach Discard and the ninth wraps to Description.
  EXPECT_EQ(h.ui.focus().selected(), Field::of(FieldKind::Description));
  h.ui.navigate(UiAction::Previous);
  h.frame();
  EXPECT_EQ(h.ui.focus().selected(), Field::of(FieldKind::Discard));
  // Back closes the form; the open request is the host's to honour.
  h.ui.navigate(UiAction::Back);
  // No frame is drawn in between, so Back must take effect inside `navigate` itself.
  EXPECT_FALSE(h.ui.is_open());
  h.ui.navigate(UiAction::OpenReport);
  // Taking the request clears it, so the second call returns false and one press cannot open the
  // form twice.
  EXPECT_TRUE(h.ui.take_open_request());
  EXPECT_FALSE(h.ui.take_open_request());
}

TEST(ReportUi, TypingOnScreenAndPhysicallyThenSave) {
  Harness h;
  ASSERT_TRUE(h.until([&] { return h.ui.ready(); }));
  h.open();
  // Physical typing goes to the focused description through the toolkit.
  h.frame();
  h.gui.type_text("Door");
  h.frame();
  EXPECT_EQ(h.ui.form()->fields().description, "Door");
  EXPECT_EQ(h.status(), "Unsaved edits");

  // The controller keyboard: activating a text field opens it with the focus on key 0.
  h.press(Field::of(FieldKind::Description));
  ASSERT_EQ(h.ui.keyboard(), TextField::Description);
  h.frame();
  EXPECT_EQ(h.ui.focus().selected(), Field::of(FieldKind::Keyboard, 0));
  // The description goes from "Door" to "Door " with Space, "Door S" after Shift and 's', "Door "
  // after Backspace and "Door U" at the end. Shift is pressed once and still applies to the second
  // letter, so it is a toggle and not a one-shot key.
  h.press(Field::of(FieldKind::Keyboard, 40));  // Space
  h.press(Field::of(FieldKind::Keyboard, 43));  // Shift
  h.press(Field::of(FieldKind::Keyboard, 25));  // 's' as 'S'
  h.press(Field::of(FieldKind::Keyboard, 41));  // Backspace
  h.press(Field::of(FieldKind::Keyboard, 16));  // 'u' as 'U'
  EXPECT_EQ(h.ui.form()->fields().description, "Door U");
  EXPECT_TRUE(h.ui.uppercase());
  h.ui.navigate(UiAction::Back);  // closes only the keyboard
  EXPECT_FALSE(h.ui.keyboard().has_value());
  EXPECT_TRUE(h.ui.is_open());

  // Category cycles through eight entries back to none.
  for (int i = 0; i < 8; ++i) h.ui.act(Action{ActionKind::Category}, h.now);
  EXPECT_FALSE(h.ui.form()->fields().category.has_value());
  h.press(Field::of(FieldKind::Category));
  // One step on from none gives Gameplay, so it is the first category in the cycle.
  EXPECT_EQ(h.ui.form()->fields().category, report_test::br::Category::Gameplay);

  h.press(Field::of(FieldKind::Save));
  EXPECT_EQ(h.status(), "Pending local operation\u2026");
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  EXPECT_EQ(h.status(), "Saved on this device \u2014 not submitted");
  const auto path = h.tmp / ("drafts/" + h.ui.form()->id() + ".json");
  auto stored = report_test::br::Draft::parse(report_test::read_all(path));
  ASSERT_TRUE(stored.has_value());  // the strict reader loads what the form saved
  EXPECT_EQ(stored->description, "Door U");
  EXPECT_EQ(stored->category, report_test::br::Category::Gameplay);
}

TEST(ReportUi, RefusedTextAndBlankSaveKeepTheText) {
  Harness h;
  ASSERT_TRUE(h.until([&] { return h.ui.ready(); }));
  h.open();
  ASSERT_TRUE(h.ui.developer(DevEdit{TextField::Description, std::string(8190, 'a')}, h.now));
  // The limit is 8192 bytes, so 8193 is refused. A refused developer edit only returns false and
  // sets no notice, unlike the typed text below.
  EXPECT_FALSE(h.ui.developer(DevEdit{TextField::Description, std::string(8193, 'a')}, h.now));
  EXPECT_TRUE(h.ui.notice().empty());
  h.frame();
  // Counted in characters the result would be 8192 and would fit, so this shows that bytes are
  // counted. The first character alone would also fit (8190 + 2 = 8192), yet the size stays 8190:
  // an insertion is refused whole, not cut to length.
  h.gui.type_text("\xC3\xA9\xC3\xA9");  // 2 characters, 4 bytes: 8194 bytes refused
  h.frame();
  EXPECT_EQ(h.ui.form()->fields().description.size(), 8190u);
  EXPECT_EQ(h.ui.notice(), "Each text field allows 8 KiB. Previous text was retained.");
  // A blank description cannot be saved; the form says why and keeps the text.
  ASSERT_TRUE(h.ui.developer(DevEdit{TextField::Description, "   "}, h.now));
  h.press(Field::of(FieldKind::Save));
  EXPECT_EQ(h.status(), "Local operation failed: Invalid(Text). Your editable text is retained.");
  EXPECT_EQ(h.ui.form()->fields().description, "   ");
  // The lock belongs to the open store; no draft file beside it means the refused save wrote
  // nothing.
  EXPECT_EQ(report_test::names_in(h.tmp / "drafts"), std::vector<std::string>{".draft-store.lock"});
}

TEST(ReportUi, EvidenceConsentExportAndReopen) {
  Harness h;
  ASSERT_TRUE(h.until([&] { return h.ui.ready(); }));
  EvidenceInputs offered;
  offered.disclosed_snapshot = report_test::snapshot_bytes();
  offered.screenshot = std::vector<std::uint8_t>();  // empty: dropped
  h.open(std::move(offered));
  EXPECT_EQ(h.ui.evidence().screenshot, std::nullopt);
  ASSERT_TRUE(h.ui.developer(DevEdit{TextField::Description, "Crate floats"}, h.now));
  // Evidence is attached to a saved draft, so the save must finish before the snapshot can be
  // kept.
  ASSERT_TRUE(h.ui.developer(DevSave{}, h.now));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  h.press(Field::of(FieldKind::CaptureSnapshot));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  ASSERT_EQ(h.ui.form()->saved()->evidence.size(), 1u);
  // Keeping evidence does not imply consent; the flag starts false and changes only through its
  // own field further down.
  EXPECT_FALSE(h.ui.form()->saved()->evidence[0].consent);
  h.press(Field::of(FieldKind::EvidencePreview, 0));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  ASSERT_TRUE(h.ui.preview().has_value());
  EXPECT_NE(std::get<std::string>(*h.ui.preview()).find("tessary.disclosed_report_snapshot/1"), std::string::npos);
  h.press(Field::of(FieldKind::EvidenceConsent, 0));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  EXPECT_TRUE(h.ui.form()->saved()->evidence[0].consent);

  const std::string out = h.tmp / "export-1";
  // The path has 4097 bytes, one more than the store accepts, and is refused at once without
  // making the form busy.
  EXPECT_FALSE(h.ui.developer(DevExport{"/" + std::string(4096, 'x')}, h.now));
  ASSERT_TRUE(h.ui.developer(DevExport{out}, h.now));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  EXPECT_EQ(h.status(), "Exported locally \u2014 not submitted. 0 unavailable attachments omitted.");
  EXPECT_EQ(h.ui.last_export(), out);
  // The export holds the report itself and one file for the single piece of evidence that was
  // consented to.
  EXPECT_EQ(report_test::names_in(out), (std::vector<std::string>{"highlight.json", "report.json"}));
  h.press(Field::of(FieldKind::CopyExport));
  EXPECT_EQ(h.ui.take_clipboard(), out);

  // Reopen: discard, list, reopen the saved draft by the GUI drive.
  const std::string id = h.ui.form()->id();
  h.press(Field::of(FieldKind::Discard));
  EXPECT_FALSE(h.ui.form().has_value());
  ASSERT_TRUE(h.ui.developer(DevFind{}, h.now));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  // Discard dropped only the form; the saved file is still there for the listing to find.
  ASSERT_EQ(h.ui.drafts().size(), 1u);
  // The index counts from zero into the listed drafts, so with one draft 1 is already out of
  // range.
  EXPECT_FALSE(h.ui.developer(DevReopen{1}, h.now));
  ASSERT_TRUE(h.ui.developer(DevReopen{0}, h.now));
  // The form counts as open as soon as the reopen is accepted; its content is there only once the
  // load has finished.
  EXPECT_TRUE(h.ui.is_open());
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  ASSERT_TRUE(h.ui.form().has_value());
  EXPECT_EQ(h.ui.form()->id(), id);
  EXPECT_EQ(h.ui.form()->fields().description, "Crate floats");
  // The last export is not carried over to the reopened form. The suggested directory is built
  // from the draft's id and its saved update time.
  EXPECT_FALSE(h.ui.last_export().has_value());
  EXPECT_TRUE(h.ui.export_directory().ends_with("tessary-report-" + id + "-" +
                                                std::to_string(h.ui.form()->saved()->updated_unix_ms)));
  // Delete the saved draft; the text stays.
  h.press(Field::of(FieldKind::Delete));
  ASSERT_TRUE(h.until([&] { return !h.ui.busy(); }));
  EXPECT_EQ(h.status(), "Saved draft deleted. Editable text remains until you discard it.");
  EXPECT_EQ(h.ui.form()->fields().description, "Crate floats");
}

// Does without Harness, which creates its directory and form together and so leaves no moment to
// place the lock file first.
TEST(ReportUi, StoreInUseIsShownAndKept) {
  TempRoot tmp;
  std::filesystem::create_directories(tmp / "drafts");
  report_test::write_all(tmp / "drafts/.draft-store.lock", "");
  // Creation succeeds although the lock is taken: the store opens on its worker, and the refusal
  // reaches the form only through later frames.
  auto created = ReportUi::create(tmp / "drafts");
  ASSERT_TRUE(created.has_value());
  ReportUi ui = std::move(*created);
  GuiContext gui = GuiContext::create();
  for (int i = 0; i < 500 && !ui.store_error(); ++i) {
    gui.begin_frame(800, 600, 1.0f / 60);
    ui.show(gui.get(), NOW);
    gui.end_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(ui.store_error().has_value());
  for (int i = 0; i < 5; ++i) ui.poll();  // the later Disconnected does not replace it
  EXPECT_EQ(ui.store_error()->display(), "StoreInUse");
  // A failed store does not stop the form from opening, so text can still be entered.
  ASSERT_TRUE(ui.open(report_test::br::ReportContext::unavailable(report_test::br::Platform::Linux), NOW, {}));
  EXPECT_TRUE(ui.developer(DevClose{}, NOW) == false);  // busy: the store never became ready
  ui.act(Action{ActionKind::Save}, NOW);
  EXPECT_EQ(ui.notice(), "");  // the model refuses a blank description first
  EXPECT_EQ(status_text(ui.form()->status()), "Local operation failed: Invalid(Text). Your editable text is retained.");
  ASSERT_TRUE(ui.form());
  (void)std::move(ui).shutdown();
  EXPECT_TRUE(std::filesystem::exists(tmp / "drafts/.draft-store.lock"));  // never someone else's
  // An unusable root is refused directly by `create`, unlike the lock conflict above.
  EXPECT_EQ(ReportUi::create("/").error().display(), "UnsafePath");
}

}  // namespace
}  // namespace ui_test
