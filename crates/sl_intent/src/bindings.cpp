/*
 * Loads keyboard bindings from a JSON document and answers lookups in both directions between
 * actions and key chords. BindingDoc::parse checks the syntax and then the schema version before
 * the json_read overloads fill the typed records. BindingSet::from_defaults turns such a document
 * into the two maps by_action and by_chord, and with_override layers further bindings on top
 * through the same apply_bindings. The name tables near the top are indexed by enumerator value
 * and serve both the document reader and the text output, so their order is part of the contract.
 */
#include "sl_intent/bindings.hpp"

#include <algorithm>
#include <limits>
#include <ostream>

#include "sl_intent_keyboard_json.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace sl_intent {

namespace json = sl_platform::json;
namespace text = sl_platform::text;

namespace {

// Entry i names the Action whose value is i, so the order must follow the enumeration. A list
// shorter than ACTION_COUNT would still compile and leave empty names at its end.
constexpr std::array<std::string_view, ACTION_COUNT> ACTION_VARIANTS = {
    "MoveAxis",   "Aim",        "TurnAxis",   "Primary",    "Cycle",     "CycleBack", "Perspective",
    "Sprint",     "Sheathe",    "Secondary",  "SkillOne",   "SkillTwo",  "Quickslot1", "Quickslot2",
    "Quickslot3", "Quickslot4", "Interact",   "Inventory",  "Menu",      "Emote",     "Rest",
    "Target",     "CancelTarget", "Jump",     "Crouch",     "SaveHighlight",
};

// Same order as ACTION_VARIANTS. These spellings are read as well as written, so changing one
// changes which documents are accepted.
constexpr std::array<std::string_view, ACTION_COUNT> ACTION_NAMES = {
    "move_axis",   "aim",         "turn_axis",   "primary",     "cycle",    "cycle_back",
    "perspective", "sprint",      "sheathe",     "secondary",   "skill_one", "skill_two",
    "quickslot_1", "quickslot_2", "quickslot_3", "quickslot_4", "interact", "inventory",
    "menu",        "emote",       "rest",        "target",      "cancel_target", "jump",
    "crouch",      "save_highlight",
};

constexpr std::array<std::string_view, 3> SCOPE_VARIANTS = {"Shared", "World", "Menu"};
constexpr std::array<std::string_view, 3> SCOPE_NAMES = {"shared", "world", "menu"};
constexpr std::array<std::string_view, 3> PALETTE_VARIANTS = {"Default", "HighContrast", "Amber"};
constexpr std::array<std::string_view, 3> PALETTE_NAMES = {"default", "high_contrast", "amber"};
// Lookup keys for the palette labels, not the text to display.
constexpr std::array<std::string_view, 3> PALETTE_LABEL_KEYS = {
    "ui.palette.default", "ui.palette.high_contrast", "ui.palette.amber"};

// A value outside the table gives "?" instead of reading past the array: with three names, value 3
// already takes that path.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view("?");
}

// Every record is read with its keys in ascending byte order; all but the top level may also
// be written as an array of its values.
constexpr json::RecordOptions RECORD = {.array_form = true,
                                        .unknown = json::UnknownMembers::Refuse,
                                        .order = json::MemberOrder::Sorted};
// Without the array form, the top level fits parse, which looks up schema_version by name before
// the typed read.
constexpr json::RecordOptions TOP_LEVEL = {.array_form = false,
                                           .unknown = json::UnknownMembers::Refuse,
                                           .order = json::MemberOrder::Sorted};

}  // namespace

// ------------------------------------------------------------------------------------------
// Enumerations
// ------------------------------------------------------------------------------------------

const std::array<Action, ACTION_COUNT>& all_actions() noexcept {
  // Computed at compile time by casting 0 to ACTION_COUNT - 1, which relies on the enumerators
  // being contiguous from zero. The array is static, so the returned reference stays valid.
  static constexpr std::array<Action, ACTION_COUNT> ACTIONS = [] {
    std::array<Action, ACTION_COUNT> out{};
    for (std::size_t i = 0; i < ACTION_COUNT; ++i) out[i] = static_cast<Action>(i);
    return out;
  }();
  return ACTIONS;
}

std::string_view variant_name(Action action) noexcept { return name_of(ACTION_VARIANTS, action); }
std::string_view document_name(Action action) noexcept { return name_of(ACTION_NAMES, action); }

