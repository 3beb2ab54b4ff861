#pragma once
// lib: the presentation library's one error type and its admission limits.
//
//   Error e(ErrorCode::Capacity, "scenery capacity");
//   e.display()  == "Capacity: scenery capacity"
//   e.debug()    == "Error { code: Capacity, detail: \"scenery capacity\" }"
//   Limits{}.texture_dimension == 2048
//
// Every fallible operation of sl_client_gpu returns Result<T>: a value or an Error whose detail is
// a short fixed phrase naming the rule that refused.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace sl_content {
struct AdmissionError;
}

namespace sl_client_gpu {

// ErrorCode
//   The closed classification of every refusal, numbered 0 to 11 in declaration order.
enum class ErrorCode : std::uint8_t {
  Admission,
  InvalidAsset,
  UnsupportedAsset,
  Capacity,
  MissingAsset,
  MissingCamera,
  MissingGround,
  AdapterUnavailable,
  Device,
  Surface,
  Capture,
  Diagnostics,
};

// The code's name exactly as declared ("AdapterUnavailable").
std::string_view name(ErrorCode code) noexcept;

// Error
//   A code and an owned detail text. Moved, not copied; it carries no cause.
struct Error {
  ErrorCode code;
  std::string detail;

  Error(ErrorCode c, std::string_view d) : code(c), detail(d) {}
  Error(ErrorCode c, std::string&& d) noexcept : code(c), detail(std::move(d)) {}
  Error(ErrorCode c, const char* d) : code(c), detail(d) {}

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // "Code: detail".
  std::string display() const;
  // Error { code: Code, detail: "detail" } with the detail quoted and escaped.
  std::string debug() const;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.code == b.code && a.detail == b.detail;
  }
};

// Writes the display form.
std::ostream& operator<<(std::ostream& out, const Error& error);

// from_admission
//   A pack admission refusal as code Admission whose detail is the admission error's whole
//   display text ("ManifestHash: manifest does not match caller pin").
Error from_admission(const sl_content::AdmissionError& error);

template <class T>
using Result = std::expected<T, Error>;

// Limits
//   The engineering admission limits; a default-constructed value holds the defaults. A value past
//   a limit is refused, never truncated.
struct Limits {
  std::size_t source_bytes = 33'554'432;
  std::size_t decoded_bytes = 134'217'728;
  std::size_t gpu_bytes = 134'217'728;
  std::size_t assets = 256;
  std::size_t vertices_per_asset = 200'000;
  std::size_t indices_per_asset = 600'000;
  std::size_t primitives_per_asset = 128;
  std::uint32_t texture_dimension = 2048;
  std::size_t instances = 8192;

  static constexpr Limits defaults() noexcept { return Limits{}; }

  friend bool operator==(const Limits&, const Limits&) = default;
};

}  // namespace sl_client_gpu
