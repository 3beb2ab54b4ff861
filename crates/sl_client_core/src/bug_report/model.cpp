/*
 * Holds the fixed words for the report enumerations and the basic checks on ids, hashes,
 * references and free text. An enumerator's number is its index in a name table, and the same
 * table serves writing and reading, so the two agree. The text checks take raw bytes, allocate
 * nothing themselves and answer yes or no; the caller picks the error.
 */
#include "sl_client_core/bug_report/model.hpp"

#include <array>

#include "sl_platform/text.hpp"

namespace sl_client_core::bug_report {
namespace {

// Turns a table index back into an enumerator, so enumerators must be numbered from 0 without gaps
// in table order. "crash" is found at index 5 of CATEGORY_NAMES and becomes Category 5. The
// comparison is exact, case included.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names,
                           std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// A value outside the table gives an empty view instead of reading past the end. No table holds an
// empty name, so find_name would not accept that word back.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view{};
}

constexpr std::array<std::string_view, 7> INVALID_NAMES = {
    "Malformed", "Version", "Text", "Context", "Capacity", "Id", "Evidence"};
// Order must follow the enumeration: swapping two entries compiles, but gives stored words a
// different meaning.
constexpr std::array<std::string_view, 8> UNAVAILABLE_NAMES = {
    "not_captured", "not_connected",    "not_bound",        "no_selection",
    "capacity",     "missing_evidence", "invalid_evidence", "not_implemented"};
constexpr std::array<std::string_view, 7> CATEGORY_NAMES = {
    "gameplay", "controls_ui", "world_asset", "performance", "connection", "crash", "website"};
constexpr std::array<std::string_view, 5> PLATFORM_NAMES = {"windows", "macos", "linux", "handheld",
                                                            "other"};
constexpr std::array<std::string_view, 3> PROFILE_NAMES = {"standard", "hd", "compact"};
// Stored drafts carry these words; they are fixed for good.
constexpr std::array<std::string_view, 4> RENDERER_NAMES = {"dx12", "metal", "vulkan", "software"};
constexpr std::array<std::string_view, 4> OUTCOME_NAMES = {"renderer_refused", "connection_lost",
                                                           "intent_refused", "reconnected"};
// Shares its index with EVIDENCE_FILES, so both need an entry for each kind: kind 2 is
// "sanitized_diagnostics" here and "diagnostics.json" there.
constexpr std::array<std::string_view, 4> EVIDENCE_NAMES = {
    "disclosed_highlight", "screenshot", "sanitized_diagnostics", "crash_artifact"};
constexpr std::array<std::string_view, 4> EVIDENCE_FILES = {"highlight.json", "screenshot.png",
                                                            "diagnostics.json", "crash.bin"};

// Capitals are refused, so a given hash or id has just one accepted spelling and can be compared
// as text.
bool lower_hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view to_string(InvalidReport kind) noexcept { return name_of(INVALID_NAMES, kind); }

std::string_view filename(EvidenceKind kind) noexcept { return name_of(EVIDENCE_FILES, kind); }

std::string_view json_name(Unavailable v) noexcept { return name_of(UNAVAILABLE_NAMES, v); }
std::string_view json_name(Category v) noexcept { return name_of(CATEGORY_NAMES, v); }
std::string_view json_name(Platform v) noexcept { return name_of(PLATFORM_NAMES, v); }
std::string_view json_name(Profile v) noexcept { return name_of(PROFILE_NAMES, v); }
std::string_view json_name(Renderer v) noexcept { return name_of(RENDERER_NAMES, v); }
std::string_view json_name(ClientOutcome v) noexcept { return name_of(OUTCOME_NAMES, v); }
std::string_view json_name(EvidenceKind v) noexcept { return name_of(EVIDENCE_NAMES, v); }

// The tag parameter is unnamed because only its type counts, for choosing the overload.
std::optional<Unavailable> from_json_name(EnumTag<Unavailable>, std::string_view text) noexcept {
  return find_name<Unavailable>(UNAVAILABLE_NAMES, text);
}
std::optional<Category> from_json_name(EnumTag<Category>, std::string_view text) noexcept {
  return find_name<Category>(CATEGORY_NAMES, text);
}
std::optional<Platform> from_json_name(EnumTag<Platform>, std::string_view text) noexcept {
  return find_name<Platform>(PLATFORM_NAMES, text);
}
std::optional<Profile> from_json_name(EnumTag<Profile>, std::string_view text) noexcept {
  return find_name<Profile>(PROFILE_NAMES, text);
}
std::optional<Renderer> from_json_name(EnumTag<Renderer>, std::string_view text) noexcept {
  return find_name<Renderer>(RENDERER_NAMES, text);
}
std::optional<ClientOutcome> from_json_name(EnumTag<ClientOutcome>,
                                            std::string_view text) noexcept {
  return find_name<ClientOutcome>(OUTCOME_NAMES, text);
}
std::optional<EvidenceKind> from_json_name(EnumTag<EvidenceKind>, std::string_view text) noexcept {
  return find_name<EvidenceKind>(EVIDENCE_NAMES, text);
}

bool valid_id(std::string_view id) noexcept { return valid_hex(id, 32); }

// The length must match exactly; there is no prefix and no padding, so 63 digits fail where 64 are
// asked for.
bool valid_hex(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!lower_hex_digit(c)) return false;
  }
  return true;
}

// Non-empty ASCII from a short list of characters. Spaces, slashes and bytes of multi-byte
// characters fall outside it.
bool valid_ref(std::string_view text) noexcept {
  if (text.empty() || text.size() > MAX_REF_BYTES) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Accepts UTF-8 up to a limit counted in bytes, not characters, so accented text reaches it
// sooner. Empty text passes; callers that need content also use is_blank.
bool valid_text(std::string_view text) noexcept {
  if (text.size() > MAX_TEXT_BYTES) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Single-byte characters are settled here without decoding. Tab, line feed and carriage return
    // are the only control characters let through.
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != 0x09 && byte != 0x0A && byte != 0x0D) || byte == 0x7F)
        return false;
      ++i;
      continue;
    }
    const auto cp = sl_platform::text::decode_utf8(text, i);
    if (!cp) return false;
    // ASCII never gets this far, so only the second control block is caught: U+0085 is refused,
    // U+00A0 passes.
    if (cp->value <= 0x9F) return false;  // U+0080 to U+009F
    // Steps over the whole character, so the next round starts on a lead byte and not in the
    // middle of a sequence.
    i += cp->length;
  }
  return true;
}

bool is_blank(std::string_view text) noexcept { return sl_platform::text::is_blank(text); }

}  // namespace sl_client_core::bug_report
