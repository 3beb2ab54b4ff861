// The strict reader: one iterative pass over the text, no recursion, positions for every value.
#include <charconv>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "sl_platform/json.hpp"
#include "sl_platform/text.hpp"

namespace sl_platform::json {
namespace {

// Nesting is bounded so that the recursive operations on a Value (destruction, comparison,
// writing) stay well within the stack.
constexpr std::uint32_t DEPTH_CAP = 1024;
// Objects with more members than this get a hash index for the duplicate check.
constexpr std::size_t INDEX_THRESHOLD = 16;

// One array or object under construction.
struct Frame {
  // Its position is set at the opening bracket, and the whole value is moved out when the closing
  // bracket is read.
  Value container;
  // Objects: the name read before the pending member value.
  std::string key;
  // Where the pending name starts, kept so that a duplicate can be reported at the name after its
  // value has been read.
  Position key_position;
  // Objects with many members: hash of name -> member index.
  std::unordered_multimap<std::size_t, std::size_t> index;
};

// Reads one document by moving `pos_` forward while `line_` and `column_` follow. `run` drives the
// work: the read functions each consume one token, and open containers wait on an explicit stack.
// An instance serves one text only, as nothing resets its position, and the text must outlive it
// because only a view is held.
class Parser {
 public:
  // A caller can lower the nesting limit but not raise it above the cap. A limit of 0 refuses
  // every array and object and leaves scalars readable.
  Parser(std::string_view text, const ParseOptions& options)
      : text_(text), duplicates_(options.duplicates),
        max_depth_(std::min(options.max_depth, DEPTH_CAP)) {}

  Result<Value> run();

 private:
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  // Needs `!at_end()` first. The cast matters because plain char may be signed, which would make
  // bytes from 0x80 up negative and break the range comparisons.
  unsigned char peek() const noexcept { return static_cast<unsigned char>(text_[pos_]); }
  Position here() const noexcept { return {line_, column_}; }

  // Advances over one ASCII byte that is not a line feed.
  void bump() noexcept {
    ++pos_;
    ++column_;
  }
  void skip_white_space() noexcept {
    while (!at_end()) {
      const unsigned char c = peek();
      // A line feed is handled apart from `bump` because it starts a new line. In a CR LF pair the
      // CR merely adds a column, which the LF then resets.
      if (c == '\n') {
        ++pos_;
        ++line_;
        column_ = 1;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        bump();
      } else {
        break;
      }
    }
  }

  std::unexpected<Error> fail(ErrorKind kind, std::string message) const {
    return fail_at(kind, std::move(message), here());
  }
  // For errors that belong to an earlier place, such as the start of a number or a backslash, when
  // the current position has already moved on.
  static std::unexpected<Error> fail_at(ErrorKind kind, std::string message, Position at) {
    return std::unexpected(Error{kind, std::move(message), at, {}});
  }
  // The error for an unexpected byte (or the end of the text) where `what` was expected.
  std::unexpected<Error> unexpected_here(std::string_view what) const;

  Status open_container(std::vector<Frame>& stack, bool object);
  Result<std::string> read_string();
  Status read_escape(std::string& out);
  Result<std::uint32_t> read_hex4();
  Result<Value> read_number();
  Result<Value> read_literal();
  Status add_member(Frame& frame, Value v);

