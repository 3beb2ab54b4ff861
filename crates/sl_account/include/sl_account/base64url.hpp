#pragma once
// base64url: the two encoders of the browser sign-in.
//
//   base64url_encode({0xfb, 0xff})        == "-_8"        (RFC 4648 section 5, no padding)
//   percent_encode("http://127.0.0.1:1/") == "http%3A%2F%2F127.0.0.1%3A1%2F"
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sl_account {

// The URL-safe base64 text of `bytes` without "=" padding: ceil(4n/3) characters.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// `text` with every UTF-8 byte outside A-Z a-z 0-9 - . _ ~ written as "%" and two upper-case
// hexadecimal digits (a space is %20).
std::string percent_encode(std::string_view text);

}  // namespace sl_account
