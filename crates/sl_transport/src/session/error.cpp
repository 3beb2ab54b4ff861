// The transport's error vocabulary: display and debug forms, the failure classes.
#include <ostream>
#include <string>

#include "sl_transport/session.hpp"

namespace sl_transport {

// Each case returns a string literal, so the view stays valid for the life of the program. A value
// that matches no case falls through to the last return and reads as "Credential".
std::string_view refusal_reason_name(RefusalReason reason) noexcept {
  switch (reason) {
    case RefusalReason::Credential: return "Credential";
    case RefusalReason::Version: return "Version";
    case RefusalReason::Catalog: return "Catalog";
    case RefusalReason::Unauthenticated: return "Unauthenticated";
    case RefusalReason::Oversized: return "Oversized";
    case RefusalReason::Capacity: return "Capacity";
  }
  return "Credential";
}

// ---------------------------------------------------------------------------------------------
// ControlError
// ---------------------------------------------------------------------------------------------

std::string ControlError::display() const {
  using std::to_string;
  switch (kind) {
    case Kind::InvalidWorldIdentity: return "invalid world identity";
    case Kind::InvalidSerial: return "serial must be nonzero";
    case Kind::InvalidNonce: return "nonce must be nonzero";
    case Kind::InvalidOutcome: return "invalid original outcome";
    case Kind::InvalidSequenceFloor: return "admission sequence floor must be nonzero";
    case Kind::Truncated:
      return "truncated control message: need " + to_string(first) + " bytes, got " + to_string(second);
    case Kind::Trailing:
      return "trailing bytes: shape declares " + to_string(first) + ", got " + to_string(second);
    case Kind::UnknownVersion:
      return "control schema version " + to_string(first) + ", this build speaks " + to_string(second);
    case Kind::UnknownDiscriminant:
      return "control discriminator " + to_string(first) + " is unallocated; " + to_string(second) +
             " is the highest";
    case Kind::TooLarge:
      // The length that broke the limit first, then the limit.
      return "control message is " + to_string(second) + " bytes, the ceiling is " + to_string(first);
  }
  // A kind that matches no case gives an empty string, here and in debug(), rather than a failure.
  return {};
}

std::string ControlError::debug() const {
  using std::to_string;
  // Prints first under label a and second under label b, always in that order. With first 8 and
  // second 3, the Truncated case gives "Truncated { need: 8, got: 3 }".
  auto two = [&](const char* name, const char* a, const char* b) {
    return std::string(name) + " { " + a + ": " + to_string(first) + ", " + b + ": " + to_string(second) + " }";
  };
  switch (kind) {
    case Kind::InvalidWorldIdentity: return "InvalidWorldIdentity";
    case Kind::InvalidSerial: return "InvalidSerial";
    case Kind::InvalidNonce: return "InvalidNonce";
    case Kind::InvalidOutcome: return "InvalidOutcome";
    case Kind::InvalidSequenceFloor: return "InvalidSequenceFloor";
    case Kind::Truncated: return two("Truncated", "need", "got");
    case Kind::Trailing: return two("Trailing", "declared", "got");
    case Kind::UnknownVersion: return two("UnknownVersion", "found", "supported");
    case Kind::UnknownDiscriminant: return two("UnknownDiscriminant", "found", "allocated");
    // The labels follow the order of the fields, limit before length, while display() names the
    // length first. Swapping them here would put each label on the wrong number.
    case Kind::TooLarge: return two("TooLarge", "max", "got");
  }
  return {};
}

// Streams use the debug form, so a log or a failed test shows the kind's name and its raw numbers
// instead of the sentence.
std::ostream& operator<<(std::ostream& out, const ControlError& error) { return out << error.debug(); }

// ---------------------------------------------------------------------------------------------
// ReducedError
// ---------------------------------------------------------------------------------------------

ReducedError ReducedError::of(Kind kind) noexcept {
  ReducedError e;
  e.kind_ = kind;
  return e;
}

// Keeps the whole platform error: display() takes its text, debug() its kind and system code, and
// equality compares all of it through its own operator.
ReducedError ReducedError::io(const sl_platform::net::IoError& error) noexcept {
  ReducedError e;
  e.kind_ = Kind::Io;
  e.io_ = error;
  return e;
}

// The phrase ends the sentence "timed out waiting for ", so it has to name the thing awaited.
ReducedError ReducedError::timeout(std::string_view stage_phrase) noexcept {
  ReducedError e;
  e.kind_ = Kind::Timeout;
  e.phrase_ = stage_phrase;
  return e;
}

ReducedError ReducedError::unknown_version(std::uint16_t got, std::uint16_t expected) noexcept {
  ReducedError e;
  e.kind_ = Kind::UnknownVersion;
  // Two 16-bit versions share the one 64-bit number: got in bits 16 to 31, expected in bits 0 to
  // 15. Got 3 and expected 2 give 3 * 65536 + 2 = 196610. The widening comes before the shift
  // because a uint16_t would be promoted to int, where a large version shifted by 16 no longer
  // fits.
  e.number_ = (std::uint64_t{got} << 16) | expected;
  return e;
}

// Shares phrase_ with timeout(); kind_ decides which sentence the phrase is put into.
ReducedError ReducedError::malformed(std::string_view what) noexcept {
  ReducedError e;
  e.kind_ = Kind::Malformed;
  e.phrase_ = what;
  return e;
}

ReducedError ReducedError::replay(std::uint64_t counter) noexcept {
  ReducedError e;
  e.kind_ = Kind::Replay;
  // Here number_ is a plain 64-bit counter, not the packed pair of unknown_version(), so it must
  // be read only after kind_ has been checked.
  e.number_ = counter;
  return e;
}

// Nests the control error whole, so its own kind and numbers survive into both text forms and into
// the comparison.
ReducedError ReducedError::control(const ControlError& error) noexcept {
  ReducedError e;
  e.kind_ = Kind::Control;
  e.control_ = error;
  return e;
}

ReducedError ReducedError::refused(RefusalReason code) noexcept {
  ReducedError e;
  e.kind_ = Kind::Refused;
  e.reason_ = code;
  return e;
}

namespace {

// Supplies the leading name for debug(). Its switch has no default, so a compiler that warns about
// unhandled enumerators can point out a new kind that lacks a name.
std::string_view kind_name(ReducedErrorKind kind) noexcept {
  switch (kind) {
    case ReducedErrorKind::WorldMismatch: return "WorldMismatch";
    case ReducedErrorKind::CounterExhausted: return "CounterExhausted";
    case ReducedErrorKind::Capacity: return "Capacity";
    case ReducedErrorKind::ControlExpired: return "ControlExpired";
    case ReducedErrorKind::ClockRegression: return "ClockRegression";
    case ReducedErrorKind::ClockExhausted: return "ClockExhausted";
    case ReducedErrorKind::LivenessUnknown: return "LivenessUnknown";
    case ReducedErrorKind::Stopped: return "Stopped";
    case ReducedErrorKind::Io: return "Io";
    case ReducedErrorKind::Timeout: return "Timeout";
    case ReducedErrorKind::UnknownVersion: return "UnknownVersion";
    case ReducedErrorKind::Malformed: return "Malformed";
    case ReducedErrorKind::ServerIdentityRejected: return "ServerIdentityRejected";
    case ReducedErrorKind::Aead: return "Aead";
    case ReducedErrorKind::Replay: return "Replay";
    case ReducedErrorKind::Control: return "Control";
    case ReducedErrorKind::Refused: return "Refused";
  }
  return "Stopped";
}

}  // namespace

// Reads only the payload that the factory for this kind filled in; the other fields carry no
// meaning for it.
std::string ReducedError::display() const {
  using std::to_string;
  switch (kind_) {
    case Kind::WorldMismatch: return "world identity mismatch";
    case Kind::CounterExhausted: return "transport counter exhausted";
    case Kind::Capacity: return "transport capacity exhausted";
    case Kind::ControlExpired: return "control retry lifetime expired";
    case Kind::ClockRegression: return "monotonic clock moved backwards";
    case Kind::ClockExhausted: return "monotonic clock exhausted";
    case Kind::LivenessUnknown: return "liveness not verified";
    case Kind::Stopped: return "transport stopped";
    case Kind::Io: return "io: " + io_.text();
    case Kind::Timeout: return "timed out waiting for " + std::string(phrase_);
    case Kind::UnknownVersion:
      return "peer speaks transport framing version " + to_string(got()) + ", this build speaks " +
             to_string(expected());
    case Kind::Malformed: return "malformed packet: " + std::string(phrase_);
    case Kind::ServerIdentityRejected: return "the server's identity key is not the pinned one";
    case Kind::Aead: return "the record did not authenticate";
    case Kind::Replay: return "record counter " + to_string(number_) + " replayed";
    case Kind::Control: return "control: " + control_.display();
    case Kind::Refused: return "the endpoint refused: " + std::string(refusal_reason_name(reason_));
  }
  return {};
}

std::string ReducedError::debug() const {
  using std::to_string;
  // Every debug form starts with this name. Named payload fields follow in braces, a nested
  // control error in parentheses, as in "Control(UnknownVersion { found: 5, supported: 6 })".
  const std::string name(kind_name(kind_));
  switch (kind_) {
    case Kind::Io:
      return name + " { kind: " + std::string(sl_platform::net::io_kind_name(io_.kind)) +
             ", code: " + to_string(io_.os_code) + " }";
    case Kind::Timeout: return name + " { stage: \"" + std::string(phrase_) + "\" }";
    case Kind::UnknownVersion:
      return name + " { got: " + to_string(got()) + ", expected: " + to_string(expected()) + " }";
    case Kind::Malformed: return name + " { what: \"" + std::string(phrase_) + "\" }";
    case Kind::Replay: return name + " { counter: " + to_string(number_) + " }";
    case Kind::Control: return name + "(" + control_.debug() + ")";
    case Kind::Refused: return name + " { code: " + std::string(refusal_reason_name(reason_)) + " }";
    // Kinds without a payload print their bare name. A new kind that carries data also lands here
    // until it gets a case, and its data would then be missing from the output.
    default: return name;
  }
}

// Two errors are equal when their kinds match and the payload belonging to that kind matches.
// Unrelated fields are left out of the comparison.
bool operator==(const ReducedError& a, const ReducedError& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ReducedErrorKind::Io: return a.io_ == b.io_;
    case ReducedErrorKind::Timeout:
    case ReducedErrorKind::Malformed: return a.phrase_ == b.phrase_;
    case ReducedErrorKind::UnknownVersion:
    // One comparison covers both uses of number_: for UnknownVersion the packed value is equal
    // only if both versions are, and for Replay it is the counter itself.
    case ReducedErrorKind::Replay: return a.number_ == b.number_;
    case ReducedErrorKind::Control: return a.control_ == b.control_;
    case ReducedErrorKind::Refused: return a.reason_ == b.reason_;
    // Nothing is left to compare for a kind without a payload. A new kind with data needs a case
    // above, or two errors with different data would count as equal.
    default: return true;
  }
}

