#include "sl_platform/process.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace sl_platform::process {

std::expected<void, net::IoError> open_url(const std::string& url, std::string_view opener) {
  const std::string program(opener);
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (started != 0) return std::unexpected(net::IoError::from_errno(started));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return std::unexpected(net::IoError::from_errno(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(net::IoError::fixed("The browser could not be opened."));
  return {};
}

}  // namespace sl_platform::process
