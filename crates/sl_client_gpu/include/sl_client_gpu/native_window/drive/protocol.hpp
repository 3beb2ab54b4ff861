#pragma once
// drive/protocol: the command documents of the GUI drive and their parser.
//
// A test driver writes one JSON command at a time into the drive directory; the drive worker reads
// its bytes and hands them here together with the session id of the run and the id it expects
// next. The parser yields one typed command or nothing at all: a refusal carries no reason.
//
//   auto cmd = parse_drive_command(
//       R"({"schema":"tessary.gui-drive.command/1","session":"ab12","id":1,"verb":"hold",)"
//       R"("args":{"key":"w","ms":250}})", "ab12", 1);
//   // cmd->id == 1, std::get<Hold>(cmd->verb) == Hold{Key::W, 250}
//
// The parser does no input or output, reads no clock and keeps no state.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sl_platform/json.hpp"

namespace sl_client_gpu::native_window::drive {

inline constexpr std::string_view COMMAND_SCHEMA_V1 = "tessary.gui-drive.command/1";
inline constexpr std::string_view COMMAND_SCHEMA_V2 = "tessary.gui-drive.command/2";

// The largest command document in bytes.
inline constexpr std::size_t MAX_COMMAND_BYTES = 16'384;
// The largest command id: ids run from 1 to 512.
inline constexpr std::uint64_t MAX_REQUESTS = 512;
// The largest report text, in UTF-8 bytes.
inline constexpr std::size_t MAX_EDIT_TEXT_BYTES = 4'096;

// The keys a "hold" may name. "q" and "e" only in the second command schema.
enum class Key : std::uint8_t { W, A, S, D, Q, E };
// The report form's text fields.
enum class TextField : std::uint8_t { Description, Expected, Steps };

// One alternative per verb, in the order of the verb names (DRIVE_VERB_NAMES).
struct Snapshot {};
struct Neutral {};
struct Hold {
  Key key = Key::W;
  std::uint64_t ms = 0;  // 1 to 3000
};
struct Cycle {
  bool backwards = false;
};
struct Camera {
  std::int32_t yaw_steps = 0;  // each -12 to 12
  std::int32_t pitch_steps = 0;
  std::int32_t zoom_steps = 0;
};
struct HighlightSave {
  std::uint8_t slot = 1;  // 1 to 8
};
struct HighlightLoad {
  std::uint8_t slot = 1;
};
struct HighlightSeek {
  std::size_t cursor = 0;
};
struct HighlightLive {};
struct ReportCreate {};
struct ReportEdit {
  TextField field = TextField::Description;
  std::string text;  // at most MAX_EDIT_TEXT_BYTES bytes
};
struct ReportSave {};
struct ReportFind {};
struct ReportReopen {
  std::size_t index = 0;  // 0 to 127
};
struct ReportExport {};
struct ReportClose {};
struct Screenshot {};
struct Reattach {};
struct Resume {};
struct Finish {};

using DriveVerb = std::variant<Snapshot, Neutral, Hold, Cycle, Camera, HighlightSave, HighlightLoad, HighlightSeek,
                               HighlightLive, ReportCreate, ReportEdit, ReportSave, ReportFind, ReportReopen,
                               ReportExport, ReportClose, Screenshot, Reattach, Resume, Finish>;

// The verb names as written in a command, indexed like DriveVerb's alternatives.
inline constexpr std::string_view DRIVE_VERB_NAMES[] = {
    "snapshot",     "neutral",        "hold",          "cycle",         "camera",
    "highlight_save", "highlight_load", "highlight_seek", "highlight_live", "report_create",
    "report_edit",  "report_save",    "report_find",   "report_reopen", "report_export",
    "report_close", "screenshot",     "reattach",      "resume",        "finish"};
static_assert(std::size(DRIVE_VERB_NAMES) == std::variant_size_v<DriveVerb>);

// The verb's name ("highlight_seek").
std::string_view verb_name(const DriveVerb& verb) noexcept;

// DriveCommand
//   One accepted command: its id (always the id the caller expected) and its verb.
struct DriveCommand {
  std::uint64_t id = 0;
  DriveVerb verb;
};

// has_exact_members
//   True when `value` is an object with exactly as many members as `names` and every name present
//   (an empty list accepts exactly the empty object). Repeated member names count once.
bool has_exact_members(const sl_platform::json::Value& value, std::span<const std::string_view> names) noexcept;
bool has_exact_members(const sl_platform::json::Value& value, std::initializer_list<std::string_view> names) noexcept;

// parse_drive_command
//   The command in `document` when it is at most MAX_COMMAND_BYTES bytes, `expected_id` lies in 1
//   to MAX_REQUESTS, and the document carries exactly the members schema, session (equal to
//   `session`), id (equal to `expected_id`), verb and args (exactly the verb's arguments, each in
//   its range). Anything else yields nothing.
std::optional<DriveCommand> parse_drive_command(std::span<const std::uint8_t> document, std::string_view session,
                                                std::uint64_t expected_id);
std::optional<DriveCommand> parse_drive_command(std::string_view document, std::string_view session,
                                                std::uint64_t expected_id);

}  // namespace sl_client_gpu::native_window::drive
