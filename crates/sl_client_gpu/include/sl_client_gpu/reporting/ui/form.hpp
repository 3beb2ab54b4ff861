#pragma once
// reporting/ui/form: the editing and acknowledgement state of the one draft the form shows.
//
// Acceptance into the store's queue is not persistence: typed text stays until a reply for the
// exact pending operation and revision confirms it, and a stale or foreign reply can neither
// overwrite newer edits nor mark them saved.
//
//   Form form = Form::create(id, now_ms, context);
//   form.edit(TextField::Description, "The door stays shut");   // revision 1, Unsaved
//   auto command = form.save_command(now_ms);                    // Save{draft}
//   form.submitted(7, Operation::Save);                          // Pending(Save)
//   form.on_reply(reply_for_ticket_7);                           // SavedOnDevice
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sl_client_gpu/reporting.hpp"

namespace sl_client_gpu::reporting::ui {

enum class TextField : std::uint8_t { Description, Expected, Steps };

struct Fields {
  std::string description;
  std::string expected;
  std::string steps;
  std::optional<br::Category> category;

  friend bool operator==(const Fields&, const Fields&) = default;
};

enum class Operation : std::uint8_t { Save, Load, Attach, Consent, RemoveEvidence, Delete, Export };

enum class StatusKind : std::uint8_t { Unsaved, Pending, SavedOnDevice, NewerEditsUnsaved, Exported, Deleted, Failed };

// Status: what the form reports; `operation`, `omitted` and `failure` belong to Pending,
// Exported and Failed.
struct Status {
  StatusKind kind = StatusKind::Unsaved;
  Operation operation = Operation::Save;
  std::vector<br::EvidenceKind> omitted;
  Failure failure;

  friend bool operator==(const Status&, const Status&) = default;
};

struct Pending {
  std::uint64_t ticket = 0;
  std::uint64_t revision = 0;
  Operation operation = Operation::Save;
};

class Form {
 public:
  static Form create(std::string id, std::uint64_t now_unix_ms, br::ReportContext context);
  static Form from_saved(const br::Draft& draft);

  const std::string& id() const noexcept { return id_; }
  const Fields& fields() const noexcept { return fields_; }
  const std::optional<br::Draft>& saved() const noexcept { return saved_; }
  const Status& status() const noexcept { return status_; }
  bool pending() const noexcept { return pending_.has_value(); }
  std::uint64_t revision() const noexcept { return revision_; }
  std::optional<std::uint64_t> saved_revision() const noexcept { return saved_revision_; }
  std::uint64_t updated_unix_ms() const noexcept { return updated_unix_ms_; }
  std::uint64_t created_unix_ms() const noexcept { return created_unix_ms_; }
  const br::ReportContext& context() const noexcept { return context_; }

  bool dirty() const noexcept { return saved_revision_ != revision_; }
  bool has_unsaved_text() const noexcept;
  bool can_export() const noexcept { return saved_.has_value() && !dirty() && !pending(); }

  // edit: Invalid(Text) for more than 8192 bytes or a refused control character; the old text
  // stays. The same text changes nothing.
  StoreResult<void> edit(TextField field, std::string value);
  void set_category(std::optional<br::Category> category);
  const std::string& text(TextField field) const noexcept;

  StoreResult<Command> save_command(std::uint64_t now_unix_ms);
  StoreResult<Command> export_command(std::string directory) const;

  void submitted(std::uint64_t ticket, Operation operation);
  void refused(Failure failure);
  bool on_reply(const Reply& reply);

  // For tests of the saturating counter.
  void set_revision_for_test(std::uint64_t revision) noexcept { revision_ = revision; }

 private:
  void touched();
  void install(const br::Draft& draft);

  std::string id_;
  std::uint64_t created_unix_ms_ = 0;
  std::uint64_t updated_unix_ms_ = 0;
  br::ReportContext context_;
  Fields fields_;
  std::optional<br::Draft> saved_;
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> saved_revision_;
  std::optional<Pending> pending_;
  Status status_;
};

}  // namespace sl_client_gpu::reporting::ui
