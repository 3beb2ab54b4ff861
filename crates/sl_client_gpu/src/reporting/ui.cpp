/*
 * Keeps the state behind the bug report window: one editable form, the draft store that works on
 * its behalf, and the evidence captured when the draft was created. Requests from the drawn
 * controls or from developer() meet in act(), which turns them into store commands through
 * submit() or auxiliary(). Each accepted command has a ticket, and poll() later matches the reply
 * to that ticket and updates the form, the draft list or the preview. busy() is the shared gate:
 * no new command goes out while one is outstanding or before the store has reported ready. Text
 * stays editable during that time, so a finished load has to check again for newer edits.
 */
#include "sl_client_gpu/reporting/ui.hpp"

// GCC 12 reports maybe-uninitialized falsely for vectors inside the store's outcome variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>

#include "sl_platform/text.hpp"

namespace sl_client_gpu::reporting::ui {

namespace json = sl_platform::json;

// Consumes the object and hands it back with unusable items removed. An empty item, or one larger
// than the limit, becomes absent, so get() gives null for it and the window offers nothing to
// attach.
EvidenceInputs EvidenceInputs::bounded() && {
  auto keep = [](std::optional<std::vector<std::uint8_t>>& b) {
    // An item of exactly MAX_EVIDENCE_BYTES is kept; one byte more and it is dropped whole, never
    // truncated.
    if (b && (b->empty() || b->size() > br::MAX_EVIDENCE_BYTES)) b.reset();
  };
  keep(disclosed_snapshot);
  keep(diagnostics);
  keep(screenshot);
  return std::move(*this);
}

// Gives a borrowed pointer into this object, or null when nothing is held for the kind. The
// pointer must not outlive a reset or replacement of the evidence.
const std::vector<std::uint8_t>* EvidenceInputs::get(br::EvidenceKind kind) const noexcept {
  const std::optional<std::vector<std::uint8_t>>* slot = nullptr;
  switch (kind) {
    case br::EvidenceKind::DisclosedHighlight: slot = &disclosed_snapshot; break;
    case br::EvidenceKind::SanitizedDiagnostics: slot = &diagnostics; break;
    case br::EvidenceKind::Screenshot: slot = &screenshot; break;
    // Crash artifacts have no slot here, so they can't be attached from this session's evidence.
    case br::EvidenceKind::CrashArtifact: return nullptr;
  }
  return slot != nullptr && slot->has_value() ? &**slot : nullptr;
}

std::string status_text(const Status& status) {
  switch (status.kind) {
    case StatusKind::Unsaved: return "Unsaved edits";
    case StatusKind::Pending: return "Pending local operation\u2026";
    case StatusKind::SavedOnDevice: return "Saved on this device \u2014 not submitted";
    case StatusKind::NewerEditsUnsaved: return "Previous revision saved; newer edits are unsaved";
    case StatusKind::Exported:
      // The count comes from the export's own list of omitted items: two omitted attachments read
      // "2 unavailable attachments omitted."
      return "Exported locally \u2014 not submitted. " + std::to_string(status.omitted.size()) +
             " unavailable attachments omitted.";
    case StatusKind::Deleted: return "Saved draft deleted. Editable text remains until you discard it.";
    case StatusKind::Failed:
      return "Local operation failed: " + status.failure.display() + ". Your editable text is retained.";
  }
  return "";
}

std::string_view category_text(std::optional<br::Category> category) noexcept {
  if (!category) return "Not set";
  switch (*category) {
    case br::Category::Gameplay: return "Gameplay";
    case br::Category::ControlsUi: return "Controls / interface";
    case br::Category::WorldAsset: return "World / asset";
    case br::Category::Performance: return "Performance";
    case br::Category::Connection: return "Connection";
    case br::Category::Crash: return "Crash";
    case br::Category::Website: return "Website";
  }
  // Reached for a value outside the listed enumerators, which then reads the same as an unset
  // category.
  return "Not set";
}

std::string_view kind_text(br::EvidenceKind kind) noexcept {
  switch (kind) {
    case br::EvidenceKind::DisclosedHighlight: return "Disclosed scene snapshot";
    case br::EvidenceKind::Screenshot: return "Screenshot";
    case br::EvidenceKind::SanitizedDiagnostics: return "Sanitized measured diagnostics";
    case br::EvidenceKind::CrashArtifact: return "Crash artifact";
  }
  return "";
}

namespace {

// Steps through the categories in a ring: unset, Gameplay, and so on up to Website, then unset
// again. The increment relies on the enumerators being consecutive with Website last, so a
// category added after Website would never be reached.
std::optional<br::Category> next_category(std::optional<br::Category> c) {
  if (!c) return br::Category::Gameplay;
  if (*c == br::Category::Website) return std::nullopt;
  return static_cast<br::Category>(static_cast<std::uint8_t>(*c) + 1);
}

// Short words for developer_snapshot(), kept apart from status_text() so that rewording the window
// does not change what a snapshot reader compares against.
std::string status_word(StatusKind kind) {
  switch (kind) {
    case StatusKind::Unsaved: return "unsaved";
    case StatusKind::Pending: return "pending";
    case StatusKind::SavedOnDevice: return "saved";
    case StatusKind::NewerEditsUnsaved: return "newer-edits";
    case StatusKind::Exported: return "exported";
    case StatusKind::Deleted: return "deleted";
    case StatusKind::Failed: return "failed";
  }
  return "failed";
}

}  // namespace

ReportUi::ReportUi(DraftStore store, std::string export_parent)
    : store_(std::move(store)), export_parent_(std::move(export_parent)) {}

// Starts the store at root and remembers the folder that contains root, where default export
// directories are placed. Nothing is started when root has no usable parent.
StoreResult<ReportUi> ReportUi::create(const std::string& root) {
  // The parent by whole components; a root of "/" (or nothing) has none.
  std::string trimmed = root;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "/data/drafts/" the trimmed text is "/data/drafts" and the last slash is at 5, which gives
  // the parent "/data". A bare "drafts" has no slash and is refused.
  const auto slash = trimmed.rfind('/');
  if (trimmed.empty() || trimmed == "/" || slash == std::string::npos)
    return std::unexpected(Failure::of(FailureKind::UnsafePath));
  // A slash at 0, as in "/drafts", means the parent is the file system root; substr(0, 0) would
  // give an empty string instead.
  std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  auto store = DraftStore::start(root, StoreLimits{});
  if (!store) return std::unexpected(store.error());
  return ReportUi(std::move(*store), std::move(parent));
}

// True until the store's ready reply arrives, again after the store fails, and while a form or
// auxiliary operation waits for its reply.
bool ReportUi::busy() const noexcept { return !ready_ || auxiliary_.has_value() || (form_ && form_->pending()); }

// Reading the request also clears it, so one press is reported to one caller once.
bool ReportUi::take_open_request() noexcept { return std::exchange(open_requested_, false); }

std::optional<std::string> ReportUi::take_clipboard() noexcept { return std::exchange(clipboard_, std::nullopt); }

// Builds a path from the draft id and a time, which keeps exports of different drafts apart. A
// parent of "/data" gains one slash, while "/" already ends in one and gets no second. The lossy
// conversion matters because the path is shown in a text field and submit() remembers only valid
// UTF-8.
std::string ReportUi::default_export_directory(const std::string& id, std::uint64_t ms) const {
  std::string dir = export_parent_;
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "tessary-report-" + id + "-" + std::to_string(ms);
  return sl_platform::text::utf8_lossy(dir);
}

// Shows the window, creating a draft only when there is none. With a form already present, the
// context, time and evidence passed in are ignored, so reopening the window keeps the edits and
// their original evidence. If no id can be made, the error returns before open_ is set.
StoreResult<void> ReportUi::open(br::ReportContext context, std::uint64_t now_unix_ms, EvidenceInputs evidence) {
  if (!form_) {
    last_export_.reset();
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    export_directory_ = default_export_directory(*id, now_unix_ms);
    form_ = Form::create(*id, now_unix_ms, std::move(context));
    evidence_ = std::move(evidence).bounded();
  }
  open_ = true;
  focus_requested_ = true;
  return {};
}

// Hides the window but leaves the form, evidence and preview in place, so open() can bring the
// same edits back.
void ReportUi::close() noexcept {
  open_ = false;
  keyboard_.reset();
}

// Translates controller or key navigation into focus changes that the next drawn frame carries
// out. Apart from the request to open, input is ignored while the window is closed.
void ReportUi::navigate(UiAction action) {
  if (action == UiAction::OpenReport) {
    open_requested_ = true;
    return;
  }
  if (!open_) return;
  switch (action) {
    case UiAction::Back:
      // Back peels off one layer at a time: the on-screen keyboard first, the window on the next
      // press.
      if (keyboard_) keyboard_.reset();
      else close();
      break;
    case UiAction::Next:
    case UiAction::Right:
    case UiAction::Down:
      focus_.step(true);
      focus_requested_ = true;
      break;
    case UiAction::Previous:
    case UiAction::Left:
    case UiAction::Up:
      focus_.step(false);
      focus_requested_ = true;
      break;
    // Remembers which control was selected at the time of the press; show() hands it to the
    // drawing, which treats it like a click.
    case UiAction::Activate: activate_ = focus_.selected(); break;
    case UiAction::OpenReport: break;
  }
}

// Drains store replies without waiting and stops at the first empty result. The loop bound limits
// one call to QUEUE_CAPACITY replies, so a steady stream can't hold up a frame.
void ReportUi::poll() {
  if (!store_) return;
  for (std::size_t i = 0; i < QUEUE_CAPACITY; ++i) {
    auto got = store_->poll();
    if (!got) {
      // Keeps the first error, since later ones may be mere consequences. Clearing ready_ makes
      // busy() true, which stops further commands while the text remains editable.
      if (!store_error_) store_error_ = got.error();
      ready_ = false;
      return;
    }
    if (!*got) return;
    Reply reply = std::move(**got);
    // Ticket 0 belongs to the store's own start-up, not to a submitted command. Any successful
    // outcome there other than Ready is treated as corruption.
    if (reply.ticket == 0) {
      if (!reply.result) store_error_ = reply.result.error();
      else if (std::holds_alternative<Ready>(*reply.result)) ready_ = true;
      else store_error_ = Failure::of(FailureKind::Corrupt);
      continue;
    }
    // The slot is emptied before the result is applied, so success and failure alike end the busy
    // state.
    if (auxiliary_ && auxiliary_->ticket == reply.ticket) {
      Auxiliary aux = std::move(*auxiliary_);
      auxiliary_.reset();
      apply_auxiliary(aux, std::move(reply));
      continue;
    }
    if (!form_) continue;
    const bool exported = reply.result && std::holds_alternative<Exported>(*reply.result);
    std::optional<std::string> directory;
    // The directory is taken out as soon as its ticket is answered, even on failure, so a failed
    // export can't lend its path to a later one.
    if (pending_export_ && pending_export_->first == reply.ticket) {
      directory = std::move(pending_export_->second);
      pending_export_.reset();
    }
    // on_reply() has to stay the first operand: it must run for every form reply, and
    // short-circuiting would skip it for anything but an export. The location is recorded only if
    // the form took the reply and now counts as exported.
    if (form_->on_reply(reply) && exported && form_->status().kind == StatusKind::Exported) last_export_ = directory;
  }
}

// Applies a list, load or preview result after checking that its type, and where there is one its
// id and evidence kind, match what was asked. A mismatch falls through to the notice at the end
// and leaves the current form and preview alone.
void ReportUi::apply_auxiliary(const Auxiliary& aux, Reply reply) {
  if (!reply.result) {
    notice_ = "Local operation failed: " + reply.result.error().display() + ". Your text is retained.";
    return;
  }
  Outcome& outcome = *reply.result;
  if (aux.kind == Auxiliary::Kind::List) {
    if (auto* listed = std::get_if<Listed>(&outcome)) {
      drafts_ = std::move(listed->drafts);
      return;
    }
  } else if (aux.kind == Auxiliary::Kind::Load) {
    if (auto* loaded = std::get_if<Loaded>(&outcome); loaded != nullptr && loaded->draft.id == aux.id) {
      // act() made this check when the load was sent, but the user can type while it is in flight.
      // Without the second check the loaded draft would overwrite those newer edits.
      if (form_ && form_->has_unsaved_text()) {
        notice_ = "Reopen completed, but newer edits were retained. Save or discard them and reopen again.";
        return;
      }
      export_directory_ = default_export_directory(loaded->draft.id, loaded->draft.updated_unix_ms);
      form_ = Form::from_saved(loaded->draft);
      last_export_.reset();
      // The held evidence was captured for the previous draft. Dropping it keeps it from being
      // attached to the reopened one.
      evidence_ = EvidenceInputs{};
      preview_.reset();
      return;
    }
  } else if (auto* previewed = std::get_if<Previewed>(&outcome);
             previewed != nullptr && previewed->id == aux.id && previewed->kind == aux.evidence) {
    if (auto* text = std::get_if<PreviewText>(&previewed->data)) {
      preview_ = PreviewShown{std::move(text->text)};
      return;
    }
    auto& image = std::get<PreviewRgba>(previewed->data);
    // The pixels must be exactly four bytes each: a 2 by 3 image needs 24. The cast comes first so
    // that the product is computed in size_t. A wrong size must not reach the uploader, which
    // would be told dimensions that don't fit the buffer.
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
      notice_ = "Unexpected local worker reply; nothing was submitted.";
      return;
    }
    // Without an uploader, a running counter stands in as the texture id. An uploader may fail,
    // and then the earlier preview stays.
    std::optional<std::uint64_t> texture = uploader_ ? uploader_(image) : std::optional<std::uint64_t>(next_texture_++);
    if (!texture) {
      notice_ = "Unexpected local worker reply; nothing was submitted.";
      return;
    }
    preview_ = PreviewShown{PreviewImage{*texture, image.width, image.height}};
    return;
  }
  notice_ = "Unexpected local worker reply; nothing was submitted.";
}

