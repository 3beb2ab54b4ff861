#pragma once
// sl_platform/process: handing a URL to the desktop's default handler.
//
//   auto opened = open_url("https://example.org/authorize?...");   // waits for the opener only
//
// The URL travels as one argument of the opener program, never through a shell.
#include <expected>
#include <string>
#include <string_view>

#include "sl_platform/net.hpp"

namespace sl_platform::process {

// The program that hands a URL to the user's default browser here, found on PATH.
inline constexpr std::string_view URL_OPENER = "xdg-open";

// open_url
// Starts `opener` with `url` as its only argument, the program's standard streams inherited,
// and waits for it to exit (not for the browser it starts). Errors: the start's error, of the
// kind the same errno has for a file (no opener on PATH is NotFound, one that may not be run
// PermissionDenied); an opener that exits unsuccessfully or is killed is Other "The browser
// could not be opened.".
std::expected<void, net::IoError> open_url(const std::string& url, std::string_view opener = URL_OPENER);

}  // namespace sl_platform::process
