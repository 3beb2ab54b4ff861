#pragma once
// sl_platform/process: the program's own standard streams, and handing a URL to the desktop's
// default handler.
//
//   open_standard_streams();                             // first thing in main
//   if (auto p = print("line\n"); !p) ...;               // a lost line is an error
//   auto opened = open_url("https://example.org/authorize?...");   // waits for the opener only
//
// The URL travels as one argument of the opener program, never through a shell.
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sl_platform/net.hpp"

namespace sl_platform::process {

// open_standard_streams
// Opens /dev/null (read and write) on each of descriptors 0, 1 and 2 that is closed, so no file
// or socket the program opens later takes a standard stream's place. Open descriptors are left
// as they are. Errors: the system's, when a closed one cannot be filled.
std::expected<void, net::IoError> open_standard_streams() noexcept;

// write_all
// Writes what `stream` holds in its buffer, then all of `text` straight to the stream's
// descriptor (interrupted writes go on; a non-blocking descriptor that is full is waited on until
// it takes more, as a blocking one would be). Errors: the system's error of the flush or write
// that failed, EBADF for a stream without a descriptor. A closed pipe is EPIPE only when SIGPIPE is
// ignored; at its default action the signal ends the process.
std::expected<void, net::IoError> write_all(std::FILE* stream, std::string_view text) noexcept;

// print
// write_all to standard output. The first failure is also kept for output_failure, so a line
// whose writer goes on (or has nothing to stop) still turns the program's success into a failure.
std::expected<void, net::IoError> print(std::string_view text) noexcept;

// output_failure
// The first failed print, if any; otherwise flushes standard output (what was written through
// stdio alone) and gives that flush's failure, if any.
std::optional<net::IoError> output_failure() noexcept;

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
