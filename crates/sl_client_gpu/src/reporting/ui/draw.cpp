// The report form's drawing with Dear ImGui: every control is registered in the focus order under
// its stable Field, and at most one action runs per frame.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "sl_client_gpu/reporting/ui.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::reporting::ui {

namespace {

const ImVec4 STORAGE_ERROR{255.0f / 255.0f, 128.0f / 255.0f, 128.0f / 255.0f, 1.0f};
const ImVec4 NOTICE{1.0f, 1.0f, 224.0f / 255.0f, 1.0f};
const ImVec4 HEADING{1.0f, 1.0f, 1.0f, 1.0f};
const ImU32 FOCUS_FRAME = IM_COL32(255, 200, 64, 255);

// Counts UTF-8 characters by skipping continuation bytes: "é" is two bytes, C3 A9, and counts as
// one.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Passing the text through "%s" keeps a percent sign in it from being read as a format.
void bold(const std::string& text) { ImGui::TextColored(HEADING, "%s", text.c_str()); }

void small_print(const char* text) {
  // The scale belongs to the window, not to the one item, so it has to be set back or everything
  // after it would shrink too.
  ImGui::SetWindowFontScale(0.85f);
  ImGui::TextWrapped("%s", text);
  ImGui::SetWindowFontScale(1.0f);
}

}  // namespace

// One frame of the form: the values fixed at its start, and what its controls raised.
struct FormDrawing {
  ReportUi& ui;
  std::optional<Field> selected;
  // True for the one frame in which focus should move to the selected control.
  bool requested = false;
  // The control activated by navigation since the last drawn frame, handled as if it had been
  // clicked.
  std::optional<Field> activation;
  bool busy = false;
  // Whether the draft has been saved, which deleting it or attaching evidence requires.
  bool usable = false;
  // The enabled controls in drawing order; show() turns them into the focus order for the next
  // navigation step.
  std::vector<Field> fields;
  // Actions raised while drawing. They are queued, not run, because running one could replace the
  // form that is still being drawn.
  std::vector<Action> actions;
  // The control that has ImGui's focus or was clicked, so that mouse and keyboard use also move
  // the selection.
  std::optional<Field> chosen;

  // Before the control: keyboard focus goes to the selected field when focus was requested.
  void before(Field f) const {
    // With nothing selected yet, focus goes to the description, the one required field.
    const bool target = selected ? *selected == f : f.kind == FieldKind::Description;
    // ImGui applies this to the next item submitted, so before() must come directly ahead of the
    // widget.
    if (requested && target) ImGui::SetKeyboardFocusHere();
  }

