// player_package --release DIR --out DIR --executable PATH --endpoint HOST:PORT --server-key HEX
//                --authorize-endpoint URL --client-id ID [--discovery-host NAME] [--release-name NAME]
//   Writes a player package made from the content release into a new directory. The program is
//   copied in without its debug information (objcopy --strip-debug).
#include <cstdio>
#include <string>
#include <string_view>

#include "player_package/package.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: player_package --release DIR --out DIR --executable PATH --endpoint HOST:PORT "
               "--server-key HEX --authorize-endpoint URL --client-id ID [--discovery-host NAME] "
               "[--release-name NAME]\n"
               "The program at --executable is copied in without its debug information "
               "(objcopy --strip-debug, from binutils).\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  player_package::PackageOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (name == "--release") options.release_dir = value;
    else if (name == "--out") options.output = value;
    else if (name == "--executable") options.executable = value;
    else if (name == "--endpoint") options.endpoint = value;
    else if (name == "--server-key") options.server_key = value;
    else if (name == "--authorize-endpoint") options.authorize_endpoint = value;
    else if (name == "--client-id") options.client_id = value;
    else if (name == "--discovery-host") options.discovery_host = value;
    else if (name == "--release-name") options.release = value;
    else return usage();
  }
  if (options.release_dir.empty() || options.output.empty() || options.executable.empty() ||
      options.endpoint.empty() || options.server_key.empty() || options.authorize_endpoint.empty() ||
      options.client_id.empty())
    return usage();
  auto made = player_package::write_package(options);
  if (!made) {
    std::fprintf(stderr, "player package: %s\n", made.error().c_str());
    return 1;
  }
  return 0;
}