// Sends a command that changes the form's draft. Callers must have checked that form_ exists, as
// both the accepted and the refused path use it.
void ReportUi::submit(Command command, Operation operation) {
  if (busy()) {
    notice_ = "Local storage is busy or unavailable. Your text is retained.";
    return;
  }
  std::optional<std::string> directory;
  // The directory is copied out before the command is moved into the store. It waits under its
  // ticket and becomes the shown export location only once poll() sees the export succeed.
  if (auto* e = std::get_if<Export>(&command);
      e != nullptr && e->directory.size() <= MAX_PATH_BYTES && sl_platform::text::is_valid_utf8(e->directory))
    directory = e->directory;
  auto ticket = store_->try_submit(std::move(command));
  if (ticket) {
    if (directory) pending_export_.emplace(*ticket, std::move(*directory));
    form_->submitted(*ticket, operation);
  } else {
    form_->refused(ticket.error().reason);
  }
}

// Sends a command whose result does not go through the form's own status. Unlike submit() it
// returns silently when busy, and a refusal appears as a notice.
void ReportUi::auxiliary(Command command, Auxiliary operation) {
  if (busy()) return;
  auto ticket = store_->try_submit(std::move(command));
  if (!ticket) {
    notice_ = "Local operation refused: " + ticket.error().reason.display();
    return;
  }
  // Callers pass 0 as a placeholder; the real ticket is filled in here, after acceptance, so a
  // refused command never marks the object busy.
  operation.ticket = *ticket;
  auxiliary_ = std::move(operation);
}

