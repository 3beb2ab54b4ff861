#pragma once
// bug_report/canonical: canonical admission of report documents.
//
// Bytes become a typed document only when a strict typed reading succeeds and the document, written
// back out as a generic JSON value, has the same shape as the input: the same kinds, array lengths
// and member names at every depth. Whitespace, member order and string escaping may differ from the
// writer's own output; nothing else may.
//
//   parse_canonical<Draft>(R"({"schema": ... })")   // the draft, or InvalidReport::Malformed
//   same_shape(json::Value(1), json::Value(2.5))    // true: numbers are compared by kind only
//
// Callers apply their size bound first (see Draft::parse, DisclosedSnapshot::parse,
// SanitizedDiagnostics::parse).
#include <expected>
#include <string_view>

#include "sl_client_core/bug_report/diagnostics.hpp"
#include "sl_client_core/bug_report/draft.hpp"
#include "sl_client_core/bug_report/model.hpp"
#include "sl_client_core/bug_report/snapshot.hpp"
#include "sl_platform/json.hpp"

namespace sl_client_core::bug_report {

// same_shape
// True when `a` (the input) and `b` (the canonical value) have the same kind; arrays also the same
// length and element shapes in order; objects also the same number of members and, for each member
// of `b`, a member of `a` with the same name and shape. Scalar values are never compared. Values
// nested deeper than 64 levels are judged unequal.
bool same_shape(const sl_platform::json::Value& a, const sl_platform::json::Value& b) noexcept;

// parse_canonical
// Typed reading, generic reading, re-writing and shape comparison, in that order. Errors: Malformed
// for every refusal. Instances exist for Draft, DisclosedSnapshot and SanitizedDiagnostics.
template <class Doc>
[[nodiscard]] std::expected<Doc, InvalidReport> parse_canonical(std::string_view bytes);

extern template std::expected<Draft, InvalidReport> parse_canonical<Draft>(std::string_view);
extern template std::expected<DisclosedSnapshot, InvalidReport> parse_canonical<DisclosedSnapshot>(
    std::string_view);
extern template std::expected<SanitizedDiagnostics, InvalidReport>
    parse_canonical<SanitizedDiagnostics>(std::string_view);

}  // namespace sl_client_core::bug_report
