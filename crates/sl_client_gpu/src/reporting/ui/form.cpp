/*
 * Holds one report's text, category and save state between the widgets that edit it and a store
 * that answers later. Each accepted change raises revision_, while saved_revision_ remembers which
 * revision the stored draft matches. A command built here is recorded by submitted() with a ticket
 * and the current revision, and on_reply() uses both to decide whether the returned draft may
 * replace the fields or must leave newer typing alone. Saving is refused while a command is
 * pending.
 */
#include "sl_client_gpu/reporting/ui/form.hpp"

#include <algorithm>
#include <limits>

namespace sl_client_gpu::reporting::ui {

Form Form::create(std::string id, std::uint64_t now_unix_ms, br::ReportContext context) {
  Form form;
  form.id_ = std::move(id);
  form.created_unix_ms_ = now_unix_ms;
  form.updated_unix_ms_ = now_unix_ms;
  form.context_ = std::move(context);
  return form;
}

// Going through install() makes saved_revision_ equal revision_, so a reopened draft starts
// without unsaved edits. install() does not touch id_, which is why create() runs first.
Form Form::from_saved(const br::Draft& draft) {
  Form form = create(draft.id, draft.created_unix_ms, draft.context);
  form.install(draft);
  return form;
}

bool Form::has_unsaved_text() const noexcept {
  return dirty() && (!fields_.description.empty() || !fields_.expected.empty() || !fields_.steps.empty() ||
                     fields_.category.has_value());
}

const std::string& Form::text(TextField field) const noexcept {
  switch (field) {
    case TextField::Description: return fields_.description;
    case TextField::Expected: return fields_.expected;
    case TextField::Steps: break;
  }
  return fields_.steps;
}

void Form::touched() {
  // The counter stops at its maximum instead of wrapping, since a wrapped value could equal an
  // older saved or pending revision and pass for unchanged text.
  if (revision_ != std::numeric_limits<std::uint64_t>::max()) ++revision_;
  // An edit clears the message of a finished operation, but the pending status stays until its
  // reply comes.
  if (!pending_) status_ = Status{};
}

StoreResult<void> Form::edit(TextField field, std::string value) {
  if (!br::valid_text(value)) return std::unexpected(Failure::from(br::InvalidReport::Text));
  // The cast reuses the field choice of text(); it is allowed because this method is not const, so
  // the form itself is mutable.
  std::string& slot = const_cast<std::string&>(text(field));
  // Handing back the same text is no edit and leaves revision_ alone.
  if (slot == value) return {};
  slot = std::move(value);
  touched();
  return {};
}

void Form::set_category(std::optional<br::Category> category) {
  if (fields_.category == category) return;
  fields_.category = category;
  touched();
}

StoreResult<Command> Form::save_command(std::uint64_t now_unix_ms) {
  if (pending_) return std::unexpected(Failure::of(FailureKind::Busy));
  // The update time cannot run backwards when the clock does: created 100, last update 250 and now
  // 200 give 250.
  updated_unix_ms_ = std::max({now_unix_ms, created_unix_ms_, updated_unix_ms_});
  auto draft = br::Draft::create(id_, created_unix_ms_, fields_.description, context_);
  if (!draft) return std::unexpected(Failure::from(draft.error()));
  draft->updated_unix_ms = updated_unix_ms_;
  if (!fields_.expected.empty()) draft->expected = fields_.expected;
  if (!fields_.steps.empty()) draft->reproduction = fields_.steps;
  draft->category = fields_.category;
  // Evidence is not among the editable fields, so it is carried over from the stored draft;
  // without this a save would drop it.
  if (saved_) draft->evidence = saved_->evidence;
  if (auto ok = draft->validate(); !ok) return std::unexpected(Failure::from(ok.error()));
  return Command{Save{std::move(*draft)}};
}

StoreResult<Command> Form::export_command(std::string directory) const {
  if (!can_export()) return std::unexpected(Failure::of(FailureKind::Busy));
  return Command{Export{id_, std::move(directory)}};
}

// Stamps the current revision_, not the one the command was built from, so call it before any
// further edit.
void Form::submitted(std::uint64_t ticket, Operation operation) {
  pending_ = Pending{ticket, revision_, operation};
  status_ = Status{StatusKind::Pending, operation, {}, {}};
}

void Form::refused(Failure failure) { status_ = Status{StatusKind::Failed, Operation::Save, {}, failure}; }

void Form::install(const br::Draft& draft) {
  fields_.description = draft.description;
  fields_.expected = draft.expected.value_or("");
  fields_.steps = draft.reproduction.value_or("");
  fields_.category = draft.category;
  context_ = draft.context;
  created_unix_ms_ = draft.created_unix_ms;
  updated_unix_ms_ = draft.updated_unix_ms;
  saved_ = draft;
  saved_revision_ = revision_;
  status_ = Status{StatusKind::SavedOnDevice, Operation::Save, {}, {}};
}

// Returns false for a reply that is not the pending one and then changes nothing. A matching reply
// ends the pending state whatever its result, and a result that does not fit the operation or the
// form's id becomes a Corrupt failure.
bool Form::on_reply(const Reply& reply) {
  if (!pending_ || pending_->ticket != reply.ticket) return false;
  const Pending pending = *pending_;
  pending_.reset();
  auto corrupt = [&] { status_ = Status{StatusKind::Failed, Operation::Save, {}, Failure::of(FailureKind::Corrupt)}; };
  if (!reply.result) {
    status_ = Status{StatusKind::Failed, Operation::Save, {}, reply.result.error()};
    return true;
  }
  const Outcome& outcome = *reply.result;
  const br::Draft* draft = nullptr;
  if (const auto* s = std::get_if<Saved>(&outcome)) draft = &s->draft;
  if (const auto* l = std::get_if<Loaded>(&outcome)) draft = &l->draft;
  const Operation op = pending.operation;
  const bool draft_operation = op == Operation::Save || op == Operation::Load || op == Operation::Attach ||
                               op == Operation::Consent || op == Operation::RemoveEvidence;
  if (draft != nullptr && draft_operation && draft->id == id_) {
    const bool text_operation = op == Operation::Save || op == Operation::Load;
    // Save sent at revision 4, one key typed, reply arrives at revision 5: the fields stay,
    // saved_revision_ becomes 4 and the status tells of newer edits. Evidence operations also need
    // a form without unsaved edits before their draft may replace the fields.
    if (revision_ == pending.revision && (text_operation || !dirty())) {
      install(*draft);
    } else {
      saved_ = *draft;
      // After an evidence operation the typed text is still unsaved, so the saved revision must
      // not advance.
      if (text_operation) saved_revision_ = pending.revision;
      status_ = Status{StatusKind::NewerEditsUnsaved, Operation::Save, {}, {}};
    }
  } else if (const auto* e = std::get_if<Exported>(&outcome); e != nullptr && op == Operation::Export) {
    status_ = Status{StatusKind::Exported, Operation::Save, e->omitted, {}};
  } else if (std::holds_alternative<Deleted>(outcome) && op == Operation::Delete) {
    saved_.reset();
    saved_revision_.reset();
    status_ = Status{StatusKind::Deleted, Operation::Save, {}, {}};
  } else {
    corrupt();
  }
  return true;
}

}  // namespace sl_client_gpu::reporting::ui