// Runs one action. Those that depend on a draft do nothing when there is no form, and store work
// reports back later through poll().
void ReportUi::act(const Action& action, std::uint64_t now_unix_ms) {
  switch (action.kind) {
    case ActionKind::Close: close(); break;
    case ActionKind::List: auxiliary(Command{List{}}, Auxiliary{0, Auxiliary::Kind::List, {}, {}}); break;
    case ActionKind::Load:
      if (form_ && form_->has_unsaved_text()) {
        notice_ = "Save or explicitly discard current edits before reopening another draft.";
      } else {
        auxiliary(Command{Load{action.id}}, Auxiliary{0, Auxiliary::Kind::Load, action.id, {}});
      }
      break;
    case ActionKind::Discard:
      // Discarding waits for the outstanding operation, because its reply is meant for the current
      // form. Afterwards the next open() starts a draft with a new id.
      if (busy()) break;
      form_.reset();
      preview_.reset();
      evidence_ = EvidenceInputs{};
      close();
      break;
    case ActionKind::Save:
      if (form_) {
        auto command = form_->save_command(now_unix_ms);
        if (command) submit(std::move(*command), Operation::Save);
        else form_->refused(command.error());
      }
      break;
    case ActionKind::Export:
      if (form_) {
        auto command = form_->export_command(export_directory_);
        if (command) submit(std::move(*command), Operation::Export);
        else notice_ = "Export refused: " + command.error().display() + ". Save the current edits first.";
      }
      break;
    // Only a flag: show() does the copying, right after this call.
    case ActionKind::CopyExport: copy_export_requested_ = true; break;
    case ActionKind::Delete:
      if (form_) submit(Command{Delete{form_->id()}}, Operation::Delete);
      break;
    case ActionKind::Attach:
      if (form_) {
        // The bytes stay in evidence_, so an item removed from the saved draft can be attached
        // again.
        if (const auto* bytes = evidence_.get(action.evidence))
          submit(Command{Attach{form_->id(), action.evidence, *bytes}}, Operation::Attach);
      }
      break;
    case ActionKind::Preview:
      if (form_)
        auxiliary(Command{Preview{form_->id(), action.evidence}},
                  Auxiliary{0, Auxiliary::Kind::Preview, form_->id(), action.evidence});
      break;
    case ActionKind::Consent:
      if (form_) submit(Command{Consent{form_->id(), action.evidence, action.consent}}, Operation::Consent);
      break;
    case ActionKind::Remove:
      if (form_) {
        // The preview goes away at once, whichever item it shows, so removed evidence does not
        // remain on screen while the store works.
        preview_.reset();
        submit(Command{RemoveEvidence{form_->id(), action.evidence}}, Operation::RemoveEvidence);
      }
      break;
    case ActionKind::Keyboard:
      keyboard_ = action.field;
      // Puts the focus on the first key, so a controller can start typing straight away.
      focus_.prefer(Field::of(FieldKind::Keyboard, 0));
      focus_requested_ = true;
      break;
    case ActionKind::Key: type_key(action.key); break;
    case ActionKind::Category:
      if (form_) form_->set_category(next_category(form_->fields().category));
      break;
  }
}

