/*
 * Opens hosts on a public world, insisting that the kit's gameplay identity equals the one the
 * caller admitted. The entry points share one connect routine that gives the session a fixed
 * lifetime. They differ in whether the endpoint must be loopback and whether the caller sets an
 * earlier finish. The functions at the end turn a credential into a connector and forward to them.
 */
#include "sl_client_gpu/joined/host/public_realm.hpp"

namespace sl_client_gpu::joined {

Result<DiagnosticHost> connect_public_realm(const sl_transport::ServerKit& kit, const Connector& connector,
                                            const GameplayIdentity& admitted_gameplay, SessionEnvironment environment) {
  // Compared before anything is opened, so a mismatched world costs no connection.
  if (kit.world.gameplay() != admitted_gameplay)
    return std::unexpected(SessionError::invalid_kit("public realm requires the admitted gameplay world"));
  auto bindings = diagnostic_bindings();
  if (!bindings) return std::unexpected(SessionError::invalid_kit("diagnostic bindings"));
  // Copied because environment is moved into the session below.
  const auto clock = environment.now;
  auto session = DevelopmentSession::connect_with(kit, connector, std::move(*bindings), std::chrono::seconds(1),
                                                  std::move(environment));
  if (!session) return std::unexpected(session.error());
  session->set_camera_rig(joined_start_rig(session->core().rig()));
  // Read after connecting, so the lifetime starts once the session exists.
  const Instant now = clock();
  // Written as a subtraction so the check cannot overflow; it makes the addition in the return
  // statement valid.
  if (now.time_since_epoch() > Instant::max().time_since_epoch() - PUBLIC_SESSION_LIFETIME)
    return std::unexpected(SessionError::invalid_kit("public-realm-client20 clock overflow"));
  // Built without create, whose loopback and 1..600 second limits do not apply on this path.
  return DiagnosticHost::unchecked(std::move(*session), now, now + PUBLIC_SESSION_LIFETIME);
}

namespace public_realm {

Result<DiagnosticHost> client20(const sl_transport::ServerKit& kit, const Connector& connector,
                                const GameplayIdentity& admitted_gameplay, SessionEnvironment environment) {
  if (!is_loopback(kit.endpoint))
    return std::unexpected(SessionError::invalid_kit("public-realm-client20 requires the actual local public world"));
  return connect_public_realm(kit, connector, admitted_gameplay, std::move(environment));
}

// Places no limit on the endpoint; the gameplay identity check in connect_public_realm still
// applies.
Result<DiagnosticHost> discovered(const sl_transport::ServerKit& kit, const Connector& connector,
                                  const GameplayIdentity& admitted_gameplay, SessionEnvironment environment) {
  return connect_public_realm(kit, connector, admitted_gameplay, std::move(environment));
}

// Adds a caller-chosen finish to the loopback variant. The finish is an absolute time, so slow
// startup shortens the session: with a finish 10 s ahead and 4 s spent connecting, about 6 s
// remain.
Result<DiagnosticHost> until(const sl_transport::ServerKit& kit, const Connector& connector,
                             const GameplayIdentity& admitted_gameplay, Instant finish, SessionEnvironment environment) {
  const auto clock = environment.now;
  const Instant now = clock();
  // The first comparison ensures the difference is positive before it is measured against the
  // lifetime. A finish exactly one lifetime ahead is accepted.
  if (finish <= now || finish - now > PUBLIC_SESSION_LIFETIME)
    return std::unexpected(SessionError::invalid_kit("local public finish bound"));
  auto host = client20(kit, connector, admitted_gameplay, std::move(environment));
  if (!host) return host;
  // Connecting takes time, so the finish can pass between the two clock readings.
  if (clock() >= finish) return std::unexpected(SessionError::invalid_kit("local public startup expired"));
  // Taking the minimum means the caller can shorten the lifetime but not extend it.
  host->set_finish(std::min(host->finish(), finish));
  // Keys already held during startup must be released before they act.
  host->quarantine_all();
  return host;
}

}  // namespace public_realm

// Loopback only; the lifetime is the fixed one, with no caller-chosen finish.
Result<DiagnosticHost> connect_public_realm_client20(const sl_transport::ServerKit& kit,
                                                     const sl_transport::Credential& credential,
                                                     const GameplayIdentity& admitted_gameplay,
                                                     SessionEnvironment environment) {
  return public_realm::client20(kit, credential_connector(credential), admitted_gameplay, std::move(environment));
}

Result<DiagnosticHost> connect_discovered_public_realm_client20(const sl_transport::ServerKit& discovered,
                                                                const sl_transport::Credential& credential,
                                                                const GameplayIdentity& admitted_gameplay,
                                                                SessionEnvironment environment) {
  return public_realm::discovered(discovered, credential_connector(credential), admitted_gameplay,
                                  std::move(environment));
}

Result<DiagnosticHost> connect_public_realm_until(const sl_transport::ServerKit& kit,
                                                  const sl_transport::Credential& credential,
                                                  const GameplayIdentity& admitted_gameplay, Instant finish,
                                                  SessionEnvironment environment) {
  return public_realm::until(kit, credential_connector(credential), admitted_gameplay, finish, std::move(environment));
}

}  // namespace sl_client_gpu::joined