// Exact, case-sensitive search: "sprint" is found, "Sprint" is not. The position of the match is
// the enumerator's value.
std::optional<Action> action_from_document_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < ACTION_COUNT; ++i)
    if (ACTION_NAMES[i] == name) return static_cast<Action>(i);
  return std::nullopt;
}

// An action added to the enumeration falls into the default branch and reports nullopt until it
// gets a case here.
std::optional<std::string_view> deferred_by(Action action) noexcept {
  switch (action) {
    case Action::Secondary:
    case Action::SkillOne:
    case Action::SkillTwo: return "m3-01";
    case Action::Quickslot1:
    case Action::Quickslot2:
    case Action::Quickslot3:
    case Action::Quickslot4: return "m3-03";
    case Action::Interact:
    case Action::Inventory: return "m3-03a";
    case Action::Emote: return "m3-04";
    case Action::Rest: return "m3-03b";
    case Action::Jump:
    case Action::Crouch: return "decision row 215";
    default: return std::nullopt;
  }
}

std::ostream& operator<<(std::ostream& out, Action action) { return out << variant_name(action); }

std::string_view variant_name(Scope scope) noexcept { return name_of(SCOPE_VARIANTS, scope); }
std::string_view document_name(Scope scope) noexcept { return name_of(SCOPE_NAMES, scope); }
std::string_view variant_name(PaletteVariant palette) noexcept {
  return name_of(PALETTE_VARIANTS, palette);
}
std::string_view document_name(PaletteVariant palette) noexcept {
  return name_of(PALETTE_NAMES, palette);
}
std::string_view label_key(PaletteVariant palette) noexcept {
  return name_of(PALETTE_LABEL_KEYS, palette);
}

// The field keeps the number as read, and the limits apply only on this path, so use this accessor
// rather than text_scale_permille wherever a bounded scale is needed.
std::uint32_t PanelOptions::text_scale() const noexcept {
  return std::clamp(text_scale_permille, TEXT_SCALE_MIN, TEXT_SCALE_MAX);
}

// ------------------------------------------------------------------------------------------
// Typed read (found by argument-dependent lookup from the JSON readers)
// ------------------------------------------------------------------------------------------

json::Status json_read(const json::Value& v, Action& out) {
  return json::read_enum(v, out, "Action", ACTION_NAMES);
}
json::Status json_read(const json::Value& v, Scope& out) {
  return json::read_enum(v, out, "Scope", SCOPE_NAMES);
}
json::Status json_read(const json::Value& v, PaletteVariant& out) {
  return json::read_enum(v, out, "PaletteVariant", PALETTE_NAMES);
}
json::Status json_read(const json::Value& v, Binding& out) {
  return json::RecordReader(v, "Binding", RECORD)
      .required("action", out.action)
      .required("chord", out.chord)
      .required("scope", out.scope)
      .finish();
}
json::Status json_read(const json::Value& v, AimAssist& out) {
  return json::RecordReader(v, "AimAssist", RECORD)
      .required("cone_millideg", out.cone_millideg)
      .required("why", out.why)
      .finish();
}
json::Status json_read(const json::Value& v, PanelOptions& out) {
  return json::RecordReader(v, "PanelOptions", RECORD)
      .required("text_scale_permille", out.text_scale_permille)
      .required("palette", out.palette)
      .required("aim_assist", out.aim_assist)
      .finish();
}
json::Status json_read(const json::Value& v, BindingDoc& out) {
  // schema_version is listed although parse has already checked it, because unknown members are
  // refused and an unlisted key would count as one. Bindings are not compared with each other
  // here; two that share an action or a chord are settled later by apply_bindings.
  return json::RecordReader(v, "BindingDoc", TOP_LEVEL)
      .required("schema_version", out.schema_version)
      .required("device", out.device)
      .required("bindings", out.bindings)
      .required("options", out.options)
      .finish();
}

// ------------------------------------------------------------------------------------------
// BindingDoc
// ------------------------------------------------------------------------------------------

