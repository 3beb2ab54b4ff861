#pragma once
// bug_report/model: the vocabulary shared by every bug-report document.
//
// The refusal `InvalidReport`, the fact holder `Available<T>` with its `Unavailable` reasons, the
// closed enumerations with their JSON strings, the size and count bounds and the character rules
// for ids, digests, references and free text. Everything here is a pure value; nothing touches
// files or clocks.
//
//   valid_id("0123456789abcdef0123456789abcdef")      // true
//   valid_hex("ABCDEF", 6)                            // false: upper case is refused
//   Available<bool>::known(true).value()              // points at true
//   Available<bool>::unknown(Unavailable::NotBound).value()   // nullptr
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace sl_client_core::bug_report {

// -------------------------------------------------------------------------------------------------
// Refusal
// -------------------------------------------------------------------------------------------------

// InvalidReport
// The single refusal of the module. The numeric value is the kind's number (0 to 6). It carries no
// detail; its text form is the kind's name.
enum class InvalidReport : std::uint8_t {
  Malformed = 0,  // not an admissible JSON document of the expected type
  Version = 1,    // the schema identifier is not the document's own
  Text = 2,       // a report text breaks the text rule, or the description is blank
  Context = 3,    // times out of order or range, or a context fact breaks its rule
  Capacity = 4,   // a byte or count bound is exceeded
  Id = 5,         // a report id breaks the id rule
  Evidence = 6,   // evidence slots or an evidence document break their rules
};

// "Malformed", "Version", "Text", "Context", "Capacity", "Id" or "Evidence".
std::string_view to_string(InvalidReport kind) noexcept;

// -------------------------------------------------------------------------------------------------
// Facts that may be missing
// -------------------------------------------------------------------------------------------------

// Unavailable
// Why a fact is missing. `Capacity` marks a fact cut short inside a valid document; it is not the
// refusal `InvalidReport::Capacity`.
enum class Unavailable : std::uint8_t {
  NotCaptured,
  NotConnected,
  NotBound,
  NoSelection,
  Capacity,
  MissingEvidence,
  InvalidEvidence,
  NotImplemented,
};

// Available<T>
// A fact that is either known with a value or unavailable with a reason. A default-constructed fact
// is unavailable with reason `NotCaptured`.
template <class T>
class Available {
 public:
  Available() = default;

  static Available known(T value) { return Available(std::in_place_index<1>, std::move(value)); }
  static Available unknown(Unavailable reason) { return Available(std::in_place_index<0>, reason); }

  bool is_known() const noexcept { return state_.index() == 1; }
  // The value of a known fact; nullptr for an unavailable one, whatever its reason.
  const T* value() const noexcept { return std::get_if<1>(&state_); }
  T* value() noexcept { return std::get_if<1>(&state_); }
  // The reason of an unavailable fact; none for a known one.
  std::optional<Unavailable> reason() const noexcept {
    if (const auto* r = std::get_if<0>(&state_)) return *r;
    return std::nullopt;
  }

  friend bool operator==(const Available&, const Available&) = default;

 private:
  template <std::size_t I, class V>
  Available(std::in_place_index_t<I> tag, V&& v) : state_(tag, std::forward<V>(v)) {}

  std::variant<Unavailable, T> state_{std::in_place_index<0>, Unavailable::NotCaptured};
};

// -------------------------------------------------------------------------------------------------
// Closed enumerations
// -------------------------------------------------------------------------------------------------

enum class Category : std::uint8_t {
  Gameplay,
  ControlsUi,
  WorldAsset,
  Performance,
  Connection,
  Crash,
  Website
};
enum class Platform : std::uint8_t { Windows, Macos, Linux, Handheld, Other };
enum class Profile : std::uint8_t { Standard, Hd, Compact };
// The window's GPU back end: Direct3D 12, Metal or Vulkan through the GPU abstraction, or software.
enum class Renderer : std::uint8_t { Dx12, Metal, Vulkan, Software };
enum class ClientOutcome : std::uint8_t {
  RendererRefused,
  ConnectionLost,
  IntentRefused,
  Reconnected
};
enum class EvidenceKind : std::uint8_t {
  DisclosedHighlight,
  Screenshot,
  SanitizedDiagnostics,
  CrashArtifact
};

// Every evidence kind in declaration order.
inline constexpr EvidenceKind EVIDENCE_KINDS[] = {
    EvidenceKind::DisclosedHighlight, EvidenceKind::Screenshot, EvidenceKind::SanitizedDiagnostics,
    EvidenceKind::CrashArtifact};

// filename
// The export file name of an evidence kind: "highlight.json", "screenshot.png", "diagnostics.json"
// or "crash.bin".
std::string_view filename(EvidenceKind kind) noexcept;

// json_name / from_json_name
// The JSON string of every enumeration value, and the exact inverse (no case folding, no blanks).
// The renderer words are stored in drafts and never change: "dx12", "metal", "vulkan", "software".
std::string_view json_name(Unavailable v) noexcept;
std::string_view json_name(Category v) noexcept;
std::string_view json_name(Platform v) noexcept;
std::string_view json_name(Profile v) noexcept;
std::string_view json_name(Renderer v) noexcept;
std::string_view json_name(ClientOutcome v) noexcept;
std::string_view json_name(EvidenceKind v) noexcept;

// One overload per enumeration; the tag selects the enumeration.
template <class E>
struct EnumTag {};
std::optional<Unavailable> from_json_name(EnumTag<Unavailable>, std::string_view text) noexcept;
std::optional<Category> from_json_name(EnumTag<Category>, std::string_view text) noexcept;
std::optional<Platform> from_json_name(EnumTag<Platform>, std::string_view text) noexcept;
std::optional<Profile> from_json_name(EnumTag<Profile>, std::string_view text) noexcept;
std::optional<Renderer> from_json_name(EnumTag<Renderer>, std::string_view text) noexcept;
std::optional<ClientOutcome> from_json_name(EnumTag<ClientOutcome>, std::string_view text) noexcept;
std::optional<EvidenceKind> from_json_name(EnumTag<EvidenceKind>, std::string_view text) noexcept;

// -------------------------------------------------------------------------------------------------
// Bounds
// -------------------------------------------------------------------------------------------------

inline constexpr std::size_t MAX_TEXT_BYTES = 8192;
inline constexpr std::size_t MAX_METADATA_BYTES = 131072;
inline constexpr std::uint64_t MAX_EVIDENCE_BYTES = 2097152;
// The disclosed snapshot shares the metadata bound; sanitized diagnostics have their own.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = MAX_METADATA_BYTES;
inline constexpr std::size_t MAX_DIAGNOSTICS_BYTES = 8192;
// Update times must stay below the first millisecond of the year 10000 UTC.
inline constexpr std::uint64_t UNIX_MS_LIMIT = 253402300800000;
inline constexpr std::size_t MAX_PACKS = 8;
inline constexpr std::size_t MAX_CELL_REFS = 32;
inline constexpr std::size_t MAX_SCENE_VIEWS = 32;
inline constexpr std::uint32_t MAX_VIEW_ACTORS = 65535;
inline constexpr std::size_t MAX_EVIDENCE_SLOTS = 4;
inline constexpr std::size_t MAX_SNAPSHOT_ACTORS = 128;
inline constexpr std::size_t MAX_SNAPSHOT_VIEWS = 32;
inline constexpr std::size_t MAX_SNAPSHOT_ROWS = 128;
inline constexpr std::size_t MAX_REF_BYTES = 128;

// -------------------------------------------------------------------------------------------------
// Character rules (all lengths in UTF-8 bytes)
// -------------------------------------------------------------------------------------------------

// valid_id
// Exactly 32 bytes, each 0-9 or a-f.
bool valid_id(std::string_view id) noexcept;

// valid_hex
// Exactly `digits` bytes, each 0-9 or a-f. Digests use 64; source revisions 40 or 64.
bool valid_hex(std::string_view text, std::size_t digits) noexcept;

// valid_ref
// 1 to 128 bytes, each an ASCII letter, an ASCII digit, ".", "_", ":" or "-".
bool valid_ref(std::string_view text) noexcept;

// valid_text
// At most 8192 bytes of well-formed UTF-8 holding no control character (U+0000-U+001F,
// U+007F-U+009F) other than tab, line feed and carriage return. The empty text passes.
bool valid_text(std::string_view text) noexcept;

// is_blank
// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank(std::string_view text) noexcept;

}  // namespace sl_client_core::bug_report
