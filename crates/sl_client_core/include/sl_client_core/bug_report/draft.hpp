#pragma once
// bug_report/draft: the report draft ("tessary.bug_report_draft/1") and its export manifest
// ("tessary.bug_report_export/1").
//
// The operations are pure: ids, time stamps and blob digests come from the caller.
//
//   auto draft = Draft::create(id, now_ms, "The door stays shut",
//                              ReportContext::unavailable(Platform::Linux));
//   draft->set_evidence(EvidenceKind::Screenshot, Available<EvidenceRef>::known({sha, 1024}));
//   draft->set_consent(EvidenceKind::Screenshot, true);   // true
//   auto bytes = draft->to_bytes();                       // compact JSON, at most 131072 bytes
//   auto back = Draft::parse(*bytes);                     // *back == *draft
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/bug_report/context.hpp"
#include "sl_client_core/bug_report/model.hpp"

namespace sl_client_core::bug_report {

inline constexpr std::string_view DRAFT_SCHEMA = "tessary.bug_report_draft/1";
inline constexpr std::string_view EXPORT_SCHEMA = "tessary.bug_report_export/1";

// EvidenceRef: a stored, sanitised evidence blob.
struct EvidenceRef {
  std::string sha256;       // 64 lower-case hex digits
  std::uint64_t bytes = 0;  // 1 to MAX_EVIDENCE_BYTES

  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// EvidenceSlot: one evidence attachment of a draft.
struct EvidenceSlot {
  EvidenceKind kind = EvidenceKind::DisclosedHighlight;
  bool consent = false;
  Available<EvidenceRef> artifact;

  friend bool operator==(const EvidenceSlot&, const EvidenceSlot&) = default;
};

// ExportEvidence: one exported evidence file.
struct ExportEvidence {
  EvidenceKind kind = EvidenceKind::DisclosedHighlight;
  std::string file;  // filename(kind)
  EvidenceRef artifact;

  friend bool operator==(const ExportEvidence&, const ExportEvidence&) = default;
};

// Export: what leaves the device as "report.json". It has no update time and is only ever written.
struct Export {
  std::string schema;
  std::string id;
  std::uint64_t created_unix_ms = 0;
  std::string description;
  std::optional<std::string> expected;
  std::optional<std::string> reproduction;
  std::optional<Category> category;
  ReportContext context;
  std::vector<ExportEvidence> evidence;

  friend bool operator==(const Export&, const Export&) = default;
};

// Draft: one bug report as the player writes it. Members in serialised order; the report form and
// the draft store read and set them directly.
struct Draft {
  std::string schema;
  std::string id;
  std::uint64_t created_unix_ms = 0;
  std::uint64_t updated_unix_ms = 0;
  std::string description;
  std::optional<std::string> expected;
  std::optional<std::string> reproduction;
  std::optional<Category> category;
  ReportContext context;
  std::vector<EvidenceSlot> evidence;  // at most 4, at most one per kind

  friend bool operator==(const Draft&, const Draft&) = default;

  // create
  // A draft with the draft schema, both times equal to `created_unix_ms`, no optional texts, no
  // category and no evidence, validated. The description is stored as given.
  // Errors: the first broken rule of validate().
  [[nodiscard]] static std::expected<Draft, InvalidReport> create(std::string id,
                                                                  std::uint64_t created_unix_ms,
                                                                  std::string description,
                                                                  ReportContext context);

  // validate
  // The draft rules in order: Version (schema), Id, Context (times), Text (blank description, text
  // rule of each text), the context's own refusal, Capacity (more than 4 slots), Evidence (a
  // repeated kind or an unsound known artifact). The draft is not modified.
  [[nodiscard]] std::expected<void, InvalidReport> validate() const;

  // to_bytes
  // Validates, then writes the compact JSON form. Errors: the validation refusal; Capacity when the
  // bytes exceed MAX_METADATA_BYTES.
  [[nodiscard]] std::expected<std::string, InvalidReport> to_bytes() const;

  // parse
  // Errors: Capacity for more than MAX_METADATA_BYTES (before reading), Malformed when canonical
  // admission refuses, then the refusal of validate(). No partly read draft is returned.
  [[nodiscard]] static std::expected<Draft, InvalidReport> parse(std::string_view bytes);
  [[nodiscard]] static std::expected<Draft, InvalidReport> parse(
      std::span<const std::uint8_t> bytes);

  // set_consent
  // Sets the consent of the first slot of `kind`; false (and no change) when there is none.
  bool set_consent(EvidenceKind kind, bool consent);

  // set_evidence
  // Replaces the slot of `kind` in place, or appends one, with consent false and the given
  // artifact.
  void set_evidence(EvidenceKind kind, Available<EvidenceRef> artifact);

  // remove_evidence
  // Removes every slot of `kind`; the other slots keep their order.
  void remove_evidence(EvidenceKind kind);

  // export_manifest / export_bytes
  // The export of a valid draft: every consented slot with a known artifact, in draft order.
  // Errors: the validation refusal; Capacity when the bytes exceed MAX_METADATA_BYTES.
  [[nodiscard]] std::expected<Export, InvalidReport> export_manifest() const;
  [[nodiscard]] std::expected<std::string, InvalidReport> export_bytes() const;
};

}  // namespace sl_client_core::bug_report
