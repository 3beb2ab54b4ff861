// The command line: the fuzzed bytes are the arguments after the program's name, separated by NUL
// bytes. Every argument list parses or is refused with the parser's words; nothing throws or
// aborts, and what parses keeps the rules the parser promises.
#include <string>
#include <variant>
#include <vector>

#include "sl_client_gpu/cli.hpp"
#include "support.hpp"

namespace gpu = sl_client_gpu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  std::vector<std::string> args{"tessary_gpu"};
  for (std::size_t at = 0; at <= input.size() && args.size() <= 64;) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    args.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  const auto cli = gpu::parse_cli(args);
  if (!cli) {
    FUZZ_CHECK(!cli.error().text.empty());
    // No argument holds a NUL byte, so neither does a message quoting them.
    FUZZ_CHECK(!cli.error().text.contains('\0'));
    for (const char c : gpu::terminal_safe(cli.error().text))
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return 0;
  }
  if (const auto* scene = std::get_if<gpu::scene_preview::Options>(&cli->command); scene && scene->target_mm)
    FUZZ_CHECK(!scene->target_mm->empty() && scene->target_mm->size() % 3 == 0);
  if (const auto* joined = std::get_if<gpu::public_joined::Options>(&cli->command)) {
    FUZZ_CHECK(joined->operator_credential_file ? !joined->operator_credential_file->empty()
                                                : joined->authorize_endpoint && joined->client_id);
    FUZZ_CHECK(!joined->standard_root.empty() && !joined->kit.empty());
  }
  if (cli->sha256) FUZZ_CHECK(cli->pack_root.has_value());
  // A path is never empty, whether given apart or as "--out="; and no value holds a NUL byte.
  if (cli->pack_root) FUZZ_CHECK(!cli->pack_root->empty());
  if (const auto* smoke = std::get_if<gpu::SmokeOptions>(&cli->command)) FUZZ_CHECK(!smoke->out.empty());
  FUZZ_CHECK(!cli->asset.contains('\0') && !cli->manifest.contains('\0'));
  return 0;
}
