#pragma once
// Strict JSON: a reader into a generic value with positions, typed record helpers for document
// readers, and writers (compact, pretty, streaming).
//
// Reading a document:
//
//   namespace json = sl_platform::json;
//
//   constexpr std::string_view SCOPE_NAMES[] = {"shared", "world", "menu"};
//   json::Status json_read(const json::Value& v, Scope& out) {       // found by ADL
//     return json::read_enum(v, out, "Scope", SCOPE_NAMES);
//   }
//   json::Status json_read(const json::Value& v, Binding& out) {
//     return json::RecordReader(v, "Binding", {.array_form = true})
//         .required("action", out.action)
//         .required("chord", out.chord)
//         .required("scope", out.scope)
//         .finish();
//   }
//
//   auto value = json::parse(text);                       // Result<Value>
//   if (!value) return fail(value.error().to_string());   // "... at line 3 column 7"
//   Binding b;
//   if (auto st = json_read(*value, b); !st) return fail(st.error().to_string());
//
// Typed-read messages use fixed templates: "missing field `{}`", "unknown field `{}`, expected {}",
// "duplicate field `{}`", "unknown variant `{}`, expected {}", "invalid type: {}, expected {}",
// "invalid value: {}, expected {}", "invalid length {}, expected {}". Error::message holds the
// message alone, Error::to_string() appends " at line L column C".
//
// Writing:
//
//   json::write(value)                                        // compact
//   json::write(value, {.style = json::Style::Pretty})        // two-space indentation
//   json::Writer w;  w.begin_object().member("a", 1).member("b", "x").end_object();  w.take()
//     == R"({"a":1,"b":"x"})"
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace sl_platform::json {

// ---------------------------------------------------------------------------------------------
// Positions and errors

// 1-based line and column of the first character of a value or member name. Columns count
// characters (code points), not bytes. {0, 0} means "no position" (a value built in code).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind : std::uint8_t {
  // Reading the text.
  Syntax,            // an unexpected character or token
  UnexpectedEnd,     // the text ends inside a value, or is empty / only white space
  TrailingText,      // anything but white space after the value
  ByteOrderMark,     // the text starts with EF BB BF
  InvalidUtf8,       // a byte sequence that is not UTF-8, anywhere in the text
  ControlCharacter,  // an unescaped character below U+0020 inside a string
  InvalidEscape,     // an unknown escape or a malformed \u escape
  LoneSurrogate,     // a \u escape of a surrogate that is not part of a valid pair
  NumberOutOfRange,  // an integer outside i64/u64, or a number too large for a double
  TooDeep,           // arrays and objects nested deeper than ParseOptions::max_depth
  // Both: a member name given twice (the parser under Duplicates::Refuse, or RecordReader).
  DuplicateMember,
  // Typed reading.
  InvalidType,     // "invalid type: {}, expected {}"
  InvalidValue,    // "invalid value: {}, expected {}" (e.g. an integer outside the field's range)
  InvalidLength,   // "invalid length {}, expected {}"
  MissingField,    // "missing field `{}`"
  UnknownField,    // "unknown field `{}`, expected {}"
  UnknownVariant,  // "unknown variant `{}`, expected {}"
  Custom,          // a message of the caller's own (custom_error)
};

// The enumerator's name, e.g. "TrailingText".
std::string_view kind_name(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  std::string message;  // without position
  Position position;    // where the problem is; {0, 0} when unknown
  // Member path from the value the typed read started at, e.g. "bindings[2].scope"; empty for
  // errors of the value itself and for parse errors.
  std::string path;

  // `message` followed by " at line L column C" (just `message` when there is no position).
  std::string to_string() const;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// Generic value

enum class Kind : std::uint8_t {
  Null,
  Bool,
  Int,    // a negative integer (i64)
  UInt,   // a non-negative integer (u64)
  Float,  // a number written with a fraction or exponent, or -0
  String,
  Array,
  Object,
};
std::string_view kind_name(Kind kind) noexcept;  // "null", "bool", "i64", "u64", "f64", ...

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in document order

// A JSON value. Integers keep their exact kind: Int holds only negative numbers and UInt only
// non-negative ones, whether parsed or built from a C++ integer, so equal numbers of the same kind
// compare equal however they were made. Floats never compare equal to integers.
class Value {
 public:
  // The constructors are defined after Member, which their storage needs complete.
  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) noexcept;
  Value(double d) noexcept;
  Value(std::string s) noexcept;
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  Position position() const noexcept { return position_; }
  void set_position(Position p) noexcept { position_ = p; }

  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Unchecked accessors: the kind must match (Int for as_i64, UInt for as_u64, Float for as_f64).
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The integer (of either integer kind) as T when it fits; empty for non-integers and values
  // out of T's range.
  template <std::integral T>
  std::optional<T> integer_as() const noexcept;

  // The value of the last member named `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const noexcept;

  // Appends to an array / an object (no duplicate check). Returns the new element.
  Value& push(Value v);
  Value& insert(std::string key, Value v);

  // Same kind and value at every depth, arrays element by element, objects member by member in
  // order (names and values). Positions are ignored. NaN equals nothing.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>
      data_;
  Position position_;
};