  std::string_view text_;
  Duplicates duplicates_;
  std::uint32_t max_depth_;
  // Byte offset into `text_`, whereas `column_` counts code points: a two-byte character moves
  // this by 2 and the column by 1.
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

// Picks the most telling error: the end of the text, then bytes that are not UTF-8, and only then
// a syntax error that quotes the character found. The position does not move, so the error points
// at the unexpected character.
std::unexpected<Error> Parser::unexpected_here(std::string_view what) const {
  if (at_end()) {
    return fail(ErrorKind::UnexpectedEnd, "end of text while expecting " + std::string(what));
  }
  const unsigned char c = peek();
  if (c >= 0x80 && !text::decode_utf8(text_, pos_)) return fail(ErrorKind::InvalidUtf8, "invalid UTF-8");
  std::string found;
  if (auto cp = text::decode_utf8(text_, pos_)) {
    found = text::debug(cp->value);
  }
  return fail(ErrorKind::Syntax, "expected " + std::string(what) + ", found " + found);
}

Status Parser::open_container(std::vector<Frame>& stack, bool object) {
  // The stack holds the containers already open, so with a limit of 2 the text "[[" passes and a
  // third bracket fails. Checking before `bump` places the error at that bracket.
  if (stack.size() >= max_depth_) {
    return fail(ErrorKind::TooDeep,
                "nesting deeper than " + std::to_string(max_depth_) + " levels");
  }
  Frame frame;
  frame.container = object ? Value::object() : Value::array();
  frame.container.set_position(here());
  bump();
  stack.push_back(std::move(frame));
  return {};
}

// Takes exactly four digits of either case, most significant first: "00e9" gives 14 * 16 + 9 =
// 233. A bad digit is not consumed, so the error points at it.
Result<std::uint32_t> Parser::read_hex4() {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return fail(ErrorKind::UnexpectedEnd, "end of text inside a \\u escape");
    const unsigned char c = peek();
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10u;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10u;
    } else {
      return fail(ErrorKind::InvalidEscape, "invalid \\u escape: expected four hexadecimal digits");
    }
    n = n * 16 + d;
    bump();
  }
  return n;
}

// At the byte after the backslash.
Status Parser::read_escape(std::string& out) {
  // The caller has already consumed the backslash, which is one column wide, so going back by one
  // gives the start of the escape.
  const Position escape_start{line_, column_ - 1};
  if (at_end()) return fail(ErrorKind::UnexpectedEnd, "end of text inside an escape");
  const unsigned char c = peek();
  // Zero means that no one-character escape matched. That works as a marker because none of these
  // escapes produces a zero byte; only `u` gets past the switch with it.
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default:
      if (c >= 0x80 && !text::decode_utf8(text_, pos_)) {
        return fail(ErrorKind::InvalidUtf8, "invalid UTF-8");
      }
      return fail_at(ErrorKind::InvalidEscape, "invalid escape", escape_start);
  }
  bump();
  if (simple != 0) {
    out += simple;
    return {};
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  std::uint32_t cp = *first;
  // A low surrogate is valid only as the second half of a pair, so meeting one first is an error.
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return fail_at(ErrorKind::LoneSurrogate, "lone surrogate in \\u escape", escape_start);
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") {
      return fail_at(ErrorKind::LoneSurrogate, "lone surrogate in \\u escape", escape_start);
    }
    bump();
    bump();
    auto second = read_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return fail_at(ErrorKind::LoneSurrogate, "lone surrogate in \\u escape", escape_start);
    }
    // Each half carries ten bits. For D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 and
    // 0x10000 gives 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  text::append_utf8(out, static_cast<char32_t>(cp));
  return {};
}

// At the opening quote.
Result<std::string> Parser::read_string() {
  bump();
  std::string out;
  while (true) {
    // Copy a run of plain bytes at once.
    const std::size_t run_start = pos_;
    // Within a run only `pos_` moves, and the columns are collected here. They must be added to
    // `column_` before anything reports a position.
    std::uint32_t run_columns = 0;
    while (!at_end()) {
      const unsigned char c = peek();
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        ++run_columns;
        continue;
      }
      // Multi-byte characters are checked and then copied unchanged with the run, so the resulting
      // string holds only valid UTF-8.
      auto cp = text::decode_utf8(text_, pos_);
      if (!cp) {
        // Catches up with the run before failing, as otherwise the error would name the column
        // where the run began.
        column_ += run_columns;
        out.append(text_, run_start, pos_ - run_start);
        return fail(ErrorKind::InvalidUtf8, "invalid UTF-8 in string");
      }
      pos_ += cp->length;
      ++run_columns;
    }
    column_ += run_columns;
    out.append(text_, run_start, pos_ - run_start);
    if (at_end()) return fail(ErrorKind::UnexpectedEnd, "end of text inside a string");
    const unsigned char c = peek();
    if (c == '"') {
      bump();
      return out;
    }
    if (c == '\\') {
      bump();
      if (auto st = read_escape(out); !st) return std::unexpected(std::move(st.error()));
      continue;
    }
    return fail(ErrorKind::ControlCharacter,
                "control character " + text::debug(static_cast<char32_t>(c)) +
                    " must be escaped in a string");
  }
}