std::expected<BindingDoc, BindingDocError> BindingDoc::parse(std::string_view document) {
  // 1. One JSON value; a repeated key keeps its later value.
  auto value = json::parse(document, {.duplicates = json::Duplicates::LastWins});
  if (!value) return std::unexpected(BindingDocError::malformed(value.error().to_string()));

  // 2. A non-negative integer schema_version at the top level.
  const json::Value* version = value->find("schema_version");
  // The kind is tested before as_u64 is called. A version written as a string or as -1 is
  // therefore reported with the same message as an absent one.
  if (version == nullptr || version->kind() != json::Kind::UInt)
    return std::unexpected(BindingDocError::malformed("no schema_version field"));

  // 3. Saturated to 32 bits, it must be the one version read here.
  const std::uint64_t wide = version->as_u64();
  // A plain cast would turn 4294967297 into 1, which could pass for a real version; saturating
  // gives 4294967295 instead.
  const std::uint32_t found = wide > std::numeric_limits<std::uint32_t>::max()
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : static_cast<std::uint32_t>(wide);
  // This comes before the typed read so that a document with another version's layout is reported
  // by its version, not by the first member that differs.
  if (found != SCHEMA_VERSION)
    return std::unexpected(BindingDocError::unknown_schema_version(found, SCHEMA_VERSION));

  // 4. The typed read; its message carries no position.
  BindingDoc doc;
  // On failure the partly filled doc is dropped and only the message is moved out.
  if (auto st = json_read(*value, doc); !st)
    return std::unexpected(BindingDocError::malformed(std::move(st.error().message)));
  return doc;
}

std::string debug_form(const BindingDocError& error) {
  if (error.kind == BindingDocError::Kind::Malformed)
    return text::DebugStruct("Malformed").field("detail", error.detail).finish();
  return text::DebugStruct("UnknownSchemaVersion")
      .field("found", error.found)
      .field("supported", error.supported)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const BindingDocError& error) {
  return out << debug_form(error);
}

std::string_view shipped_keyboard_json() noexcept {
  // The length comes from the companion size symbol, so no terminating zero is needed.
  return {reinterpret_cast<const char*>(sl_intent_keyboard_json), sl_intent_keyboard_json_size};
}

// ------------------------------------------------------------------------------------------
// BindingSet
// ------------------------------------------------------------------------------------------

namespace {

// Applies `list` in two passes: first every action of the list loses its chord and every chord
// of the list loses its action (an action left without its chord stays unbound), then every
// binding of the list is set, later entries replacing earlier ones.
void apply_bindings(BindingSet& set, std::span<const Binding> list) {
  // Example: with A on x and B on y, the list [A on y, B on x] swaps them. Its first entry already
  // clears both actions and both chords, its second finds nothing left, and the next loop writes
  // the new pairs. With only [A on y], B ends up unbound.
  for (const Binding& b : list) {
    if (const auto old = set.by_action.find(b.action); old != set.by_action.end()) {
      const auto chord = set.by_chord.find(old->second);
      // The chord may meanwhile belong to another action. After a list that gives x to A and then
      // to B, by_action still has A on x while by_chord names B, so rebinding A must leave B's
      // entry alone. The chord is read through old, hence old is erased last.
      if (chord != set.by_chord.end() && chord->second.first == b.action) set.by_chord.erase(chord);
      set.by_action.erase(old);
    }
    if (const auto old = set.by_chord.find(b.chord); old != set.by_chord.end()) {
      const Action previous = old->second.first;
      const auto action = set.by_action.find(previous);
      // Mirror of the check above: the previous action loses its entry only if it still points at
      // this chord, not if it has moved to another one.
      if (action != set.by_action.end() && action->second == b.chord) set.by_action.erase(action);
      set.by_chord.erase(old);
    }
  }
  for (const Binding& b : list) {
    // insert_or_assign lets the later entry win where a plain insert would keep the earlier one.
    // The scope is stored only on the chord side.
    set.by_action.insert_or_assign(b.action, b.chord);
    set.by_chord.insert_or_assign(b.chord, std::make_pair(b.action, b.scope));
  }
}

}  // namespace

BindingSet BindingSet::from_defaults(const BindingDoc& doc) {
  BindingSet set;
  set.device = doc.device;
  apply_bindings(set, doc.bindings);
  return set;
}

// Callable only on an rvalue, so the caller gives up the old set and continues with the returned
// one. The device is left as it was.
BindingSet BindingSet::with_override(std::span<const Binding> overrides) && {
  apply_bindings(*this, overrides);
  return std::move(*this);
}

// The stored scope is not consulted or returned; the caller gets the action whatever scope it was
// bound in.
std::optional<Action> BindingSet::action_for(std::string_view chord) const noexcept {
  const auto it = by_chord.find(chord);
  if (it == by_chord.end()) return std::nullopt;
  return it->second.first;
}

// The chord text is not copied into a new string, so treat the view as tied to this set and do not
// keep it across a rebinding or the set's destruction.
std::optional<std::string_view> BindingSet::chord_for(Action action) const noexcept {
  const auto it = by_action.find(action);
  if (it == by_action.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace sl_intent
