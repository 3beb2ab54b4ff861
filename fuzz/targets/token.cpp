// Operator token files: 32 token bytes, or a refusal that never carries the file's text.
#include <algorithm>
#include <cctype>
#include <string>

#include "sl_transport/credential.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto token = sl_transport::parse_token_file(input);
  if (token) return 0;
  // No refusal repeats a run of twelve hexadecimal digits of the file (longer than any number a
  // refusal may show, shorter than a token).
  const std::string shown = token.error().display();
  FUZZ_CHECK(token.error().text.empty());
  for (std::size_t i = 0; i + 12 <= input.size(); ++i) {
    const std::string_view piece = input.substr(i, 12);
    bool hex = true;
    for (char c : piece) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex) FUZZ_CHECK(shown.find(piece) == std::string::npos);
  }
  return 0;
}