// Checks the JSON grammar by hand and leaves only the conversion to `from_chars`, which by itself
// would also accept forms such as "01" or "1.". A fraction or exponent makes the result a Float,
// so 1e2 is not an integer.
Result<Value> Parser::read_number() {
  const Position start = here();
  const std::size_t begin = pos_;
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  const bool negative = !at_end() && peek() == '-';
  if (negative) bump();
  if (!digit()) return unexpected_here("a digit");
  const std::size_t int_begin = pos_;
  if (peek() == '0') {
    bump();
    // A zero may only stand alone before the fraction or exponent: "0" and "0.5" pass, "01" does
    // not.
    if (digit()) return fail(ErrorKind::Syntax, "invalid number: leading zero");
  } else {
    while (digit()) bump();
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  std::size_t frac_begin = pos_;
  std::size_t frac_end = pos_;
  if (!at_end() && peek() == '.') {
    is_float = true;
    bump();
    if (!digit()) return unexpected_here("a digit after the decimal point");
    frac_begin = pos_;
    while (digit()) bump();
    frac_end = pos_;
  }
  bool exp_negative = false;
  std::int64_t exponent = 0;
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    is_float = true;
    bump();
    if (!at_end() && (peek() == '+' || peek() == '-')) {
      exp_negative = peek() == '-';
      bump();
    }
    if (!digit()) return unexpected_here("a digit in the exponent");
    while (digit()) {
      // Stops accumulating once the value reaches a billion, so an exponent of any length cannot
      // overflow. The rest of the digits are still consumed, and the value serves only the range
      // decision below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
      bump();
    }
  }
  const std::string_view token = text_.substr(begin, pos_ - begin);
  Value v;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto digits = text_.substr(int_begin, int_end - int_begin);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    // Integers above 18446744073709551615 are refused rather than turned into a rounded double.
    if (ec != std::errc{}) return fail_at(ErrorKind::NumberOutOfRange, "number out of range", start);
    if (!negative) {
      v = Value(magnitude);
    } else if (magnitude == 0) {
      // An integer has no negative zero, so "-0" becomes a Float to keep its sign.
      v = Value(-0.0);
    } else if (magnitude <= (std::uint64_t{1} << 63)) {
      // Negating in unsigned arithmetic also covers -9223372036854775808, whose magnitude 2^63
      // does not fit in a signed 64-bit integer.
      v = Value(static_cast<std::int64_t>(0 - magnitude));
    } else {
      return fail_at(ErrorKind::NumberOutOfRange, "number out of range", start);
    }
  } else {
    double d = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    (void)ptr;
    // `from_chars` reports too large and too small alike and leaves `d` unset. Too large is an
    // error, while too small becomes zero.
    if (ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow by the decimal exponent of the first
      // significant digit.
      std::int64_t magnitude_exp = 0;
      const auto int_digits = text_.substr(int_begin, int_end - int_begin);
      if (int_digits != "0") {
        // 1e400 has one integer digit, giving 1 + 400 = 401, which is overflow. 0.001e-400 has two
        // zeros after the point, giving -2 - 400 = -402, which is underflow.
        magnitude_exp = static_cast<std::int64_t>(int_digits.size());
      } else {
        const auto frac = text_.substr(frac_begin, frac_end - frac_begin);
        const std::size_t nz = frac.find_first_not_of('0');
        magnitude_exp = nz == std::string_view::npos ? -1'000'000'000
                                                     : -static_cast<std::int64_t>(nz);
      }
      magnitude_exp += exp_negative ? -exponent : exponent;
      if (magnitude_exp > 0) {
        return fail_at(ErrorKind::NumberOutOfRange, "number out of range", start);
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{}) {
      return fail_at(ErrorKind::Syntax, "invalid number", start);
    }
    v = Value(d);
  }
  v.set_position(start);
  return v;
}

// The first byte selects the word, and `default` may stand for null because `run` calls this only
// at t, f or n. What follows the word is not checked here: "truex" reads as true, and the caller
// then rejects the x.
Result<Value> Parser::read_literal() {
  const Position start = here();
  Value v;
  std::string_view word;
  switch (peek()) {
    case 't': word = "true"; v = Value(true); break;
    case 'f': word = "false"; v = Value(false); break;
    default: word = "null"; break;
  }
  for (char expected : word) {
    if (at_end() || peek() != static_cast<unsigned char>(expected)) {
      return unexpected_here("`" + std::string(word) + "`");
    }
    bump();
  }
  v.set_position(start);
  return v;
}

// Stores a finished value under `frame.key`, applying the duplicate rule first. Small objects are
// searched linearly; from INDEX_THRESHOLD members on, a hash index keeps the check from becoming
// quadratic.
Status Parser::add_member(Frame& frame, Value v) {
  Object& members = frame.container.as_object();
  if (duplicates_ != Duplicates::KeepAll) {
    Member* previous = nullptr;
    const std::hash<std::string_view> hasher;
    std::size_t h = 0;
    if (members.size() < INDEX_THRESHOLD) {
      for (Member& m : members) {
        if (m.key == frame.key) {
          previous = &m;
          break;
        }
      }
    } else {
      // Built once, when the object first reaches the threshold, from all members so far. Later
      // members are added one at a time below.
      if (frame.index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(hasher(members[i].key), i);
      }
      h = hasher(frame.key);
      auto [first, last] = frame.index.equal_range(h);
      for (auto it = first; it != last; ++it) {
        // Different names can share a hash, so the names themselves must be compared.
        if (members[it->second].key == frame.key) {
          previous = &members[it->second];
          break;
        }
      }
    }
    if (previous != nullptr) {
      if (duplicates_ == Duplicates::Refuse) {
        return fail_at(ErrorKind::DuplicateMember, "duplicate field `" + frame.key + "`",
                       frame.key_position);
      }
      // The later value wins but takes the place of the first: {"a":1,"b":2,"a":3} becomes a = 3,
      // b = 2. No member is added, so the index stays correct.
      previous->value = std::move(v);
      previous->key_position = frame.key_position;
      return {};
    }
    // Must run before `push_back`, while the size still equals the index the new member will get.
    // `h` is set whenever the index is in use, because the member count never shrinks.
    if (!frame.index.empty()) frame.index.emplace(h, members.size());
  }
  members.push_back(Member{std::move(frame.key), std::move(v), frame.key_position});
  // A moved-from string has unspecified content, so it is emptied explicitly.
  frame.key.clear();
  return {};
}

