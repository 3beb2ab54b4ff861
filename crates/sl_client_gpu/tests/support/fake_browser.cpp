/*
 * Writes a bash script that stands in for the browser and answers the sign-in by requesting the
 * callback on the port found in the URL.
 */
#include "support/fake_browser.hpp"

#include <fstream>

namespace test_support {

void write_fake_opener(const std::filesystem::path& dir, std::string_view callback_query) {
  const std::filesystem::path script = dir / "xdg-open";
  std::ofstream(script) << R"(#!/bin/bash
url="$1"
printf '%s\n' "$url" > ")" << (dir / "opened-url").string() << R"("
state="${url#*&state=}"; state="${state%%&*}"
port="${url#*redirect_uri=http%3A%2F%2F127.0.0.1%3A}"; port="${port%%%2F*}"
exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
printf 'GET /callback?)" << callback_query << R"( HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$state" "$port" >&3
exit 0
)";
  // A newly created file has no execute permission, and without it the script could not be started
  // by name.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

}  // namespace test_support
