#pragma once
// public_joined: the checks of the `public-joined` command that run before any network or window
// work: the credential source, the keyboard letters, the discovery host, the kit against the
// admitted public content, and `verify_sources`, which `play` also runs.
//
//   auto source = public_joined::credential_source(options);   // Operator or Browser
//   auto ok = public_joined::verify_sources(options, cli);     // content, kit, checks
//   auto ran = public_joined::run(options, cli);               // the public window, to its end
//
// `run` orders the start: everything that can be refused locally (options, lifecycle channel,
// content, kit), the edge discovery, the visuals, report options and GUI drive, the browser
// sign-in, and last the window, which connects only once its device and uploads are ready. No
// credential is read or offered before the content is admitted and the kit checked; the operator
// token file is read only when the window connects.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sl_client_gpu/cli.hpp"
#include "sl_client_gpu/diagnostics/public.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/host/keyboard.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_client_gpu/native_window/drive.hpp"
#include "sl_client_gpu/public_joined/sources.hpp"
#include "sl_transport/credential.hpp"
#include "sl_transport/discovery.hpp"
#include "sl_transport/kit.hpp"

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
// The option checks, then the content admission, which takes the files in `verified` from there.
Result<sources::Prepared> prepare(const Options& options, const Cli& cli,
                                  std::shared_ptr<const sl_content::VerifiedFiles> verified = nullptr);
// prepare, the kit loaded and checked; everything dropped again.
Result<void> verify_sources(const Options& options, const Cli& cli,
                            std::shared_ptr<const sl_content::VerifiedFiles> verified = nullptr);

// The operator token file read now, as the operator's credential. Any failure is Admission
// "operator credential file refused (contents withheld)": neither the contents nor the reader's
// reason are shown.
Result<sl_transport::Credential> operator_credential(const std::string& path);

// The cold-start clock of the requested public diagnostics file, taken now.
std::pair<std::string, diagnostics::public_::ColdStart> public_joined_cold_start(const std::string& path);

// The GUI drive in `root`, kept away from the kit, the report directory, the operator token file
// and the four content roots.
Result<native_window::drive::Drive> public_joined_drive(const Options& options, const Cli& cli, const std::string& root);

// What the connect of the window start owns: the browser's credential or the operator token
// file's path, the discovered kit, the lifecycle finish, the frame, the kit and the keyboard.
struct ConnectState {
  std::optional<sl_transport::Credential> credential;
  std::optional<std::string> operator_file;
  std::optional<sl_transport::ServerKit> discovered;
  std::optional<joined::Instant> finish;
  std::shared_ptr<const sl_content::PublicGreenFrame> frame;
  sl_transport::ServerKit kit;
  joined::KeyboardBindings keyboard;
};

// public_joined_connect
//   The window start's one connect: the credential (the token file read now when there is no
//   browser result), the connect by discovered kit, lifecycle finish or the kit's own loopback
//   endpoint, the keyboard letters set. A connect failure is Admission "public transport admission
//   refused: {kind: detail}". The credential is dropped when it returns.
Result<joined::DiagnosticHost> public_joined_connect(ConnectState state);

// run
//   The public session from its options to the window's end. Errors are given as the front door
//   prints them after "Error: ": the debug form of an Error, the quoted plain text "public server
//   kit refused: {why}", or the resolver's and the browser sign-in's own forms.
std::expected<void, std::string> run(const Options& options, const Cli& cli);

}  // namespace sl_client_gpu::public_joined
