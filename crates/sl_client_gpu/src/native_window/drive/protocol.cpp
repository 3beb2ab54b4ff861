/*
 * Reads one command document and turns it into a typed DriveCommand, or into nothing if any part
 * is off. parse_drive_command checks the size, the envelope, the session and the id, then finds
 * the verb's position in DRIVE_VERB_NAMES, and read_verb uses that position to pick the rules for
 * the arguments. Member sets must match exactly, so an unknown or absent member refuses the whole
 * document. Refusals carry no reason.
 */
#include "sl_client_gpu/native_window/drive/protocol.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace sl_client_gpu::native_window::drive {
namespace {

namespace json = sl_platform::json;

// No accepted document nests deeper than two objects; a repeated member name refuses.
constexpr json::ParseOptions PARSE_OPTIONS{.duplicates = json::Duplicates::Refuse, .max_depth = 8};

// Takes a missing member as null, so callers can pass the result of find() straight in. A negative
// number, a fraction or a string is not of kind UInt and yields nothing.
std::optional<std::uint64_t> unsigned_integer(const json::Value* v) noexcept {
  if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_u64();
}

// For members that may be negative, such as camera steps; the caller still has to check the range.
std::optional<std::int64_t> signed_integer(const json::Value* v) noexcept {
  if (v == nullptr) return std::nullopt;
  return v->integer_as<std::int64_t>();
}

// The pointer leads into the JSON value, so it must not outlive the document.
const std::string* string_of(const json::Value* v) noexcept {
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->as_string();
}

std::optional<std::uint8_t> slot_of(const json::Value& args) {
  if (!has_exact_members(args, {"slot"})) return std::nullopt;
  auto slot = unsigned_integer(args.find("slot"));
  if (!slot || *slot < 1 || *slot > 8) return std::nullopt;
  return static_cast<std::uint8_t>(*slot);
}

// Exact lower-case match. "q" and "e" exist in the second schema alone; under the first they
// refuse the command.
std::optional<Key> hold_key(std::string_view text, bool second_schema) noexcept {
  if (text == "w") return Key::W;
  if (text == "a") return Key::A;
  if (text == "s") return Key::S;
  if (text == "d") return Key::D;
  if (second_schema && text == "q") return Key::Q;
  if (second_schema && text == "e") return Key::E;
  return std::nullopt;
}

// The gaps, 2 to 7, 10 and 13, are the verbs with arguments that read_verb handles. Moving a name
// in DRIVE_VERB_NAMES means moving its number in both switches.
std::optional<DriveVerb> no_arguments(std::size_t index) {
  // The verbs without arguments, by their index in DRIVE_VERB_NAMES.
  switch (index) {
    case 0: return Snapshot{};
    case 1: return Neutral{};
    case 8: return HighlightLive{};
    case 9: return ReportCreate{};
    case 11: return ReportSave{};
    case 12: return ReportFind{};
    case 14: return ReportExport{};
    case 15: return ReportClose{};
    case 16: return Screenshot{};
    case 17: return Reattach{};
    case 18: return Resume{};
    case 19: return Finish{};
    default: return std::nullopt;
  }
}

// An empty result means that the arguments break the verb's rules. Members are checked as a set
// before their values, so the lookups that follow find each name.
std::optional<DriveVerb> read_verb(std::size_t index, const json::Value& args, bool second_schema) {
  if (auto plain = no_arguments(index)) {
    // A verb without arguments still needs an empty object: {} passes, while null or {"x":1}
    // refuses.
    if (!has_exact_members(args, std::span<const std::string_view>{})) return std::nullopt;
    return plain;
  }
  switch (index) {
    case 2: {  // hold: key before ms
      if (!has_exact_members(args, {"key", "ms"})) return std::nullopt;
      const std::string* key_text = string_of(args.find("key"));
      if (key_text == nullptr) return std::nullopt;
      auto key = hold_key(*key_text, second_schema);
      if (!key) return std::nullopt;
      auto ms = unsigned_integer(args.find("ms"));
      // A zero hold is refused, and 3000 ms is the longest accepted.
      if (!ms || *ms < 1 || *ms > 3000) return std::nullopt;
      return Hold{*key, *ms};
    }
    case 3: {  // cycle
      if (!has_exact_members(args, {"backwards"})) return std::nullopt;
      const json::Value* backwards = args.find("backwards");
      if (backwards == nullptr || !backwards->is_bool()) return std::nullopt;
      return Cycle{backwards->as_bool()};
    }
    case 4: {  // camera: yaw, pitch, zoom
      if (!has_exact_members(args, {"yaw_steps", "pitch_steps", "zoom_steps"})) return std::nullopt;
      std::array<std::int32_t, 3> steps{};
      constexpr std::array<std::string_view, 3> names{"yaw_steps", "pitch_steps", "zoom_steps"};
      for (std::size_t i = 0; i < names.size(); ++i) {
        auto n = signed_integer(args.find(names[i]));
        // The same range as the clamp in Delta::steps, but here 13 steps refuse the command
        // instead of being cut to 12. The check also makes the narrowing cast below lossless.
        if (!n || *n < -12 || *n > 12) return std::nullopt;
        steps[i] = static_cast<std::int32_t>(*n);
      }
      return Camera{steps[0], steps[1], steps[2]};
    }
    case 5: {
      auto slot = slot_of(args);
      if (!slot) return std::nullopt;
      return HighlightSave{*slot};
    }
    case 6: {
      auto slot = slot_of(args);
      if (!slot) return std::nullopt;
      return HighlightLoad{*slot};
    }
    case 7: {  // highlight_seek: any unsigned cursor
      if (!has_exact_members(args, {"cursor"})) return std::nullopt;
      auto cursor = unsigned_integer(args.find("cursor"));
      // The comparison matters where size_t is narrower than 64 bits: a larger cursor would be cut
      // to a different position by the cast.
      if (!cursor || *cursor > std::numeric_limits<std::size_t>::max()) return std::nullopt;
      return HighlightSeek{static_cast<std::size_t>(*cursor)};
    }
    case 10: {  // report_edit: field before text
      if (!has_exact_members(args, {"field", "text"})) return std::nullopt;
      const std::string* field_text = string_of(args.find("field"));
      if (field_text == nullptr) return std::nullopt;
      TextField field;
      if (*field_text == "description") {
        field = TextField::Description;
      } else if (*field_text == "expected") {
        field = TextField::Expected;
      } else if (*field_text == "steps") {
        field = TextField::Steps;
      } else {
        return std::nullopt;
      }
      const std::string* text = string_of(args.find("text"));
      // The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts
      // twice. An empty text is accepted.
      if (text == nullptr || text->size() > MAX_EDIT_TEXT_BYTES) return std::nullopt;
      return ReportEdit{field, *text};
    }
    case 13: {  // report_reopen
      if (!has_exact_members(args, {"index"})) return std::nullopt;
      auto index_value = unsigned_integer(args.find("index"));
      // Positions start at 0, so 0 to 127 allows 128 entries.
      if (!index_value || *index_value > 127) return std::nullopt;
      return ReportReopen{static_cast<std::size_t>(*index_value)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Relies on the alternatives of DriveVerb standing in the same order as the names: a verb added to
// one list must be added at the same position in the other.
std::string_view verb_name(const DriveVerb& verb) noexcept { return DRIVE_VERB_NAMES[verb.index()]; }

// Equal counts plus every name found leave no room for an extra member. That proof needs `names`
// free of repeats: {"a","a"} would accept an object with members a and b.
bool has_exact_members(const json::Value& value, std::span<const std::string_view> names) noexcept {
  if (!value.is_object()) return false;
  const json::Object& members = value.as_object();
  // Distinct member names: a name given twice counts once.
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = members[j].key == members[i].key;
    if (!repeated) ++distinct;
  }
  if (distinct != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.find(name) != nullptr; });
}

// The span points into the list's temporary array, which lives until the call is over.
bool has_exact_members(const json::Value& value, std::initializer_list<std::string_view> names) noexcept {
  return has_exact_members(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// The caller supplies the session and the id that it expects next; the document must repeat both.
// Checks run from cheap to detailed, and the returned command carries the expected id, which
// equals the one read.
std::optional<DriveCommand> parse_drive_command(std::span<const std::uint8_t> document, std::string_view session,
                                                std::uint64_t expected_id) {
  // 1. Bounds before anything is parsed.
  if (document.size() > MAX_COMMAND_BYTES) return std::nullopt;
  // Ids start at 1. Once the caller's count passes MAX_REQUESTS, no further document is accepted,
  // whatever it holds.
  if (expected_id < 1 || expected_id > MAX_REQUESTS) return std::nullopt;
  // 2. One JSON value, nothing but white space after it.
  auto value = json::parse(document, PARSE_OPTIONS);
  if (!value) return std::nullopt;
  // 3. The schema, which decides the hold keys.
  const std::string* schema = string_of(value->find("schema"));
  // find() gives null for an absent member, and string_of turns a member of another type into null
  // too, so this one test covers both.
  if (schema == nullptr) return std::nullopt;
  bool second_schema = false;
  if (*schema == COMMAND_SCHEMA_V2) {
    second_schema = true;
  } else if (*schema != COMMAND_SCHEMA_V1) {
    return std::nullopt;
  }
  // 4-7. Exactly the five members, the run's session, the expected id, a verb text.
  if (!has_exact_members(*value, {"schema", "session", "id", "verb", "args"})) return std::nullopt;
  const std::string* session_text = string_of(value->find("session"));
  if (session_text == nullptr || *session_text != session) return std::nullopt;
  auto id = unsigned_integer(value->find("id"));
  // Equality, not order: with 3 expected, a repeated 2 and an early 4 are both refused.
  if (!id || *id != expected_id) return std::nullopt;
  const std::string* verb_text = string_of(value->find("verb"));
  if (verb_text == nullptr) return std::nullopt;
  // 8. The verb by its exact name.
  const auto* found = std::find(std::begin(DRIVE_VERB_NAMES), std::end(DRIVE_VERB_NAMES), *verb_text);
  if (found == std::end(DRIVE_VERB_NAMES)) return std::nullopt;
  // 9. Its arguments.
  const json::Value* args = value->find("args");
  if (args == nullptr) return std::nullopt;
  // The distance from the start of the table is the index on which the switches in read_verb and
  // no_arguments depend.
  auto verb = read_verb(static_cast<std::size_t>(found - std::begin(DRIVE_VERB_NAMES)), *args, second_schema);
  if (!verb) return std::nullopt;
  // 10.
  return DriveCommand{expected_id, std::move(*verb)};
}

std::optional<DriveCommand> parse_drive_command(std::string_view document, std::string_view session,
                                                std::uint64_t expected_id) {
  // Views the same bytes without copying them; char data may be read through an unsigned byte
  // type.
  return parse_drive_command(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()), session,
      expected_id);
}

}  // namespace sl_client_gpu::native_window::drive