std::ostream& operator<<(std::ostream& out, const ReducedError& error) { return out << error.debug(); }

// Reduces an error to the coarse class that a stopped client reports in its liveness. The payload
// plays no part, so every I/O error gives Io whatever its system code.
FailureClass failure_class(const ReducedError& error) noexcept {
  switch (error.kind()) {
    case ReducedErrorKind::ClockRegression: return FailureClass::Clock;
    case ReducedErrorKind::ControlExpired:
    case ReducedErrorKind::Timeout: return FailureClass::Expired;
    case ReducedErrorKind::Capacity: return FailureClass::Capacity;
    case ReducedErrorKind::CounterExhausted:
    // A clock that has run out is grouped with a used-up counter, apart from a clock that went
    // backwards, which has the class Clock.
    case ReducedErrorKind::ClockExhausted: return FailureClass::Exhausted;
    case ReducedErrorKind::Io: return FailureClass::Io;
    // Protocol takes all remaining kinds: malformed, replayed or unauthenticated input and
    // refusals, but also Stopped and LivenessUnknown. A kind added later is classed here too
    // unless it gets its own case.
    default: return FailureClass::Protocol;
  }
}

// An unmatched value reads as "Protocol", the same class failure_class() falls back to.
std::string_view failure_class_name(FailureClass cls) noexcept {
  switch (cls) {
    case FailureClass::Protocol: return "Protocol";
    case FailureClass::Clock: return "Clock";
    case FailureClass::Expired: return "Expired";
    case FailureClass::Capacity: return "Capacity";
    case FailureClass::Exhausted: return "Exhausted";
    case FailureClass::Io: return "Io";
  }
  return "Protocol";
}

}  // namespace sl_transport
