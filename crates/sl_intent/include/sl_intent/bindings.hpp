#pragma once
// sl_intent/bindings: the input-bindings document and the binding sets built from it.
//
// A bindings document (JSON, `schema_version` 8) maps chords ("key:tab", "mouse:left") to the
// 26 actions in a scope and carries the device's panel options. `BindingDoc::parse` reads one;
// `BindingSet` is the effective chord <-> action mapping, built from a document and changed
// by override lists.
//
//   auto doc = BindingDoc::parse(shipped_keyboard_json());
//   auto set = BindingSet::from_defaults(*doc);
//   set.action_for("key:tab");        // Action::Target
//   set.chord_for(Action::Cycle);     // "key:c"
//   set = std::move(set).with_override(overrides);
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sl_intent {

// ------------------------------------------------------------------------------------------
// Enumerations
// ------------------------------------------------------------------------------------------

// The 26 actions, numbered 0 to 25 in this order.
enum class Action : std::uint8_t {
  MoveAxis,
  Aim,
  TurnAxis,
  Primary,
  Cycle,
  CycleBack,
  Perspective,
  Sprint,
  Sheathe,
  Secondary,
  SkillOne,
  SkillTwo,
  Quickslot1,
  Quickslot2,
  Quickslot3,
  Quickslot4,
  Interact,
  Inventory,
  Menu,
  Emote,
  Rest,
  Target,
  CancelTarget,
  Jump,
  Crouch,
  SaveHighlight,
};
inline constexpr std::size_t ACTION_COUNT = 26;

// Every action in number order.
const std::array<Action, ACTION_COUNT>& all_actions() noexcept;
// The debug form: the variant name ("MoveAxis").
std::string_view variant_name(Action action) noexcept;
// The document name ("move_axis").
std::string_view document_name(Action action) noexcept;
// The action whose document name is exactly `name` (case-sensitive).
std::optional<Action> action_from_document_name(std::string_view name) noexcept;
// The tag of an action that is not built yet ("m3-01", "decision row 215", ...), or none.
// A caller that gets a tag must not carry the action out.
std::optional<std::string_view> deferred_by(Action action) noexcept;
std::ostream& operator<<(std::ostream& out, Action action);

// Where a binding applies. Document names "shared", "world", "menu".
enum class Scope : std::uint8_t { Shared, World, Menu };
std::string_view variant_name(Scope scope) noexcept;
std::string_view document_name(Scope scope) noexcept;

// The UI colour palette. Document names "default", "high_contrast", "amber".
enum class PaletteVariant : std::uint8_t { Default, HighContrast, Amber };
std::string_view variant_name(PaletteVariant palette) noexcept;
std::string_view document_name(PaletteVariant palette) noexcept;
// "ui.palette.default", "ui.palette.high_contrast", "ui.palette.amber".
std::string_view label_key(PaletteVariant palette) noexcept;

// ------------------------------------------------------------------------------------------
// Document records
// ------------------------------------------------------------------------------------------

struct Binding {
  Action action = Action::MoveAxis;
  std::string chord;  // compared byte for byte; never split or validated
  Scope scope = Scope::World;
  friend bool operator==(const Binding&, const Binding&) = default;
};

// Aim-assist settings. A default-constructed value is the default: cone 0, why
// "no device authored one".
struct AimAssist {
  std::int32_t cone_millideg = 0;
  std::string why = "no device authored one";

  static AimAssist defaults() { return AimAssist{}; }
  friend bool operator==(const AimAssist&, const AimAssist&) = default;
};

// Panel options. A default-constructed value is the default: text scale 1000, palette
// Default, AimAssist::defaults().
struct PanelOptions {
  static constexpr std::uint32_t TEXT_SCALE_MIN = 750;
  static constexpr std::uint32_t TEXT_SCALE_MAX = 2000;

  std::uint32_t text_scale_permille = 1000;  // any value is stored; clamped on use
  PaletteVariant palette = PaletteVariant::Default;
  AimAssist aim_assist;

  static PanelOptions defaults() { return PanelOptions{}; }
  // text_scale_permille clamped to 750..=2000.
  std::uint32_t text_scale() const noexcept;
  friend bool operator==(const PanelOptions&, const PanelOptions&) = default;
};

// The refusal of BindingDoc::parse: Malformed { detail } or UnknownSchemaVersion { found,
// supported (always 8) }.
struct BindingDocError {
  enum class Kind : std::uint8_t { Malformed, UnknownSchemaVersion };
  Kind kind = Kind::Malformed;
  std::string detail;            // Malformed only
  std::uint32_t found = 0;       // UnknownSchemaVersion only
  std::uint32_t supported = 0;   // UnknownSchemaVersion only

  static BindingDocError malformed(std::string detail) {
    return {Kind::Malformed, std::move(detail), 0, 0};
  }
  static BindingDocError unknown_schema_version(std::uint32_t found, std::uint32_t supported) {
    return {Kind::UnknownSchemaVersion, {}, found, supported};
  }
  friend bool operator==(const BindingDocError&, const BindingDocError&) = default;
};

// Malformed { detail: "no schema_version field" } / UnknownSchemaVersion { found: 7, supported: 8 }.
std::string debug_form(const BindingDocError& error);
std::ostream& operator<<(std::ostream& out, const BindingDocError& error);

// An input-bindings document.
struct BindingDoc {
  static constexpr std::uint32_t SCHEMA_VERSION = 8;

  std::uint32_t schema_version = SCHEMA_VERSION;
  std::string device;
  std::vector<Binding> bindings;  // document order; duplicates kept
  PanelOptions options;

  // BindingDoc::parse
  //   Reads the document text. In order: the text must be one JSON value (else Malformed with
  //   the reader's message, which names line and column); the top level must be an object with
  //   a non-negative integer "schema_version" (else Malformed "no schema_version field"); the
  //   version, saturated to 32 bits, must be 8 (else UnknownSchemaVersion); then the typed read
  //   (else Malformed with the conversion's message, without line or column). In the typed read
  //   the keys of each object are visited in ascending byte order, the later of two repeated
  //   keys wins, and missing keys are reported after all present ones. Never a partial document.
  static std::expected<BindingDoc, BindingDocError> parse(std::string_view text);

  friend bool operator==(const BindingDoc&, const BindingDoc&) = default;
};

// The text of the keyboard bindings document shipped with the program (embedded at build
// time from data/bindings/keyboard.json).
std::string_view shipped_keyboard_json() noexcept;

// ------------------------------------------------------------------------------------------
// BindingSet
// ------------------------------------------------------------------------------------------

// The effective mapping between chords and actions. A plain value; maps ordered by key,
// lookups exact. Chords differing only in letter case are different chords.
struct BindingSet {
  std::string device;
  std::map<std::string, std::pair<Action, Scope>, std::less<>> by_chord;
  std::map<Action, std::string> by_action;

  // A set with `device` copied from the document and the document's bindings applied to an
  // empty set in document order. Cannot fail.
  static BindingSet from_defaults(const BindingDoc& doc);

  // This set with `overrides` applied (two passes: first every overridden action loses its
  // chord and every taken-over chord loses its action, then every binding is set; later
  // entries win). An action whose chord is taken over becomes unbound. Cannot fail.
  BindingSet with_override(std::span<const Binding> overrides) &&;

  // The action bound to `chord`, or none.
  std::optional<Action> action_for(std::string_view chord) const noexcept;
  // The chord bound to `action` (borrowed from this set), or none.
  std::optional<std::string_view> chord_for(Action action) const noexcept;

  friend bool operator==(const BindingSet&, const BindingSet&) = default;
};

}  // namespace sl_intent
