// Player package documents: the fuzzed bytes are `player.json` of a package directory that holds
// nothing else. Such a package can never verify (every package lists at least one payload, and
// none is there), so every input must end in a refusal or an I/O error, never in a crash.
#include <filesystem>

#include "sl_client_gpu/player/package.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace package = sl_client_gpu::player::package;
  static const std::filesystem::path root = [] {
    const std::filesystem::path dir = fuzz::scratch_dir() / "package";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  fuzz::write_scratch("package/player.json", data, size);
  auto verified = package::verify_package(root.string());
  FUZZ_CHECK(!verified);
  return 0;
}
