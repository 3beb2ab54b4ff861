/*
 * Gives the crate's errors their text: a one-line form for display and a struct form with both
 * fields for diagnostics. Both take the code's word from name, and an admission error enters by
 * keeping its text as the detail under the Admission code.
 */
#include "sl_client_gpu/lib.hpp"

#include <ostream>

#include "sl_content/pack_manifest.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu {

std::string_view name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Admission: return "Admission";
    case ErrorCode::InvalidAsset: return "InvalidAsset";
    case ErrorCode::UnsupportedAsset: return "UnsupportedAsset";
    case ErrorCode::Capacity: return "Capacity";
    case ErrorCode::MissingAsset: return "MissingAsset";
    case ErrorCode::MissingCamera: return "MissingCamera";
    case ErrorCode::MissingGround: return "MissingGround";
    case ErrorCode::AdapterUnavailable: return "AdapterUnavailable";
    case ErrorCode::Device: return "Device";
    case ErrorCode::Surface: return "Surface";
    case ErrorCode::Capture: return "Capture";
    case ErrorCode::Diagnostics: return "Diagnostics";
  }
  // Reached only by a value that is none of the cases above, such as one cast from an integer. A
  // new code needs its own case, or it prints as Unknown.
  return "Unknown";
}

std::string Error::display() const {
  std::string out(name(code));
  out += ": ";
  out += detail;
  return out;
}

std::string Error::debug() const {
  return sl_platform::text::DebugStruct("Error")
      .raw("code", name(code))
      .field("detail", detail)
      .finish();
}

Error from_admission(const sl_content::AdmissionError& error) {
  return Error(ErrorCode::Admission, error.to_string());
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.display(); }

}  // namespace sl_client_gpu
