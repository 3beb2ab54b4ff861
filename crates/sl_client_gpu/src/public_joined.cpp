#include "sl_client_gpu/public_joined.hpp"

#include "sl_platform/text.hpp"

namespace sl_client_gpu::public_joined {

namespace {

std::unexpected<Error> refuse(std::string_view detail) { return std::unexpected(refusal(detail)); }

}  // namespace

Result<CredentialSource> credential_source(const Options& o) {
  const bool file = o.operator_credential_file.has_value();
  const bool endpoint = o.authorize_endpoint.has_value();
  const bool client = o.client_id.has_value();
  if (file && !o.operator_credential_file->empty() && !endpoint && !client)
    return OperatorSource{*o.operator_credential_file};
  if (!file && endpoint && client) {
    if (sl_platform::text::trim(*o.authorize_endpoint).empty() || sl_platform::text::trim(*o.client_id).empty())
      return refuse("complete browser authorization configuration required");
    if (!o.shared_households) return refuse("browser player join requires explicit --shared-households");
    if (o.local_lifecycle_root || o.local_lifecycle_deadline_ticks || o.local_lifecycle_generation)
      return refuse("browser player join cannot use local lifecycle options");
    return BrowserSource{*o.authorize_endpoint, *o.client_id, o.manual_browser};
  }
  if (!file && !endpoint && !client) return refuse("one explicit credential source required");
  if (file && (endpoint || client)) return refuse("operator and browser credential sources are exclusive");
  return refuse("complete credential source required");
}

Result<joined::KeyboardBindings> keyboard(const Options& o) {
  auto bindings = joined::KeyboardBindings::parse(o.move_keys, o.turn_keys);
  if (!bindings) return refuse(bindings.error());
  return *bindings;
}

Result<std::optional<sl_transport::DiscoveryHost>> discovery(const Options& o) {
  if (o.discovery_host && o.local_lifecycle_root) return refuse("edge discovery cannot use local lifecycle options");
  if (!o.discovery_host) return std::optional<sl_transport::DiscoveryHost>{};
  auto host = sl_transport::DiscoveryHost::parse(*o.discovery_host);
  if (!host) return refuse("active-edge discovery configuration refused");
  return std::optional<sl_transport::DiscoveryHost>(std::move(*host));
}

Result<void> check_kit(const Options& o, const sources::Prepared& prepared, const sl_transport::ServerKit& kit) {
  auto host = discovery(o);
  if (!host) return std::unexpected(std::move(host.error()));
  return *host ? prepared.check_discoverable_kit(kit) : prepared.check_kit(kit);
}

Result<sources::Prepared> prepare(const Options& o, const Cli& cli) {
  if (auto st = credential_source(o); !st) return std::unexpected(std::move(st.error()));
  if (auto st = keyboard(o); !st) return std::unexpected(std::move(st.error()));
  if (auto st = discovery(o); !st) return std::unexpected(std::move(st.error()));
  if (cli.profile != Profile::Standard || cli.asset != DEFAULT_ASSET)
    return refuse("public-joined requires Standard and its fixed visual selection");
  if (!cli.pack_root) return refuse("explicit visual --pack-root required");
  if (!cli.sha256) return refuse("explicit visual --sha256 required");
  return sources::Prepared::load_selected(o.standard_root, o.geometry_inputs, o.rules_root, *cli.pack_root,
                                          cli.manifest, *cli.sha256, o.shared_households);
}

Result<void> verify_sources(const Options& o, const Cli& cli) {
  auto prepared = prepare(o, cli);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto kit = sl_transport::ServerKit::load(o.kit);
  if (!kit) return refuse("packaged realm description refused");
  return check_kit(o, *prepared, *kit);
}

}  // namespace sl_client_gpu::public_joined