struct Member {
  std::string key;
  Value value;
  Position key_position;  // position of the member name
  friend bool operator==(const Member& a, const Member& b) noexcept {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() noexcept = default;
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : data_(b) {}
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value::Value(T n) noexcept {
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) {
      data_ = static_cast<std::int64_t>(n);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(n);
}
inline Value::Value(double d) noexcept : data_(d) {}
inline Value::Value(std::string s) noexcept : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// Like ==, but objects compare as maps: the same set of member names, each with an equivalent
// value, in any order. Objects with a repeated name are equivalent only to an object with the
// same names repeated the same way.
bool equivalent(const Value& a, const Value& b) noexcept;

// ---------------------------------------------------------------------------------------------
// Parsing

// What the reader does with a member name that occurs twice in one object.
enum class Duplicates : std::uint8_t {
  Refuse,    // DuplicateMember error "duplicate field `k`" at the second occurrence
  LastWins,  // the later value replaces the earlier one, which keeps its place in member order
  KeepAll,   // every member is kept; RecordReader then reports a repeated known member in order
};
// Typed document readers normally parse with KeepAll (RECORD_PARSE_OPTIONS): a repeat is then
// reported by RecordReader in member order ("duplicate field `k`", after any earlier member's
// error), and a repeated member that the record skips as unknown is accepted. Refuse is the safe
// choice for generic consumers of a Value; LastWins is for documents whose later member wins.

inline constexpr std::uint32_t DEFAULT_MAX_DEPTH = 128;

struct ParseOptions {
  Duplicates duplicates = Duplicates::Refuse;
  // Deepest nesting of arrays and objects accepted ("[[1]]" has depth 2). The reader is iterative:
  // any input depth is safe; deeper input is refused with TooDeep. Values above 1024 count as
  // 1024, so that the recursive operations on a Value (destruction, comparison, writing) stay
  // within the stack.
  std::uint32_t max_depth = DEFAULT_MAX_DEPTH;
};

// The options for documents read through RecordReader.
inline constexpr ParseOptions RECORD_PARSE_OPTIONS{.duplicates = Duplicates::KeepAll};

// Reads exactly one JSON value (RFC 8259) from UTF-8 text, with optional white space (space, tab,
// line feed, carriage return) around it. Refuses a byte-order mark, invalid UTF-8 anywhere,
// unescaped control characters in strings, lone surrogate escapes, integers outside i64/u64,
// nesting beyond max_depth and anything after the value. Integers without fraction or exponent
// become Int (negative) or UInt; "-0", "1.0" and "1e3" become Float.
Result<Value> parse(std::string_view text, const ParseOptions& options = {});
Result<Value> parse(std::span<const std::uint8_t> bytes, const ParseOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Typed reading

// How a value is described in messages: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more,
// "there are no fields" for none.
std::string expected_names(std::span<const std::string_view> names);

// Errors positioned at `at`, for readers of their own.
Error type_error(const Value& at, std::string_view expected);   // invalid type: ..., expected ...
Error value_error(const Value& at, std::string_view expected);  // invalid value: ..., expected ...
Error length_error(const Value& at, std::size_t length, std::string_view expected);
Error custom_error(const Value& at, std::string message);

// Readers of single values. Integers must be JSON integers (never floats or strings) within the
// target's range ("invalid value: integer `256`, expected u8"); doubles accept any number.
// User types join in by declaring `Status json_read(const Value&, T&)` in their own namespace.
Status json_read(const Value& v, bool& out);
Status json_read(const Value& v, std::uint8_t& out);
Status json_read(const Value& v, std::uint16_t& out);
Status json_read(const Value& v, std::uint32_t& out);
Status json_read(const Value& v, std::uint64_t& out);
Status json_read(const Value& v, std::int8_t& out);
Status json_read(const Value& v, std::int16_t& out);
Status json_read(const Value& v, std::int32_t& out);
Status json_read(const Value& v, std::int64_t& out);
Status json_read(const Value& v, double& out);
Status json_read(const Value& v, std::string& out);
Status json_read(const Value& v, Value& out);  // a copy, any kind
// null reads as empty, anything else as T.
template <class T>
Status json_read(const Value& v, std::optional<T>& out);
// An array of any length; element errors carry the path "[i]".
template <class T>
Status json_read(const Value& v, std::vector<T>& out);
// An array of exactly N elements.
template <class T, std::size_t N>
Status json_read(const Value& v, std::array<T, N>& out);

// An array of at most `max_count` elements (more is InvalidLength "invalid length {n}, expected at
// most {max} elements"), checked before any element is read.
template <class T>
Status read_array(const Value& v, std::vector<T>& out, std::size_t max_count);

// An enumeration written as "Name" or as {"Name": null}. `names` lists the document names in the
// order of E's enumerators, which must be numbered 0, 1, 2, ...; `type_name` is used in the
// wrong-type message ("expected enum Scope"). Unknown names give
// "unknown variant `x`, expected one of `a`, `b`, `c`".
template <class E>
  requires std::is_enum_v<E>
Status read_enum(const Value& v, E& out, std::string_view type_name,
                 std::span<const std::string_view> names);
// The index of the name in `names`; the same rules as read_enum.
Result<std::size_t> read_enum_index(const Value& v, std::string_view type_name,
                                    std::span<const std::string_view> names);

enum class UnknownMembers : std::uint8_t { Refuse, Skip };
enum class MemberOrder : std::uint8_t {
  Document,  // members in the order of the text
  Sorted,    // members in ascending byte order of their names (stable for repeated names)
};

struct RecordOptions {
  bool array_form = false;  // also accept [v0, v1, ...] with one element per field in order
  UnknownMembers unknown = UnknownMembers::Refuse;
  MemberOrder order = MemberOrder::Document;
};

// Reads an object (or, if allowed, an array) into a record. Fields are declared in declaration
// order, then finish() does the reading:
//
// Object form: members are visited in `order`. A member that is not declared is refused
// ("unknown field `k`, expected one of `a`, `b`") or skipped (repeated skipped names are fine); a
// declared member that occurs again is refused ("duplicate field `k`"); a declared member's value
// is read when it is reached, and its error is returned with the field name prefixed to the path.
// After all members, the first missing required or nullable field in declaration order is
// refused ("missing field `k`"). Optional fields may be absent or null; nullable fields must be
// present and may be null; defaulted fields keep the caller's value when absent.
//
// Array form: element i is field i. Elements are read in order; fewer elements than fields give
// "invalid length n, expected struct T with k elements" when the first missing element is
// reached, more give "invalid length n, expected fewer elements in array". Every field, optional
// ones included, must be present (an optional or nullable one may be null).
//
// Any other kind: "invalid type: ..., expected struct T".
//
// The reader keeps references to `value`, to the names and to the outputs until finish(); names
// are normally literals. Nothing is written to an output whose field is not present.
class RecordReader {
 public:
  // Called for a present value; for optional and nullable fields never with null.
  using FieldFn = std::function<Status(const Value&)>;

  RecordReader(const Value& value, std::string_view type_name, RecordOptions options = {});

  template <class T>
  RecordReader& required(std::string_view name, T& out) {
    return add(name, Presence::Required, [&out](const Value& v) { return json_read(v, out); });
  }
  // Absent or null leaves `out` empty.
  template <class T>
  RecordReader& optional(std::string_view name, std::optional<T>& out) {
    out.reset();
    return add(name, Presence::Optional, [&out](const Value& v) { return read_some(v, out); });
  }
  // Must be present; null leaves `out` empty.
  template <class T>
  RecordReader& nullable(std::string_view name, std::optional<T>& out) {
    out.reset();
    return add(name, Presence::Nullable, [&out](const Value& v) { return read_some(v, out); });
  }
  // May be absent (then `out` keeps its value); null is read like any other value by T's reader.
  template <class T>
  RecordReader& defaulted(std::string_view name, T& out) {
    return add(name, Presence::Defaulted, [&out](const Value& v) { return json_read(v, out); });
  }

  RecordReader& required_with(std::string_view name, FieldFn fn) {
    return add(name, Presence::Required, std::move(fn));
  }
  RecordReader& optional_with(std::string_view name, FieldFn fn) {
    return add(name, Presence::Optional, std::move(fn));
  }
  RecordReader& nullable_with(std::string_view name, FieldFn fn) {
    return add(name, Presence::Nullable, std::move(fn));
  }
  RecordReader& defaulted_with(std::string_view name, FieldFn fn) {
    return add(name, Presence::Defaulted, std::move(fn));
  }

  // Reads the record; the first problem met is returned.
  [[nodiscard]] Status finish();

 private:
  enum class Presence : std::uint8_t { Required, Optional, Nullable, Defaulted };
  struct Field {
    std::string_view name;
    Presence presence;
    FieldFn read;
  };

  template <class T>
  static Status read_some(const Value& v, std::optional<T>& out) {
    T item{};
    if (auto st = json_read(v, item); !st) return st;
    out = std::move(item);
    return {};
  }

  RecordReader& add(std::string_view name, Presence presence, FieldFn fn);
  Status finish_object();
  Status finish_array();
  Status read_field(const Field& field, const Value& v);

  const Value& value_;
  std::string_view type_name_;
  RecordOptions options_;
  std::vector<Field> fields_;
};

// Parses `text` and reads it as T through json_read. T must be default-constructible. The default
// options keep repeated names for RecordReader to judge.
template <class T>
Result<T> read_document(std::string_view text, const ParseOptions& options = RECORD_PARSE_OPTIONS);

// Prefixes a member name or "[i]" index to an error's path (for readers of their own).
Error in_member(Error error, std::string_view name);
Error in_element(Error error, std::size_t index);

// ---------------------------------------------------------------------------------------------
// Writing

enum class Style : std::uint8_t {
  Compact,  // no white space at all
  Pretty,   // one value per line, two spaces per level, ": " after names; [] and {} when empty
};

struct WriteOptions {
  Style style = Style::Compact;
  MemberOrder order = MemberOrder::Document;  // Sorted: ascending byte order of member names
};

// Text of `v`. Strings: `"` `\` and \b \f \n \r \t escaped, other characters below U+0020 as
// \u00xx (lower-case hex), everything else as UTF-8 (an invalid UTF-8 sequence is written as
// U+FFFD). Doubles: shortest digits that read back to the same double, always with a fraction or
// exponent so they read back as floats ("1.0", "1e+20"); NaN and infinities are written as null.
// No trailing newline.
std::string write(const Value& v, const WriteOptions& options = {});
void write_to(std::string& out, const Value& v, const WriteOptions& options = {});

// Building blocks of the writer, for callers that assemble text of their own.
void append_string(std::string& out, std::string_view s);
void append_number(std::string& out, std::int64_t n);
void append_number(std::string& out, std::uint64_t n);
void append_number(std::string& out, double d);

// Streaming writer: builds text without a Value. Each value inside an object is preceded by
// key(); member(k, v) does both. The calls must nest properly (a misuse is a programming error,
// not checked in release builds).
class Writer {
 public:
  explicit Writer(Style style = Style::Compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return value_i64(static_cast<std::int64_t>(n));
    } else {
      return value_u64(static_cast<std::uint64_t>(n));
    }
  }
  Writer& value(double d);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const Value& v);  // written in document member order

  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  Writer& value_i64(std::int64_t n);
  Writer& value_u64(std::uint64_t n);
  void before_value();
  void newline_indent();

  struct Level {
    bool object;
    bool has_items;
  };
  std::string out_;
  std::vector<Level> stack_;
  Style style_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Implementation details

inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline const Array& Value::as_array() const { return std::get<Array>(data_); }
inline Array& Value::as_array() { return std::get<Array>(data_); }
inline const Object& Value::as_object() const { return std::get<Object>(data_); }
inline Object& Value::as_object() { return std::get<Object>(data_); }

template <std::integral T>
std::optional<T> Value::integer_as() const noexcept {
  if (kind() == Kind::UInt) {
    const std::uint64_t n = as_u64();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (kind() == Kind::Int) {
    const std::int64_t n = as_i64();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

template <class T>
Status json_read(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T item{};
  if (auto st = json_read(v, item); !st) return st;
  out = std::move(item);
  return {};
}

template <class T>
Status json_read(const Value& v, std::vector<T>& out) {
  return read_array(v, out, std::numeric_limits<std::size_t>::max());
}

template <class T, std::size_t N>
Status json_read(const Value& v, std::array<T, N>& out) {
  if (!v.is_array()) return std::unexpected(type_error(v, "an array of " + std::to_string(N)));
  const Array& items = v.as_array();
  if (items.size() != N) {
    return std::unexpected(length_error(v, items.size(), "an array of " + std::to_string(N)));
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (auto st = json_read(items[i], out[i]); !st) {
      return std::unexpected(in_element(std::move(st.error()), i));
    }
  }
  return {};
}

Error array_limit_error(const Value& at, std::size_t length, std::size_t max_count);

template <class T>
Status read_array(const Value& v, std::vector<T>& out, std::size_t max_count) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  const Array& items = v.as_array();
  if (items.size() > max_count) {
    return std::unexpected(array_limit_error(v, items.size(), max_count));
  }
  std::vector<T> result;
  result.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    T item{};
    if (auto st = json_read(items[i], item); !st) {
      return std::unexpected(in_element(std::move(st.error()), i));
    }
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

template <class E>
  requires std::is_enum_v<E>
Status read_enum(const Value& v, E& out, std::string_view type_name,
                 std::span<const std::string_view> names) {
  auto index = read_enum_index(v, type_name, names);
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<E>(static_cast<std::underlying_type_t<E>>(*index));
  return {};
}

template <class T>
Result<T> read_document(std::string_view text, const ParseOptions& options) {
  auto value = parse(text, options);
  if (!value) return std::unexpected(std::move(value.error()));
  T out{};
  if (auto st = json_read(*value, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace sl_platform::json
