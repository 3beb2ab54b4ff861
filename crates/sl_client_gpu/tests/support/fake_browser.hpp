#pragma once
// A browser for the sign-in's loopback callback, as an "xdg-open" to put first on PATH.
#include <filesystem>
#include <string_view>

namespace test_support {

// Writes an executable "xdg-open" into `dir` that plays the browser with bash's /dev/tcp: it
// writes the URL it was opened with to `dir`/"opened-url", reads the state and the port from the
// URL, sends "GET /callback?<callback_query>" (a "%s" in the query is the state) and exits; the
// listener finds the request waiting.
void write_fake_opener(const std::filesystem::path& dir, std::string_view callback_query);

}  // namespace test_support
