#pragma once
// public_joined: the checks of the `public-joined` command that run before any network or window
// work: the credential source, the keyboard letters, the discovery host, the kit against the
// admitted public content, and `verify_sources`, which `play` also runs.
//
//   auto source = public_joined::credential_source(options);   // Operator or Browser
//   auto ok = public_joined::verify_sources(options, cli);     // content, kit, checks
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/joined/host/keyboard.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "sl_transport/discovery.hpp"

namespace sl_client_gpu::public_joined {

// The chosen credential source; borrows from the options.
struct OperatorSource {
  std::string_view path;
};
struct BrowserSource {
  std::string_view endpoint;
  std::string_view client_id;
  bool manual = false;
};
using CredentialSource = std::variant<OperatorSource, BrowserSource>;

Result<CredentialSource> credential_source(const Options& options);
Result<joined::KeyboardBindings> keyboard(const Options& options);
Result<std::optional<sl_transport::DiscoveryHost>> discovery(const Options& options);
Result<void> check_kit(const Options& options, const sources::Prepared& prepared, const sl_transport::ServerKit& kit);
// The option checks, then the content admission.
Result<sources::Prepared> prepare(const Options& options, const Cli& cli);
// prepare, the kit loaded and checked; everything dropped again.
Result<void> verify_sources(const Options& options, const Cli& cli);

}  // namespace sl_client_gpu::public_joined
