// The strict JSON reader: a value whose compact text reads back to an equal value, or a refusal
// with a position.
#include "sl_platform/json.hpp"
#include "support.hpp"

namespace json = sl_platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto duplicates : {json::Duplicates::Refuse, json::Duplicates::KeepAll}) {
    auto value = json::parse(fuzz::text(data, size), {.duplicates = duplicates});
    if (!value) {
      (void)value.error().to_string();
      continue;
    }
    const std::string text = json::write(*value);
    auto again = json::parse(text, {.duplicates = json::Duplicates::KeepAll, .max_depth = json::DEFAULT_MAX_DEPTH + 1});
    FUZZ_CHECK(again.has_value());
    // NaN never compares equal, and the writer turns it into null: it cannot be read from JSON.
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(json::write(*again) == text);
    (void)json::write(*value, {.style = json::Style::Pretty, .order = json::MemberOrder::Sorted});
  }
  return 0;
}
