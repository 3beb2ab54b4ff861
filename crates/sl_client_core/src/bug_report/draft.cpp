/*
 * Creates, edits, checks and serialises a draft report, and derives from it the export that leaves
 * out evidence without consent. validate() is the common gate: create, parse, to_bytes and
 * export_manifest all end in an error if it fails. The consent and evidence setters do not call
 * it, so an edit is checked at the next serialisation or export. MAX_METADATA_BYTES bounds the
 * JSON in both directions.
 */
#include "sl_client_core/bug_report/draft.hpp"

#include <algorithm>
#include <utility>

#include "sl_client_core/bug_report/canonical.hpp"
#include "sl_client_core/bug_report/json.hpp"

namespace sl_client_core::bug_report {
namespace {

bool sound_ref(const EvidenceRef& ref) noexcept {
  return valid_hex(ref.sha256, 64) && ref.bytes >= 1 && ref.bytes <= MAX_EVIDENCE_BYTES;
}

// Absent text passes. So does an empty string, because valid_text has no lower limit; only the
// description must be non-blank.
bool optional_text_ok(const std::optional<std::string>& text) noexcept {
  return !text || valid_text(*text);
}

}  // namespace

std::expected<Draft, InvalidReport> Draft::create(std::string id, std::uint64_t created_unix_ms,
                                                  std::string description, ReportContext context) {
  Draft draft;
  draft.schema = std::string(DRAFT_SCHEMA);
  draft.id = std::move(id);
  draft.created_unix_ms = created_unix_ms;
  // Both times start equal, which meets validate()'s rule that creation is not later than the last
  // update.
  draft.updated_unix_ms = created_unix_ms;
  draft.description = std::move(description);
  draft.context = std::move(context);
  if (auto ok = draft.validate(); !ok) return std::unexpected(ok.error());
  return draft;
}

std::expected<void, InvalidReport> Draft::validate() const {
  // The first failing check decides the error, so a draft with a foreign schema reports Version
  // whatever else is wrong with it.
  if (schema != DRAFT_SCHEMA) return std::unexpected(InvalidReport::Version);
  if (!valid_id(id)) return std::unexpected(InvalidReport::Id);
  if (created_unix_ms > updated_unix_ms) return std::unexpected(InvalidReport::Context);
  // The limit itself is excluded. Creation time is already known to be no later, so this one test
  // bounds both.
  if (updated_unix_ms >= UNIX_MS_LIMIT) return std::unexpected(InvalidReport::Context);
  if (is_blank(description)) return std::unexpected(InvalidReport::Text);
  if (!valid_text(description)) return std::unexpected(InvalidReport::Text);
  if (!optional_text_ok(expected)) return std::unexpected(InvalidReport::Text);
  if (!optional_text_ok(reproduction)) return std::unexpected(InvalidReport::Text);
  if (auto ok = context.validate(); !ok) return ok;
  // Tested before the pairwise loop below, which keeps that loop's quadratic work small.
  if (evidence.size() > MAX_EVIDENCE_SLOTS) return std::unexpected(InvalidReport::Capacity);
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    const auto& slot = evidence[i];
    // Each slot is compared with those before it, so a kind can occur once at most. The setters
    // rely on this when they stop at the first match.
    for (std::size_t j = 0; j < i; ++j) {
      if (evidence[j].kind == slot.kind) return std::unexpected(InvalidReport::Evidence);
    }
    // A slot with an unavailable artifact is valid, even with consent given; it is just not
    // exported.
    if (const auto* ref = slot.artifact.value(); ref != nullptr && !sound_ref(*ref)) {
      return std::unexpected(InvalidReport::Evidence);
    }
  }
  return {};
}

std::expected<std::string, InvalidReport> Draft::to_bytes() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  std::string bytes = write_compact(*this);
  // Fields within their own limits can still add up to too much, also because JSON escaping
  // lengthens text: a newline takes at least two bytes.
  if (bytes.size() > MAX_METADATA_BYTES) return std::unexpected(InvalidReport::Capacity);
  return bytes;
}

std::expected<Draft, InvalidReport> Draft::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<Draft, InvalidReport> Draft::parse(std::string_view bytes) {
  if (bytes.size() > MAX_METADATA_BYTES) return std::unexpected(InvalidReport::Capacity);
  auto draft = parse_canonical<Draft>(bytes);
  if (!draft) return draft;
  if (auto ok = draft->validate(); !ok) return std::unexpected(ok.error());
  return draft;
}

// Returns false when no slot has this kind; no slot is created to hold the flag.
bool Draft::set_consent(EvidenceKind kind, bool consent) {
  for (auto& slot : evidence) {
    if (slot.kind == kind) {
      slot.consent = consent;
      return true;
    }
  }
  return false;
}

void Draft::set_evidence(EvidenceKind kind, Available<EvidenceRef> artifact) {
  // Consent starts at false even when a slot is replaced, so consent given for one artifact never
  // carries over to its successor.
  EvidenceSlot fresh{kind, false, std::move(artifact)};
  for (auto& slot : evidence) {
    if (slot.kind == kind) {
      // Replacing in place keeps the slot's position, and with it the order of evidence in the
      // JSON.
      slot = std::move(fresh);
      return;
    }
  }
  evidence.push_back(std::move(fresh));
}

void Draft::remove_evidence(EvidenceKind kind) {
  std::erase_if(evidence, [kind](const EvidenceSlot& slot) { return slot.kind == kind; });
}

std::expected<Export, InvalidReport> Draft::export_manifest() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  Export out;
  for (const auto& slot : evidence) {
    const auto* ref = slot.artifact.value();
    // Needs both consent and a known artifact. Of three slots, one consented and known, one known
    // without consent, one consented but unavailable, only the first is exported.
    if (!slot.consent || ref == nullptr) continue;
    out.evidence.push_back(ExportEvidence{slot.kind, std::string(filename(slot.kind)), *ref});
  }
  out.schema = std::string(EXPORT_SCHEMA);
  out.id = id;
  out.created_unix_ms = created_unix_ms;
  out.description = description;
  out.expected = expected;
  out.reproduction = reproduction;
  out.category = category;
  out.context = context;
  return out;
}

std::expected<std::string, InvalidReport> Draft::export_bytes() const {
  auto manifest = export_manifest();
  if (!manifest) return std::unexpected(manifest.error());
  std::string bytes = write_compact(*manifest);
  if (bytes.size() > MAX_METADATA_BYTES) return std::unexpected(InvalidReport::Capacity);
  return bytes;
}

}  // namespace sl_client_core::bug_report
