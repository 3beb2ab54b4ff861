// Values, errors and typed reading. The reader is in json/parse.cpp, the writers in json/write.cpp.
#include "sl_platform/json.hpp"

#include <algorithm>

#include "sl_platform/text.hpp"

namespace sl_platform::json {

// ---------------------------------------------------------------------------------------------
// Errors

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Syntax: return "Syntax";
    case ErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case ErrorKind::TrailingText: return "TrailingText";
    case ErrorKind::ByteOrderMark: return "ByteOrderMark";
    case ErrorKind::InvalidUtf8: return "InvalidUtf8";
    case ErrorKind::ControlCharacter: return "ControlCharacter";
    case ErrorKind::InvalidEscape: return "InvalidEscape";
    case ErrorKind::LoneSurrogate: return "LoneSurrogate";
    case ErrorKind::NumberOutOfRange: return "NumberOutOfRange";
    case ErrorKind::TooDeep: return "TooDeep";
    case ErrorKind::DuplicateMember: return "DuplicateMember";
    case ErrorKind::InvalidType: return "InvalidType";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::InvalidLength: return "InvalidLength";
    case ErrorKind::MissingField: return "MissingField";
    case ErrorKind::UnknownField: return "UnknownField";
    case ErrorKind::UnknownVariant: return "UnknownVariant";
    case ErrorKind::Custom: return "Custom";
  }
  // Reached only when `kind` holds a number outside the listed enumerators. Leaving `default` out
  // of the switch lets a compiler warn when a new enumerator has no case.
  return "Custom";
}

