#include "sl_client_core/bug_report/canonical.hpp"

#include <cstdint>

#include "sl_client_core/bug_report/json.hpp"

namespace sl_client_core::bug_report {

namespace json = sl_platform::json;

namespace {

constexpr std::uint32_t SHAPE_DEPTH_LIMIT = 64;

bool shape_at(const json::Value& a, const json::Value& b, std::uint32_t depth) noexcept {
  if (depth > SHAPE_DEPTH_LIMIT) return false;
  // Integers of either sign and floats are all numbers: their form never matters here.
  if (a.is_number() && b.is_number()) return true;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto& xs = a.as_array();
    const auto& ys = b.as_array();
    if (xs.size() != ys.size()) return false;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (!shape_at(xs[i], ys[i], depth + 1)) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& xs = a.as_object();
    const auto& ys = b.as_object();
    if (xs.size() != ys.size()) return false;
    for (const auto& member : ys) {
      const json::Value* match = nullptr;
      for (const auto& candidate : xs) {
        if (candidate.key == member.key) {
          match = &candidate.value;
          break;
        }
      }
      if (match == nullptr || !shape_at(*match, member.value, depth + 1)) return false;
    }
    return true;
  }
  return true;
}

}  // namespace

bool same_shape(const json::Value& a, const json::Value& b) noexcept { return shape_at(a, b, 0); }

template <class Doc>
std::expected<Doc, InvalidReport> parse_canonical(std::string_view bytes) {
  // One strict reading serves both the typed reading and the generic input value: repeated members,
  // a byte-order mark, invalid UTF-8, lone surrogates, over-deep nesting and trailing bytes are
  // refused here, before any member is interpreted.
  json::ParseOptions options;
  options.duplicates = json::Duplicates::Refuse;
  options.max_depth = MAX_JSON_DEPTH;
  auto input = json::parse(bytes, options);
  if (!input) return std::unexpected(InvalidReport::Malformed);
  Doc doc{};
  if (!read_typed(*input, doc)) return std::unexpected(InvalidReport::Malformed);
  const json::Value canonical = build_value(doc);
  if (!same_shape(*input, canonical)) return std::unexpected(InvalidReport::Malformed);
  return doc;
}

template std::expected<Draft, InvalidReport> parse_canonical<Draft>(std::string_view);
template std::expected<DisclosedSnapshot, InvalidReport> parse_canonical<DisclosedSnapshot>(
    std::string_view);
template std::expected<SanitizedDiagnostics, InvalidReport> parse_canonical<SanitizedDiagnostics>(
    std::string_view);

}  // namespace sl_client_core::bug_report
