#pragma once
// Small helpers for building and editing JSON documents in tests: objects with members in the
// order given, member access by name, and compact text.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sl_platform/json.hpp"

// GCC 12 with the sanitizers reports the variant inside a temporary json::Value built from a
// number as maybe uninitialized when tests assign numbers to members; it is always initialized.
// The tests that edit documents include this header, so the warning is off in them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace sl_content::testing {

namespace json = sl_platform::json;

// {"a": 1, "b": "x"} with the members in this order.
inline json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : members) out.insert(std::string(key), value);
  return out;
}

inline json::Value array(std::initializer_list<json::Value> items) { return json::Value(json::Array(items)); }

// The value of the first member named `key`; throws when there is none.
inline json::Value& at(json::Value& object, std::string_view key) {
  for (json::Member& m : object.as_object()) {
    if (m.key == key) return m.value;
  }
  throw std::out_of_range("no member " + std::string(key));
}

// Removes every member named `key`.
inline void erase(json::Value& object, std::string_view key) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
}

inline std::string text_of(const json::Value& v) { return json::write(v, {.style = json::Style::Pretty}); }

}  // namespace sl_content::testing