std::string Error::to_string() const {
  if (position.line == 0) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "i64";
    case Kind::UInt: return "u64";
    case Kind::Float: return "f64";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

// ---------------------------------------------------------------------------------------------
// Value

const Value* Value::find(std::string_view key) const noexcept {
  // A value that is not an object gives nullptr, the same result as a missing name, so lookups
  // need no kind check first.
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  // Searching from the back makes the last of several equal names win: in {"a":1,"a":2} the name
  // "a" finds 2. The result points into the object's own storage, so do not hold it while members
  // are being added.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// The value must already hold an array, because the kind is not checked here. The returned
// reference is to the stored element and can become invalid when the array grows.
Value& Value::push(Value v) { return as_array().emplace_back(std::move(v)); }

// Appends without looking for an equal name, so inserting a name twice keeps both members and
// `find` then returns the newer one. The key position stays at its default because the member came
// from no text.
Value& Value::insert(std::string key, Value v) {
  return as_object().emplace_back(Member{std::move(key), std::move(v), {}}).value;
}

// Kinds must match before contents are compared, so an Int never equals a Float even when both
// stand for 1. Floats follow the ordinary `==`: NaN differs from itself and 0.0 equals -0.0.
// Members are compared in sequence, so their order counts here, unlike in `equivalent`.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Int: return a.as_i64() == b.as_i64();
    case Kind::UInt: return a.as_u64() == b.as_u64();
    case Kind::Float: return a.as_f64() == b.as_f64();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

// Compares like `==` but ignores the order of members at every depth, so {"a":1,"b":2} matches
// {"b":2,"a":1}. The order of array elements still counts.
bool equivalent(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!equivalent(x[i], y[i])) return false;
    }
    return true;
  }
  // Scalars have no inner order to ignore, so plain equality decides. Past this line both values
  // are objects, as their kinds were found equal above.
  if (!a.is_object()) return a == b;
  const Object& x = a.as_object();
  const Object& y = b.as_object();
  // Besides being a quick exit, this makes the shared index `i` valid for both pointer lists
  // below.
  if (x.size() != y.size()) return false;
  // Pair the members of equal names in order of occurrence.
  auto by_key = [](const Member* m, const Member* n) { return m->key < n->key; };
  std::vector<const Member*> xs;
  std::vector<const Member*> ys;
  xs.reserve(x.size());
  ys.reserve(y.size());
  for (const Member& m : x) xs.push_back(&m);
  for (const Member& m : y) ys.push_back(&m);
  // The sort has to be stable: repeated names must keep their order for the pairing to work.
  // {"a":1,"a":2} and {"a":2,"a":1} therefore differ, because the first "a" of each side is
  // compared with the other.
  std::stable_sort(xs.begin(), xs.end(), by_key);
  std::stable_sort(ys.begin(), ys.end(), by_key);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (xs[i]->key != ys[i]->key || !equivalent(xs[i]->value, ys[i]->value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Typed reading: messages

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::Float: {
      std::string out = "floating point `";
      // Uses the same number format as the writers, so a whole double reads as `1.0` in a message
      // and cannot be mistaken for an integer.
      append_number(out, v.as_f64());
      out += '`';
      return out;
    }
    case Kind::String: return "string " + text::quoted(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

// The wording depends on the count: one name gives `a`, two give `a` or `b`, and three give one of
// `a`, `b`, `c`. The names keep the order in which the caller passes them.
std::string expected_names(std::span<const std::string_view> names) {
  auto ticked = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

// For a value of the wrong kind, such as "invalid type: null, expected a string". The path starts
// empty in all these builders; `in_member` and `in_element` fill it while the error travels
// outwards.
Error type_error(const Value& at, std::string_view expected) {
  return Error{ErrorKind::InvalidType,
               "invalid type: " + describe(at) + ", expected " + std::string(expected),
               at.position(),
               {}};
}

// For a value of the right kind whose content does not fit, for example "invalid value: integer
// `300`, expected u8".
Error value_error(const Value& at, std::string_view expected) {
  return Error{ErrorKind::InvalidValue,
               "invalid value: " + describe(at) + ", expected " + std::string(expected),
               at.position(),
               {}};
}

// The length is passed in rather than taken from `at`, which supplies only the position. The
// caller thus decides what is being counted.
Error length_error(const Value& at, std::size_t length, std::string_view expected) {
  return Error{ErrorKind::InvalidLength,
               "invalid length " + std::to_string(length) + ", expected " + std::string(expected),
               at.position(),
               {}};
}

Error custom_error(const Value& at, std::string message) {
  return Error{ErrorKind::Custom, std::move(message), at.position(), {}};
}

Error array_limit_error(const Value& at, std::size_t length, std::size_t max_count) {
  return length_error(at, length, "at most " + std::to_string(max_count) + " elements");
}

namespace {
// Paths grow from the inside out, so each segment goes in front, with a dot unless the existing
// path starts with an index. An error at "id" in element 2 of "items" becomes "id", then "[2].id",
// then "items[2].id".
void prefix_path(std::string& path, std::string segment) {
  if (!path.empty() && path.front() != '[') segment += '.';
  path.insert(0, segment);
}
}  // namespace

// Call this once per level while returning an error from a member's value, innermost level first;
// another order would scramble the path.
Error in_member(Error error, std::string_view name) {
  prefix_path(error.path, std::string(name));
  return error;
}

Error in_element(Error error, std::size_t index) {
  prefix_path(error.path, "[" + std::to_string(index) + "]");
  return error;
}

// ---------------------------------------------------------------------------------------------
// Typed reading: single values

namespace {

// Separates two failures: a value that is no integer is a type error, while an integer outside the
// range of T is a value error. So -1 read as u8 gives "invalid value: integer `-1`, expected u8".
// `out` is written only on success.
template <class T>
Status read_integer(const Value& v, T& out, std::string_view type_name) {
  if (!v.is_integer()) return std::unexpected(type_error(v, type_name));
  auto n = v.integer_as<T>();
  if (!n) return std::unexpected(value_error(v, type_name));
  out = *n;
  return {};
}

}  // namespace

Status json_read(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(type_error(v, "a boolean"));
  out = v.as_bool();
  return {};
}

Status json_read(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
Status json_read(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Status json_read(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status json_read(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status json_read(const Value& v, std::int8_t& out) { return read_integer(v, out, "i8"); }
Status json_read(const Value& v, std::int16_t& out) { return read_integer(v, out, "i16"); }
Status json_read(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Status json_read(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Status json_read(const Value& v, double& out) {
  switch (v.kind()) {
    // Integers are accepted where a double is wanted. Beyond 2^53 the conversion may round:
    // 9007199254740993 becomes 9007199254740992.
    case Kind::Int: out = static_cast<double>(v.as_i64()); return {};
    case Kind::UInt: out = static_cast<double>(v.as_u64()); return {};
    case Kind::Float: out = v.as_f64(); return {};
    default: return std::unexpected(type_error(v, "f64"));
  }
}

Status json_read(const Value& v, std::string& out) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  out = v.as_string();
  return {};
}

// Accepts every kind, null included, so a field of type Value can hold arbitrary JSON for later
// inspection.
Status json_read(const Value& v, Value& out) {
  out = v;
  return {};
}

// Accepts a variant as a plain string "Name" or as an object {"Name": null} and returns its index
// in `names`. The caller must therefore keep `names` in the order by which it interprets the
// index. Matching is exact, including case.
Result<std::size_t> read_enum_index(const Value& v, std::string_view type_name,
                                    std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, Position at) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(Error{ErrorKind::UnknownVariant,
                                 "unknown variant `" + name + "`, expected " + expected_names(names),
                                 at,
                                 {}});
  };
  if (v.is_string()) return lookup(v.as_string(), v.position());
  if (v.is_object()) {
    const Object& members = v.as_object();
    // Must come before `front()`, which is undefined on an empty object. Both {} and an object
    // with two members end here.
    if (members.size() != 1) return std::unexpected(length_error(v, members.size(), "map with a single key"));
    const Member& m = members.front();
    // Passing the key's own position makes an unknown variant point at the name rather than at the
    // opening brace.
    auto index = lookup(m.key, m.key_position);
    if (!index) return index;
    // Only null may follow the variant name. The error gets the variant name as a path segment,
    // since it concerns the value below that name.
    if (!m.value.is_null()) return std::unexpected(in_member(type_error(m.value, "null"), m.key));
    return index;
  }
  return std::unexpected(type_error(v, "enum " + std::string(type_name)));
}

// ---------------------------------------------------------------------------------------------
// RecordReader

RecordReader::RecordReader(const Value& value, std::string_view type_name, RecordOptions options)
    : value_(value), type_name_(type_name), options_(options) {}

// Only registers the field; no reading happens before `finish`. The order of the calls matters,
// because the array form matches elements to fields by position and missing fields are reported in
// this order.
RecordReader& RecordReader::add(std::string_view name, Presence presence, FieldFn fn) {
  fields_.push_back(Field{name, presence, std::move(fn)});
  return *this;
}

// Null for an Optional or Nullable field succeeds without calling the field's function, so the
// target keeps whatever it held before. With other presences the function receives the null and
// decides itself.
Status RecordReader::read_field(const Field& field, const Value& v) {
  if (v.is_null() && (field.presence == Presence::Optional || field.presence == Presence::Nullable)) {
    return {};
  }
  if (auto st = field.read(v); !st) return std::unexpected(in_member(std::move(st.error()), field.name));
  return {};
}

// Runs the registered fields over the value. An array is accepted only when `array_form` is set;
// otherwise it fails as a type error like any scalar.
Status RecordReader::finish() {
  if (value_.is_object()) return finish_object();
  if (value_.is_array() && options_.array_form) return finish_array();
  return std::unexpected(type_error(value_, "struct " + std::string(type_name_)));
}

Status RecordReader::finish_object() {
  const Object& members = value_.as_object();
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  // Sorting changes the order in which fields are read, and so which of several errors is reported
  // first. It is stable, so among equal names the later one in the document is still the one
  // refused as a duplicate.
  if (options_.order == MemberOrder::Sorted) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  // Parallel to `fields_`: the flag at index i tells whether field i has appeared, which serves
  // both the duplicate check and the final search for missing fields.
  std::vector<bool> seen(fields_.size(), false);
  for (const Member* m : order) {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].name != m->key) ++i;
    if (i == fields_.size()) {
      // Skipped members never reach the `seen` check, so a repeated unknown name is ignored as
      // well.
      if (options_.unknown == UnknownMembers::Skip) continue;
      std::vector<std::string_view> names;
      names.reserve(fields_.size());
      for (const Field& f : fields_) names.push_back(f.name);
      return std::unexpected(Error{
          ErrorKind::UnknownField,
          "unknown field `" + m->key + "`, expected " + expected_names(names),
          m->key_position,
          {}});
    }
    // Needed even though the parser can refuse duplicates, because a Value may keep repeated
    // names: the parser has a KeepAll mode and `insert` does not check.
    if (seen[i]) {
      return std::unexpected(Error{ErrorKind::DuplicateMember, "duplicate field `" + m->key + "`",
                                   m->key_position, {}});
    }
    seen[i] = true;
    if (auto st = read_field(fields_[i], m->value); !st) return st;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const Presence p = fields_[i].presence;
    // Nullable and Optional differ here: both accept null, but a Nullable member must be present,
    // while an Optional one may be left out.
    if (!seen[i] && (p == Presence::Required || p == Presence::Nullable)) {
      return std::unexpected(Error{ErrorKind::MissingField,
                                   "missing field `" + std::string(fields_[i].name) + "`",
                                   value_.position(),
                                   {}});
    }
  }
  return {};
}

// Reads the fields by position and requires exactly one element per field, so even an Optional
// field needs its element, which may be null. With three fields and two elements, the first two
// are read before the length error is returned.
Status RecordReader::finish_array() {
  const Array& items = value_.as_array();
  const std::size_t count = fields_.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= items.size()) {
      return std::unexpected(length_error(
          value_, items.size(),
          "struct " + std::string(type_name_) + " with " + std::to_string(count) +
              (count == 1 ? " element" : " elements")));
    }
    if (auto st = read_field(fields_[i], items[i]); !st) return st;
  }
  // Checked only after all fields were read, so an error inside an early element is reported
  // before a surplus one.
  if (items.size() > count) {
    return std::unexpected(length_error(value_, items.size(), "fewer elements in array"));
  }
  return {};
}

}  // namespace sl_platform::json
