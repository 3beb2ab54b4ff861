// The writers: escaping, numbers, the streaming Writer and the writer of a whole Value.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace sl_platform::json {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Recurses once per nesting level, so the depth of the value sets the stack use. `order` is passed
// down, which sorts objects at every level. Commas and indentation are left to the Writer.
void write_value(Writer& w, const Value& v, MemberOrder order) {
  switch (v.kind()) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.value(v.as_bool()); return;
    case Kind::Int: w.value(v.as_i64()); return;
    case Kind::UInt: w.value(v.as_u64()); return;
    case Kind::Float: w.value(v.as_f64()); return;
    case Kind::String: w.value(std::string_view(v.as_string())); return;
    case Kind::Array:
      w.begin_array();
      for (const Value& item : v.as_array()) write_value(w, item, order);
      w.end_array();
      return;
    case Kind::Object: {
      const Object& members = v.as_object();
      w.begin_object();
      if (order == MemberOrder::Sorted) {
        std::vector<const Member*> sorted;
        // Sorts pointers so that the value itself stays unchanged. Names compare byte by byte, and
        // the stable sort keeps repeated names in document order.
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : sorted) {
          w.key(m->key);
          write_value(w, m->value, order);
        }
      } else {
        for (const Member& m : members) {
          w.key(m.key);
          write_value(w, m.value, order);
        }
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  // Room for the text and its two quotes. Escapes need more, and the string then grows as usual.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // Printable ASCII is copied as it is, along with 0x7F, which JSON does not require to be
    // escaped.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      if (auto cp = text::decode_utf8(s, pos)) {
        out.append(s, pos, cp->length);
        pos += cp->length;
      } else {
        // One replacement character per maximal invalid subsequence.
        std::size_t end = pos + 1;
        // Gathers the continuation bytes behind a bad start, four bytes in total at most. For E2
        // 82 followed by "A" the group is E2 82, and the "A" is then handled normally.
        while (end < s.size() && end - pos < 4 && !text::decode_utf8(s, end) &&
               (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) {
          ++end;
        }
        out += text::utf8_lossy(s.substr(pos, end - pos));
        pos = end;
      }
      continue;
    }
    ++pos;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 0xF];
        break;
    }
  }
  out += '"';
}

void append_number(std::string& out, std::int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room and `ec` can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  out.append(buf, end);
}

void append_number(std::string& out, double d) {
  // JSON has no notation for NaN or infinity, so both are written as null and do not read back as
  // numbers.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
  out += digits;
  // `to_chars` gives the shortest digits that read back to the same double, which turns 3.0 into
  // "3". Adding ".0" makes the parser see a Float again; text that already has a point or exponent
  // needs nothing.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::string write(const Value& v, const WriteOptions& options) {
  std::string out;
  write_to(out, v, options);
  return out;
}

void write_to(std::string& out, const Value& v, const WriteOptions& options) {
  // A fresh Writer starts at the top level, so text already in `out` affects neither commas nor
  // indentation. The result is appended.
  Writer w(options.style);
  write_value(w, v, options.order);
  out += w.text();
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// Every value and opening bracket passes through here first. After a key, the separator and line
// break are already written, so only the flag is cleared. In an array it adds the comma and the
// line break; at the top level it adds nothing.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.has_items) out_ += ',';
  level.has_items = true;
  if (style_ == Style::Pretty) newline_indent();
}

// Requires an open object, since `back()` on an empty stack is undefined. Exactly one value must
// follow, and it finds `after_key_` set and adds no comma of its own.
Writer& Writer::key(std::string_view name) {
  Level& level = stack_.back();
  if (level.has_items) out_ += ',';
  level.has_items = true;
  if (style_ == Style::Pretty) newline_indent();
  append_string(out_, name);
  out_ += style_ == Style::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back(Level{true, false});
  return *this;
}

Writer& Writer::end_object() {
  // Copied because the entry is popped next. Popping before `newline_indent` puts the closing
  // brace at the parent's indentation, and an empty object stays {} even in Pretty style.
  const Level level = stack_.back();
  stack_.pop_back();
  if (level.has_items && style_ == Style::Pretty) newline_indent();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back(Level{false, false});
  return *this;
}

Writer& Writer::end_array() {
  // The same order as in `end_object`: pop first, then indent for the bracket.
  const Level level = stack_.back();
  stack_.pop_back();
  if (level.has_items && style_ == Style::Pretty) newline_indent();
  out_ += ']';
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value_i64(std::int64_t n) {
  before_value();
  append_number(out_, n);
  return *this;
}

Writer& Writer::value_u64(std::uint64_t n) {
  before_value();
  append_number(out_, n);
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  append_number(out_, d);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::value(const Value& v) {
  // Does not call `before_value` itself, because `write_value` reaches it through the Writer's
  // methods; a second call would add an extra comma. Members keep their document order here.
  write_value(*this, v, MemberOrder::Document);
  return *this;
}

}  // namespace sl_platform::json