  // After the control: registration; gives whether it was triggered.
  bool after(Field f, bool enabled, bool clicked) {
    // Disabled controls stay out of the list, so navigation steps past them.
    if (enabled) fields.push_back(f);
    // While focus is being moved, the previously focused item may still report itself as focused.
    // Ignoring that for the frame stops the old control from taking the selection back.
    if ((ImGui::IsItemFocused() && !requested) || clicked) chosen = f;
    if (requested && selected && *selected == f) ImGui::SetScrollHereY(0.5f);
    // Drawn by hand around the last item's rectangle, so the selection is visible even where ImGui
    // shows no focus mark of its own.
    if (selected && *selected == f) {
      ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), FOCUS_FRAME, 2.0f, 0,
                                          2.0f);
    }
    return clicked || (activation && *activation == f);
  }

  // Draws a button and queues its action when it is clicked or activated. after() must follow the
  // button with no other item between, because ImGui's item queries refer to the last one
  // submitted.
  void button(Field f, const std::string& label, bool enabled, Action action) {
    // The field's key separates buttons with equal labels, such as the "Remove" of each evidence
    // row.
    ImGui::PushID(static_cast<int>(f.key()));
    before(f);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(label.c_str());
    if (!enabled) ImGui::EndDisabled();
    if (after(f, enabled, clicked)) actions.push_back(std::move(action));
    ImGui::PopID();
  }

  // Keeps a row of buttons on one line while it fits.
  void same_line_if_fits(const std::string& next_label) {
    // A button is as wide as its label plus the frame padding on both sides: a 60 pixel label with
    // a padding of 4 needs 68.
    const float width = ImGui::CalcTextSize(next_label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine();
    // The space left can be measured only after SameLine() has moved the cursor; NewLine() then
    // undoes that move if the button would not fit.
    if (ImGui::GetContentRegionAvail().x < width) ImGui::NewLine();
  }

  // Draws one of the form's text fields. The widget edits a local copy, and the form takes the
  // change only if it passes the limit.
  void text_field(TextField which, const char* label, int rows) {
    // Relies on each TextField having the same number as its matching FieldKind.
    const Field f = Field::of(static_cast<FieldKind>(static_cast<std::uint8_t>(which)));
    ImGui::TextUnformatted(label);
    ImGui::PushID(static_cast<int>(f.key()));
    before(f);
    std::string text = ui.form_->text(which);
    // Three rows at a line height of 13 with a padding of 3 come to 3 * 13 + 6 = 45 pixels.
    const float height = ImGui::GetTextLineHeight() * static_cast<float>(rows) + ImGui::GetStyle().FramePadding.y * 2;
    const bool changed = ImGui::InputTextMultiline("##text", &text, ImVec2(-1.0f, height));
    const bool clicked = ImGui::IsItemClicked();
    // A plain click just selects the field for typing; the on-screen keyboard opens only through
    // navigation.
    if (after(f, true, clicked) && activation && *activation == f) {
      Action a{ActionKind::Keyboard};
      a.field = which;
      actions.push_back(a);
    }
    ImGui::PopID();
    if (changed && text != ui.form_->text(which)) {
      // Text never has more characters than bytes, so the first test rejects only what is over the
      // byte limit too. Text that passes it is still subject to the form's own decision in edit().
      if (code_points(text) > br::MAX_TEXT_BYTES || !ui.form_->edit(which, std::move(text)))
        ui.notice_ = "Each text field allows 8 KiB. Previous text was retained.";
    }
  }

  // Draws one evidence item in one of three states: stored in the saved draft, held in this
  // session and ready to attach, or unavailable. The stored copy takes precedence over the held
  // one.
  void evidence_group(std::size_t i) {
    const br::EvidenceKind kind = KINDS[i];
    const auto row = static_cast<std::uint8_t>(i);
    // Gives each group its own ID scope, so widgets in different groups can't clash.
    ImGui::PushID(static_cast<int>(1000 + i));
    ImGui::BeginGroup();
    bold(std::string(kind_text(kind)));
    const br::EvidenceSlot* slot = nullptr;
    if (ui.form_->saved())
      for (const auto& s : ui.form_->saved()->evidence)
        if (s.kind == kind) {
          // Points into the saved draft. This holds for the whole group because actions wait until
          // drawing is done.
          slot = &s;
          break;
        }
    if (slot != nullptr) {
      const bool known = slot->artifact.is_known();
      ImGui::TextWrapped("%s", known ? "Stored locally; preview before choosing export consent."
                                     : "Stored evidence is unavailable or invalid; text is still usable.");
      Action preview{ActionKind::Preview};
      preview.evidence = kind;
      // Preview needs a readable artifact, while consent and removal stay available, so a damaged
      // item can still be taken out.
      button(Field::of(FieldKind::EvidencePreview, row), "Preview", !busy && known, preview);
      const std::string consent_label = slot->consent ? "Export consent: ON" : "Export consent: OFF";
      same_line_if_fits(consent_label);
      Action consent{ActionKind::Consent};
      consent.evidence = kind;
      // Carries the opposite of the stored choice, so pressing the button toggles consent. The
      // label changes once the saved draft does.
      consent.consent = !slot->consent;
      button(Field::of(FieldKind::EvidenceConsent, row), consent_label, !busy, consent);
      same_line_if_fits("Remove");
      Action remove{ActionKind::Remove};
      remove.evidence = kind;
      button(Field::of(FieldKind::EvidenceRemove, row), "Remove", !busy, remove);
    } else if (ui.evidence_.get(kind) != nullptr) {
      // A screenshot borrows the preview field of its row. That can't collide with the real
      // preview button, which is drawn only in the branch for stored evidence.
      Field f = Field::of(FieldKind::EvidencePreview, row);
      if (kind == br::EvidenceKind::DisclosedHighlight) f = Field::of(FieldKind::CaptureSnapshot);
      if (kind == br::EvidenceKind::SanitizedDiagnostics) f = Field::of(FieldKind::CaptureDiagnostics);
      Action attach{ActionKind::Attach};
      attach.evidence = kind;
      button(f, "Keep evidence locally (consent starts OFF)", !busy && usable, attach);
      if (!ui.form_->saved()) small_print("Save the text draft first.");
    } else {
      ImGui::TextUnformatted("Unavailable in this host session.");
    }
    ImGui::EndGroup();
    ImGui::PopID();
    ImGui::Separator();
  }

  void scroll_region() {
    // Takes the height available less 80 pixels for what follows, held between 60 and 430: 300
    // gives 220, 600 gives 430 and 100 gives 60.
    ImGui::BeginChild("report-scroll", ImVec2(0.0f, std::min(430.0f, std::max(60.0f, ImGui::GetContentRegionAvail().y - 80.0f))),
                      false);
    text_field(TextField::Description, "What went wrong? (required)", 3);
    text_field(TextField::Expected, "What did you expect? (optional)", 2);
    text_field(TextField::Steps, "Steps to reproduce (optional)", 2);
    button(Field::of(FieldKind::Category),
           "Category (optional): " + std::string(category_text(ui.form_->fields().category)), true,
           Action{ActionKind::Category});
    ImGui::Separator();
    bold("Optional evidence \u2014 review and consent to each item");
    ImGui::TextWrapped("Evidence is captured at draft creation. Unavailable evidence never prevents saving text.");
    for (std::size_t i = 0; i < 4; ++i) evidence_group(i);
    if (ui.preview_) {
      ImGui::Separator();
      bold("Local evidence preview");
      if (const auto* text = std::get_if<std::string>(&*ui.preview_)) {
        ImGui::BeginChild("report-preview-text", ImVec2(0.0f, 160.0f), true, ImGuiWindowFlags_HorizontalScrollbar);
        // Passing both ends prints the text as it is, with no format processing and no reliance on
        // a terminating zero.
        ImGui::TextUnformatted(text->c_str(), text->c_str() + text->size());
        ImGui::EndChild();
      } else {
        const auto& image = std::get<PreviewImage>(*ui.preview_);
        // The texture number is widened to pointer size before the cast, since ImTextureID may be
        // a pointer type.
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(image.texture)),
                     ImVec2(static_cast<float>(std::min<std::uint32_t>(image.width, 512)),
                            static_cast<float>(std::min<std::uint32_t>(image.height, 512))));
        small_print("Thumbnail, at most 512 pixels per side. Export keeps the sanitized original.");
      }
    }
    ImGui::Separator();
    ImGui::TextWrapped("Export to a new absolute directory outside the private draft folder:");
    const Field path = Field::of(FieldKind::ExportPath);
    ImGui::PushID(static_cast<int>(path.key()));
    before(path);
    std::string directory = ui.export_directory_;
    ImGui::SetNextItemWidth(-1.0f);
    // A path of more than 1024 characters is not taken over, and the previous directory stays in
    // effect.
    if (ImGui::InputText("##export-path", &directory) && code_points(directory) <= 1024)
      ui.export_directory_ = std::move(directory);
    after(path, true, ImGui::IsItemClicked());
    ImGui::PopID();
    ImGui::EndChild();
  }

  // Draws the on-screen keyboard. Each button carries its index, and type_key() gives the index
  // its meaning.
  void keyboard() {
    ImGui::Separator();
    ImGui::TextWrapped(
        "Controller keyboard: D-pad / shoulders move, A selects, B closes. Physical keyboard and IME retain Unicode "
        "text.");
    for (std::size_t k = 0; k < 40; ++k) {
      // Starts a new row at 0, 10, 20 and 30, which makes four rows of ten.
      if (k % 10 != 0) ImGui::SameLine();
      char c = KEYS[k];
      // Same conversion as in type_key(), so the label shows the character that will be typed.
      if (ui.uppercase_ && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      Action a{ActionKind::Key};
      a.key = k;
      button(Field::of(FieldKind::Keyboard, static_cast<std::uint8_t>(k)), std::string(1, c), true, a);
    }
    // The order must match indexes 40 to 44 in type_key(), and KEY_COUNT must not exceed 45, or
    // names would be read past its end.
    const char* names[] = {"Space", "Backspace", "Newline", "Shift", "Done"};
    for (std::size_t k = 40; k < KEY_COUNT; ++k) {
      if (k != 40) ImGui::SameLine();
      Action a{ActionKind::Key};
      a.key = k;
      button(Field::of(FieldKind::Keyboard, static_cast<std::uint8_t>(k)), names[k - 40], true, a);
    }
  }

  // Draws the window from top to bottom. That order is also the navigation order, because each
  // enabled control registers itself as it is drawn.
  void draw() {
    // An active text widget keeps its own copy of the text and would write it back over an edit
    // made from outside; it lets go first and shows the form's text when it becomes active again.
    if (std::exchange(ui.external_edit_, false) && ImGui::GetActiveID() != 0) ImGui::ClearActiveID();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowSize(ImVec2(650.0f, 560.0f), ImGuiCond_FirstUseEver);
    // Limits the window to the work area less 40 pixels, but to no less than 120, so that it still
    // fits on a small display.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f),
                                        ImVec2(100000.0f, std::max(120.0f, viewport->WorkSize.y - 40.0f)));
    // ImGui takes the window's identity from the part after "###", so the visible title can change
    // without losing its position and size.
    ImGui::Begin("Report a bug###report-modal", nullptr, ImGuiWindowFlags_NoCollapse);
    ImGui::TextWrapped("A local draft stays on this device. Export does not submit a case.");
    if (ui.store_error_) {
      ImGui::TextColored(STORAGE_ERROR, "%s",
                         ("Local storage unavailable: " + ui.store_error_->display() + ". Text can still be edited.")
                             .c_str());
    } else if (!ui.ready_) {
      ImGui::TextUnformatted("Opening local draft storage\u2026");
    }
    if (ui.form_) {
      bold(status_text(ui.form_->status()));
      if (ui.last_export_) {
        ImGui::TextUnformatted("Last completed local export (not submitted):");
        const Field location = Field::of(FieldKind::ExportLocation);
        ImGui::PushID(static_cast<int>(location.key()));
        before(location);
        // The widget needs a string it could write to, so it gets a copy; read-only mode still
        // lets the user select the path.
        std::string shown = *ui.last_export_;
        ImGui::SetNextItemWidth(-1.0f);
        ImGui::InputText("##export-location", &shown, ImGuiInputTextFlags_ReadOnly);
        after(location, true, ImGui::IsItemClicked());
        ImGui::PopID();
        button(Field::of(FieldKind::CopyExport), "Copy export location", true, Action{ActionKind::CopyExport});
      }
      if (ui.auxiliary_) ImGui::TextUnformatted("Local evidence or draft operation pending\u2026");
      scroll_region();
    }
    const bool can_export = ui.form_ && ui.form_->can_export() && !ui.export_directory_.empty();
    button(Field::of(FieldKind::Save), "Save on this device", !busy, Action{ActionKind::Save});
    same_line_if_fits("Export");
    button(Field::of(FieldKind::Export), "Export", !busy && can_export, Action{ActionKind::Export});
    same_line_if_fits("Delete saved draft");
    button(Field::of(FieldKind::Delete), "Delete saved draft", !busy && usable, Action{ActionKind::Delete});
    same_line_if_fits("Close (keep edits)");
    // Enabled even while busy, since closing keeps the form and the pending reply is still
    // collected by poll().
    button(Field::of(FieldKind::Close), "Close (keep edits)", true, Action{ActionKind::Close});
    button(Field::of(FieldKind::List), "Find saved drafts", !busy, Action{ActionKind::List});
    same_line_if_fits("Discard current edits / new draft");
    button(Field::of(FieldKind::Discard), "Discard current edits / new draft", !busy, Action{ActionKind::Discard});
    for (std::size_t i = 0; i < ui.drafts_.size(); ++i) {
      const auto& entry = ui.drafts_[i];
      const bool readable = entry.readable.has_value();
      Action load{ActionKind::Load};
      load.id = entry.id;
      // Mirrors the check in act(): a draft can't be reopened over unsaved text.
      const bool enabled = !busy && readable && (!ui.form_ || !ui.form_->has_unsaved_text());
      // The row number is limited before the cast, because 256 would otherwise wrap to 0 and
      // answer for the first draft.
      button(Field::of(FieldKind::Reopen, static_cast<std::uint8_t>(std::min<std::size_t>(i, 255))),
             "Reopen " + entry.id + (readable ? "" : " (unreadable)"), enabled, load);
    }
    if (ui.keyboard_) keyboard();
    if (!ui.notice_.empty()) ImGui::TextColored(NOTICE, "%s", ui.notice_.c_str());
    ImGui::End();
  }
};

