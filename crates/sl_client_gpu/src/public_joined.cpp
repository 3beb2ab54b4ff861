/*
 * Turns parsed options into a running public session, with every refusal that needs no credential
 * placed before the credential is obtained. The run function is the full ordered path, while
 * verify_sources covers the content and kit part alone; both go through prepare and check_kit.
 * What the later connect needs is gathered in one ConnectState, moved into a callback that the
 * window calls. Helpers report Error values, and run flattens them to strings at its boundary.
 */
#include "sl_client_gpu/public_joined.hpp"

#include <utility>
#include <vector>

#include "sl_client_gpu/joined/host/public_realm.hpp"
#include "sl_client_gpu/joined/public.hpp"
#include "sl_client_gpu/native_window/lifecycle.hpp"
#include "sl_client_gpu/native_window/public_joined.hpp"
#include "sl_client_gpu/player.hpp"
#include "sl_client_gpu/reporting/ui/overlay.hpp"
#include "sl_platform/text.hpp"
#include "sl_transport/credential.hpp"

namespace sl_client_gpu::public_joined {

namespace {

std::unexpected<Error> refuse(std::string_view detail) { return std::unexpected(refusal(detail)); }

}  // namespace

// Classifies by which of the three options are present. Two shapes are accepted: a file with a
// non-empty path and no browser option, or endpoint and client id together without a file.
// Everything else falls to the refusals at the end: no option at all, then a mix of both kinds,
// then an incomplete one. An endpoint without a client id, for example, ends at "complete
// credential source required".
Result<CredentialSource> credential_source(const Options& o) {
  const bool file = o.operator_credential_file.has_value();
  const bool endpoint = o.authorize_endpoint.has_value();
  const bool client = o.client_id.has_value();
  // An empty file path fails this test but still counts as present, so it ends at the last refusal
  // and not at the one for no source.
  if (file && !o.operator_credential_file->empty() && !endpoint && !client)
    return OperatorSource{*o.operator_credential_file};
  if (!file && endpoint && client) {
    // Trimming serves the test alone: blank values are refused, but the strings are passed on with
    // their surrounding spaces.
    if (sl_platform::text::trim(*o.authorize_endpoint).empty() || sl_platform::text::trim(*o.client_id).empty())
      return refuse("complete browser authorization configuration required");
    if (!o.shared_households) return refuse("browser player join requires explicit --shared-households");
    // One of the three is enough to refuse. A lifecycle channel therefore implies the operator
    // file as source.
    if (o.local_lifecycle_root || o.local_lifecycle_deadline_ticks || o.local_lifecycle_generation)
      return refuse("browser player join cannot use local lifecycle options");
    return BrowserSource{*o.authorize_endpoint, *o.client_id, o.manual_browser};
  }
  if (!file && !endpoint && !client) return refuse("one explicit credential source required");
  if (file && (endpoint || client)) return refuse("operator and browser credential sources are exclusive");
  return refuse("complete credential source required");
}

// Called twice on a normal start: prepare wants only the refusal, and run later wants the parsed
// bindings.
Result<joined::KeyboardBindings> keyboard(const Options& o) {
  auto bindings = joined::KeyboardBindings::parse(o.move_keys, o.turn_keys);
  if (!bindings) return refuse(bindings.error());
  return *bindings;
}

// The result has three states: an error, an empty optional when no discovery was asked for, and a
// parsed host. Callers must test both layers before using the host.
Result<std::optional<sl_transport::DiscoveryHost>> discovery(const Options& o) {
  // Only the root is looked at here. In run a partial set of the three options has been refused
  // earlier, so there the root stands for all of them.
  if (o.discovery_host && o.local_lifecycle_root) return refuse("edge discovery cannot use local lifecycle options");
  if (!o.discovery_host) return std::optional<sl_transport::DiscoveryHost>{};
  auto host = sl_transport::DiscoveryHost::parse(*o.discovery_host);
  if (!host) return refuse("active-edge discovery configuration refused");
  return std::optional<sl_transport::DiscoveryHost>(std::move(*host));
}

// Without discovery the kit must name a loopback endpoint. With discovery that single demand is
// dropped, while port, gameplay and catalog are compared either way.
Result<void> check_kit(const Options& o, const sources::Prepared& prepared, const sl_transport::ServerKit& kit) {
  auto host = discovery(o);
  if (!host) return std::unexpected(std::move(host.error()));
  return *host ? prepared.check_discoverable_kit(kit) : prepared.check_kit(kit);
}

// Runs the option checks first and the content load last, so a bad option is refused before a
// content file is opened.
Result<sources::Prepared> prepare(const Options& o, const Cli& cli,
                                  std::shared_ptr<const sl_content::VerifiedFiles> verified) {
  // These three calls are made for their refusals; the parsed values are thrown away and computed
  // again where they are used.
  if (auto st = credential_source(o); !st) return std::unexpected(std::move(st.error()));
  if (auto st = keyboard(o); !st) return std::unexpected(std::move(st.error()));
  if (auto st = discovery(o); !st) return std::unexpected(std::move(st.error()));
  if (cli.profile != Profile::Standard || cli.asset != DEFAULT_ASSET)
    return refuse("public-joined requires Standard and its fixed visual selection");
  // The load below dereferences both optionals, so these two checks must stay ahead of it.
  if (!cli.pack_root) return refuse("explicit visual --pack-root required");
  if (!cli.sha256) return refuse("explicit visual --sha256 required");
  return sources::Prepared::load_selected(o.standard_root, o.geometry_inputs, o.rules_root, *cli.pack_root,
                                          cli.manifest, *cli.sha256, o.shared_households, sources::product_pins(),
                                          std::move(verified));
}

// Takes the same content and kit steps as run, but reads no credential and opens no window. The
// admitted content is dropped on return and only the verdict survives.
Result<void> verify_sources(const Options& o, const Cli& cli,
                            std::shared_ptr<const sl_content::VerifiedFiles> verified) {
  auto prepared = prepare(o, cli, std::move(verified));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto kit = sl_transport::ServerKit::load(o.kit);
  if (!kit) return refuse("packaged realm description refused");
  return check_kit(o, *prepared, *kit);
}

// The reader's own error is replaced by a fixed text, so nothing derived from the file can reach a
// message.
Result<sl_transport::Credential> operator_credential(const std::string& path) {
  auto token = sl_transport::read_token_file_bounded(path);
  if (!token) return refuse("operator credential file refused (contents withheld)");
  return sl_transport::Credential{sl_transport::Credential::OperatorProvisioned{std::move(*token)}};
}

// The clock object is begun inside this call, so the place of the call decides what the cold start
// covers. In run it comes before prepare, which puts the content load inside the span.
std::pair<std::string, diagnostics::public_::ColdStart> public_joined_cold_start(const std::string& path) {
  return {path, diagnostics::public_::ColdStart::begin()};
}

namespace {

// The four content roots no lifecycle channel or drive directory may nest with.
std::vector<std::string> guarded_roots(const Options& o, const std::string& pack_root) {
  return {o.standard_root, o.geometry_inputs, o.rules_root, pack_root};
}

std::unexpected<std::string> debug_of(const Error& error) { return std::unexpected(error.debug()); }

}  // namespace

// Takes the state by value, so the credential it carries ends with this call. A credential
// obtained earlier is used as it is; otherwise the operator file is read now, at connect time.
Result<joined::DiagnosticHost> public_joined_connect(ConnectState state) {
  std::optional<sl_transport::Credential> offered = std::move(state.credential);
  // Moving from an optional leaves it engaged with a moved-from value; the reset makes it empty.
  state.credential.reset();
  if (!offered) {
    auto read = operator_credential(state.operator_file.value_or(std::string()));
    if (!read) return std::unexpected(std::move(read.error()));
    offered.emplace(std::move(*read));
  }
  const auto gameplay = state.frame->gameplay_identity();
  // A discovered kit wins over a finish instant. With a state built by run the two never meet:
  // discovery refuses a lifecycle root, and the finish instant comes only from the lifecycle
  // channel.
  joined::Result<joined::DiagnosticHost> host =
      state.discovered ? joined::connect_discovered_public_realm_client20(*state.discovered, *offered, gameplay)
      : state.finish   ? joined::connect_public_realm_until(state.kit, *offered, gameplay, *state.finish)
                       : joined::connect_public_realm_client20(state.kit, *offered, gameplay);
  // Ends the credential before the outcome is looked at, so it is gone on the failure path as
  // well.
  offered.reset();
  if (!host) return refuse("public transport admission refused: " + host.error().display());
  // The bindings are set before the host is handed out, so no caller receives it without them.
  host->set_keyboard_bindings(state.keyboard);
  return std::move(*host);
}

// Collects what the drive directory must keep clear of: the kit, the report directory and
// credential file when given, and the four content roots.
Result<native_window::drive::Drive> public_joined_drive(const Options& o, const Cli& cli, const std::string& root) {
  std::vector<std::string> protected_files{o.kit};
  if (o.report_dir) protected_files.push_back(*o.report_dir);
  if (o.operator_credential_file) protected_files.push_back(*o.operator_credential_file);
  // The fallback to an empty string is not reached from run, since prepare has already demanded a
  // pack root by then.
  const std::vector<std::string> roots = guarded_roots(o, cli.pack_root.value_or(std::string()));
  return native_window::drive::prepare_gui_drive(root, protected_files, roots);
}

// The step order is part of the contract. Each step can return early, so a later one runs only
// when all before it have passed; sign-in and the window come last because they are visible to the
// user.
std::expected<void, std::string> run(const Options& o, const Cli& cli) {
  // 1. The credential source.
  auto source = credential_source(o);
  if (!source) return debug_of(source.error());
  // 2. The lifecycle channel: all three options or none.
  std::optional<native_window::lifecycle::LocalLifecycle> local;
  // Counts presence from 0 to 3: 3 builds the channel, 0 leaves it empty, 1 or 2 is refused. With
  // a browser source the count is 0 here, because the first step has refused anything else.
  const int lifecycle_options = int(o.local_lifecycle_root.has_value()) +
                                int(o.local_lifecycle_deadline_ticks.has_value()) +
                                int(o.local_lifecycle_generation.has_value());
  if (lifecycle_options == 3) {
    // prepare makes this check too, but only later, and the guarded roots below need the value
    // now.
    if (!cli.pack_root) return debug_of(refusal("explicit visual root required"));
    auto prepared = native_window::lifecycle::LocalLifecycle::prepare(
        *o.local_lifecycle_root, *o.local_lifecycle_generation, *o.local_lifecycle_deadline_ticks,
        guarded_roots(o, *cli.pack_root));
    if (!prepared) return debug_of(prepared.error());
    local.emplace(std::move(*prepared));
  } else if (lifecycle_options != 0) {
    return debug_of(refusal("all local lifecycle options required"));
  }
  // 3. The cold start, before any content is admitted.
  std::optional<native_window::public_joined::DiagnosticsRequest> diagnostics;
  if (o.public_diagnostics) {
    auto [path, cold] = public_joined_cold_start(*o.public_diagnostics);
    diagnostics.emplace(native_window::public_joined::DiagnosticsRequest{std::move(path), cold});
  }
  // 4-6. The content, the kit and the kit against the content, before any credential.
  auto prepared = prepare(o, cli);
  if (!prepared) return debug_of(prepared.error());
  auto kit = sl_transport::ServerKit::load(o.kit);
  if (!kit) return std::unexpected(sl_platform::text::quoted("public server kit refused: " + kit.error().display()));
  if (auto checked = check_kit(o, *prepared, *kit); !checked) return debug_of(checked.error());
  // 7. The edge, before any sign-in.
  std::optional<sl_transport::ServerKit> discovered;
  if (auto host = discovery(o); !host) {
    return debug_of(host.error());
  } else if (*host) {
    // Resolving starts from a kit that has already matched the content. The result is kept beside
    // the original kit, and the connect prefers it.
    auto aimed = (*host)->resolve(*kit);
    if (!aimed) return std::unexpected(player::CredentialError{aimed.error()}.debug());
    discovered.emplace(std::move(*aimed));
  }
  // 8-9. The frame for the connect, and the public visuals.
  std::shared_ptr<const sl_content::PublicGreenFrame> frame = prepared->frame;
  // Consumes the visual pack, so prepared->visual must not be used after this. The frame was
  // copied first because the connect needs its own share of it.
  auto visual = joined::PreparedPublicJoined::prepare(prepared->frame, std::move(prepared->visual), prepared->scene,
                                                      prepared->catalog);
  if (!visual) return debug_of(visual.error());
  // 10-12.
  std::optional<joined::Instant> finish;
  // Without a lifecycle channel the instant stays empty, and the connect picks a call that takes
  // none.
  if (local) finish = local->finish();
  auto keys = keyboard(o);
  if (!keys) return debug_of(keys.error());
  native_window::ReportOptions reports;
  if (o.report_dir) {
    auto root = reporting::ui::checked_report_root(o.report_dir);
    if (!root) return debug_of(root.error());
    reports.root = std::filesystem::path(*root);
  }
  reports.open = o.report_open;
  reports.bindings = reporting::ui::report_bindings(o.report_key, o.report_button);
  // 13-14. The GUI drive, which needs an explicit report directory.
  std::optional<native_window::drive::Drive> drive;
  if (o.gui_drive_dir) {
    // The report directory is one of the paths the drive is kept away from, so it must be named
    // before a drive can be made.
    if (!o.report_dir) return debug_of(refusal("GUI drive requires an explicit local report directory"));
    auto made = public_joined_drive(o, cli, *o.gui_drive_dir);
    if (!made) return debug_of(made.error());
    drive.emplace(std::move(*made));
  }
  // 15-16. The credential: the browser's now, before any window; the token file's path only.
  ConnectState connection{std::nullopt, std::nullopt, std::move(discovered), finish, std::move(frame),
                          std::move(*kit), *keys};
  // The two sources differ in timing. A browser sign-in happens here, so its failure returns with
  // no window opened; for an operator only the path is stored, and a bad file shows up when the
  // connect runs.
  if (const auto* browser = std::get_if<BrowserSource>(&*source)) {
    auto signed_in = player::credential(browser->endpoint, browser->client_id, browser->manual);
    if (!signed_in) return std::unexpected(signed_in.error().debug());
    connection.credential.emplace(std::move(*signed_in));
  } else {
    connection.operator_file = std::string(std::get<OperatorSource>(*source).path);
  }
  // 17. The window.
  native_window::public_joined::Connect connect = [state = std::move(connection)]() mutable {
    // Moves the captured state out, which is why the lambda is mutable and why it can do its work
    // only once.
    return public_joined_connect(std::move(state));
  };
  // Ownership of the visuals, the connect, the lifecycle channel and the drive passes to the
  // window here; none of them may be used afterwards.
  auto ran = native_window::run_prepared_public(std::move(*visual), std::move(connect), std::move(reports),
                                                std::move(diagnostics), std::move(local), std::move(drive),
                                                o.validation_frames.value_or(0));
  if (!ran) return debug_of(ran.error());
  return {};
}

}  // namespace sl_client_gpu::public_joined