// Applies one key of the on-screen keyboard to the field it was opened for. Indexes 0 to 39 are
// characters from KEYS, 40 to 43 are space, backspace, newline and shift, and anything higher
// closes the keyboard. The labels drawn for these keys must keep the same order.
void ReportUi::type_key(std::size_t index) {
  if (!keyboard_ || !form_) return;
  std::string text = form_->text(*keyboard_);
  if (index < 40) {
    char c = KEYS[index];
    if (uppercase_ && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text.push_back(c);
  } else if (index == 40) {
    text.push_back(' ');
  } else if (index == 41) {
    // Remove the last character, not the last byte.
    if (!text.empty()) {
      // For "aé", stored as 61 C3 A9, the cut starts at 2, steps back over the continuation byte
      // A9 to C3 at 1, and leaves "a".
      std::size_t cut = text.size() - 1;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
    }
  } else if (index == 42) {
    text.push_back('\n');
  } else if (index == 43) {
    // Shift stays on until pressed again. The text has not changed, so the edit below is skipped.
    uppercase_ = !uppercase_;
    return;
  } else {
    keyboard_.reset();
    return;
  }
  if (!form_->edit(*keyboard_, std::move(text))) notice_ = "Text exceeds the 8 KiB field limit; previous text is retained.";
}

// Runs an action requested from outside the window. False means it was rejected and nothing was
// changed; true means it was passed on, while the result of store work shows up later in the
// status or notice.
bool ReportUi::developer(DeveloperAction action, std::uint64_t now_unix_ms) {
  if (busy()) return false;
  return std::visit(
      [&](auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DevEdit>) {
          if (!open_ || !form_) return false;
          if (!form_->edit(a.field, std::move(a.text))) return false;
          // Tells the next drawn frame to release an active text widget, whose own copy would
          // otherwise replace this edit.
          external_edit_ = true;
          return true;
        } else if constexpr (std::is_same_v<T, DevSave>) {
          if (!open_ || !form_) return false;
          act(Action{ActionKind::Save}, now_unix_ms);
          return true;
        } else if constexpr (std::is_same_v<T, DevFind>) {
          act(Action{ActionKind::List}, now_unix_ms);
          return true;
        } else if constexpr (std::is_same_v<T, DevReopen>) {
          // The index refers to the list from the last completed search, so without one every
          // index is out of range.
          if ((form_ && form_->has_unsaved_text()) || a.index >= drafts_.size()) return false;
          open_ = true;
          Action load{ActionKind::Load};
          load.id = drafts_[a.index].id;
          act(load, now_unix_ms);
          return true;
        } else if constexpr (std::is_same_v<T, DevExport>) {
          if (!open_ || !form_ || !form_->can_export()) return false;
          // Checked before the assignment, so a rejected path leaves the current export directory
          // as it was.
          if (a.directory.size() > MAX_PATH_BYTES || !sl_platform::text::is_valid_utf8(a.directory)) return false;
          export_directory_ = std::move(a.directory);
          act(Action{ActionKind::Export}, now_unix_ms);
          return true;
        } else {
          act(Action{ActionKind::Close}, now_unix_ms);
          return true;
        }
      },
      action);
}

// Describes the current state for a developer tool. The draft and status are null when there is no
// form, and at most the first 128 ids are listed, in the order that DevReopen indexes.
json::Value ReportUi::developer_snapshot() const {
  json::Value listed = json::Value::array();
  for (std::size_t i = 0; i < drafts_.size() && i < 128; ++i) listed.push(json::Value(drafts_[i].id));
  json::Value out = json::Value::object();
  // Members in ascending order of their keys.
  out.insert("busy", json::Value(busy()));
  out.insert("draft", form_ ? json::Value(form_->id()) : json::Value(nullptr));
  out.insert("export_acknowledged", json::Value(last_export_.has_value()));
  out.insert("listed", std::move(listed));
  out.insert("open", json::Value(open_));
  out.insert("ready", json::Value(ready_));
  out.insert("status", form_ ? json::Value(status_word(form_->status().kind)) : json::Value(nullptr));
  return out;
}

// Moves the store out and empties store_ first, so a repeated call succeeds without doing anything
// and a later poll() returns at once.
StoreResult<void> ReportUi::shutdown() && {
  if (!store_) return {};
  auto store = std::move(*store_);
  store_.reset();
  return std::move(store).shutdown();
}

}  // namespace sl_client_gpu::reporting::ui