// Runs one frame: collects store replies, draws either the small button or the form, then applies
// what the controls raised. Polling comes first and also happens while the window is closed, so an
// operation can finish then.
void ReportUi::show(ImGuiContext* context, std::uint64_t now_unix_ms) {
  ImGui::SetCurrentContext(context);
  poll();
  if (!open_) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // The pivot (1, 0) anchors the button's top right corner 12 pixels in from the corner of the
    // work area, however wide the label is.
    ImGui::SetNextWindowPos(ImVec2(viewport->WorkPos.x + viewport->WorkSize.x - 12.0f, viewport->WorkPos.y + 12.0f),
                            ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::Begin("report-action", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    // Only records the request; the window appears after the caller has taken it and called open()
    // with a context.
    if (ImGui::Button("Report a bug")) open_requested_ = true;
    ImGui::End();
    return;
  }
  FormDrawing frame{*this};
  frame.selected = focus_.selected();
  // Focus requests and activations are taken out as they are read, so each takes effect in a
  // single drawn frame.
  frame.requested = std::exchange(focus_requested_, false);
  frame.activation = std::exchange(activate_, std::nullopt);
  // Read once before drawing, so all buttons of the frame agree on whether they are enabled.
  frame.busy = busy();
  frame.usable = form_ && form_->saved().has_value();
  frame.draw();
  // The order is refreshed first, so that the selection below is made among the controls just
  // drawn.
  focus_.update(frame.fields);
  if (frame.chosen) focus_.select(*frame.chosen);
  // One action per frame: the first may change the form or the draft list, and later ones were
  // raised against the state before it.
  if (!frame.actions.empty()) act(frame.actions.front(), now_unix_ms);
  // Comes after act(), which sets the flag, so the copy happens in the frame of the press. The
  // flag is cleared even when there is no export to copy.
  if (std::exchange(copy_export_requested_, false) && last_export_) {
    ImGui::SetClipboardText(last_export_->c_str());
    // Kept as well for take_clipboard(), through which the host can fetch the same text once.
    clipboard_ = *last_export_;
  }
}

}  // namespace sl_client_gpu::reporting::ui