// The outer loop reads the start of a value; the inner loop places each completed value into its
// parent and reads what follows it. `have_value` tells them apart: it is false only after the
// opening brace of a non-empty object, when a member name comes next.
Result<Value> Parser::run() {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail(ErrorKind::ByteOrderMark, "a byte-order mark is not allowed");
  }
  std::vector<Frame> stack;
  Value done;  // the value just completed, to be placed into its parent
  skip_white_space();
  if (at_end()) return fail(ErrorKind::UnexpectedEnd, "end of text while expecting a value");

  while (true) {
    // State: a value is expected.
    skip_white_space();
    if (at_end()) return unexpected_here("a value");
    bool have_value = true;
    switch (peek()) {
      case '{': {
        if (auto st = open_container(stack, true); !st) return std::unexpected(st.error());
        skip_white_space();
        // Empty containers are completed at once. This is the only place where a closing bracket
        // may follow without a value, which is why a trailing comma, as in [1,] or {"a":1,}, is
        // refused.
        if (!at_end() && peek() == '}') {
          bump();
          done = std::move(stack.back().container);
          stack.pop_back();
          break;
        }
        have_value = false;
        break;
      }
      case '[': {
        if (auto st = open_container(stack, false); !st) return std::unexpected(st.error());
        skip_white_space();
        if (!at_end() && peek() == ']') {
          bump();
          done = std::move(stack.back().container);
          stack.pop_back();
          break;
        }
        // This continues the outer loop, since an element is a value; an object instead falls
        // through to the inner loop for its first name.
        continue;  // the first element
      }
      case '"': {
        const Position start = here();
        auto s = read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        done = Value(std::move(*s));
        done.set_position(start);
        break;
      }
      case 't':
      case 'f':
      case 'n': {
        auto lit = read_literal();
        if (!lit) return std::unexpected(std::move(lit.error()));
        done = std::move(*lit);
        break;
      }
      default: {
        const unsigned char c = peek();
        if (c != '-' && (c < '0' || c > '9')) return unexpected_here("a value");
        auto num = read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        done = std::move(*num);
        break;
      }
    }

    // Place completed values into their parents, closing containers as they end, until a new
    // value is expected (after a comma, or a new member name) or the top-level value is done.
    while (true) {
      if (have_value) {
        // With no open container the value is the whole document, and only white space may follow
        // it.
        if (stack.empty()) {
          skip_white_space();
          if (!at_end()) {
            if (peek() >= 0x80 && !text::decode_utf8(text_, pos_)) {
              return fail(ErrorKind::InvalidUtf8, "invalid UTF-8");
            }
            return fail(ErrorKind::TrailingText, "trailing characters after the value");
          }
          return done;
        }
        Frame& top = stack.back();
        if (top.container.is_array()) {
          top.container.as_array().push_back(std::move(done));
        } else if (auto st = add_member(top, std::move(done)); !st) {
          return std::unexpected(st.error());
        }
      }
      Frame& top = stack.back();
      const bool object = top.container.is_object();
      skip_white_space();
      if (have_value) {
        if (!at_end() && peek() == ',') {
          bump();
          if (!object) break;  // next element
          skip_white_space();
        } else if (!at_end() && peek() == (object ? '}' : ']')) {
          bump();
          // Popping the stack leaves `top` dangling, so the loop restarts at once. The closed
          // container is now the completed value for its own parent, which lets "]]}" unwind
          // without recursion.
          done = std::move(top.container);
          stack.pop_back();
          have_value = true;
          continue;
        } else {
          return unexpected_here(object ? "`,` or `}`" : "`,` or `]`");
        }
      }
      // A member name and its colon.
      if (at_end() || peek() != '"') return unexpected_here("a member name in double quotes");
      // Taken before `read_string` so that it points at the opening quote.
      top.key_position = here();
      auto key = read_string();
      if (!key) return std::unexpected(std::move(key.error()));
      top.key = std::move(*key);
      skip_white_space();
      if (at_end() || peek() != ':') return unexpected_here("`:`");
      bump();
      break;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  return Parser(text, options).run();
}

// Views the bytes as characters without copying; their encoding is checked during parsing.
Result<Value> parse(std::span<const std::uint8_t> bytes, const ParseOptions& options) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options);
}

}  // namespace sl_platform::json
