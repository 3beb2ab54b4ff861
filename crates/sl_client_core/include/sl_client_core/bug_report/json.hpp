#pragma once
// bug_report/json: the JSON form of the report documents.
//
// Three things live here, all over the strict JSON module of the platform layer:
// - the compact writer: one pass from a typed document into bytes, members in declared order, no
//   whitespace, every member present (an absent optional as null), `Available` as
//   {"state":"known","value":...} or {"state":"unavailable","reason":"..."};
// - the value builder: the same form as a generic JSON value, for the canonical comparison;
// - the strict typed reader: unknown, repeated and missing members, wrong kinds, integers outside
//   their width, fractions and exponents are all refused; members may come in any order.
//
//   std::string bytes = write_compact(draft);  // {"schema":"tessary.bug_report_draft/1","id":...}
//   json::Value v = build_value(draft);        // equals json::parse(bytes)
//   Draft back;
//   read_typed(v, back);                       // true; back == draft
#include <cstdint>
#include <string>

#include "sl_client_core/bug_report/diagnostics.hpp"
#include "sl_client_core/bug_report/draft.hpp"
#include "sl_client_core/bug_report/snapshot.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_core::bug_report {

// The deepest nesting the report reader accepts. The deepest report document nests six levels
// (draft, context, scene, scene context, selected, selected row); anything deeper is refused while
// parsing, before any typed reading.
inline constexpr std::uint32_t MAX_JSON_DEPTH = 16;

// write_compact
// The compact JSON text of a document. Never fails.
std::string write_compact(const Draft& draft);
std::string write_compact(const Export& report);
std::string write_compact(const DisclosedSnapshot& snapshot);
std::string write_compact(const SanitizedDiagnostics& diagnostics);

// build_value
// The generic JSON value of a document, equal to the value read from its compact text.
sl_platform::json::Value build_value(const Draft& draft);
sl_platform::json::Value build_value(const DisclosedSnapshot& snapshot);
sl_platform::json::Value build_value(const SanitizedDiagnostics& diagnostics);

// read_typed
// Reads a generic value into a document by the strict rules. On refusal `out` is left unchanged and
// false is returned; the reader's own error text is dropped.
[[nodiscard]] bool read_typed(const sl_platform::json::Value& value, Draft& out);
[[nodiscard]] bool read_typed(const sl_platform::json::Value& value, DisclosedSnapshot& out);
[[nodiscard]] bool read_typed(const sl_platform::json::Value& value, SanitizedDiagnostics& out);

}  // namespace sl_client_core::bug_report
