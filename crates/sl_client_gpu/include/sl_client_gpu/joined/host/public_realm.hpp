#pragma once
// joined/host/public_realm: the diagnostic host's starts for the public town session.
//
// Each start connects a development session to the realm serving the admitted public gameplay
// world and wraps it in a DiagnosticHost that expires 20 minutes after the connection (or
// earlier at a launcher's finish instant). The kit's world gameplay identity must be the admitted
// public Green frame's, checked before anything is offered to the server.
//
//   auto host = connect_public_realm_client20(kit, credential, frame.gameplay_identity());
#include <array>
#include <chrono>
#include <cstdint>

#include "sl_client_gpu/joined/host.hpp"

namespace sl_client_gpu::joined {

inline constexpr std::chrono::minutes PUBLIC_SESSION_LIFETIME{20};

using GameplayIdentity = std::array<std::uint8_t, 32>;

// The kit's own endpoint, which must be loopback.
Result<DiagnosticHost> connect_public_realm_client20(const sl_transport::ServerKit& kit,
                                                     const sl_transport::Credential& credential,
                                                     const GameplayIdentity& admitted_gameplay,
                                                     SessionEnvironment environment = SessionEnvironment::standard());
// The kit as active-edge discovery aimed it (no loopback requirement).
Result<DiagnosticHost> connect_discovered_public_realm_client20(
    const sl_transport::ServerKit& discovered, const sl_transport::Credential& credential,
    const GameplayIdentity& admitted_gameplay, SessionEnvironment environment = SessionEnvironment::standard());
// The kit's own endpoint under a launcher finish instant (after now, at most 20 minutes ahead);
// every key held while it starts must be released before it acts.
Result<DiagnosticHost> connect_public_realm_until(const sl_transport::ServerKit& kit,
                                                  const sl_transport::Credential& credential,
                                                  const GameplayIdentity& admitted_gameplay, Instant finish,
                                                  SessionEnvironment environment = SessionEnvironment::standard());

// The common body over any connector (tests script the transport through it).
Result<DiagnosticHost> connect_public_realm(const sl_transport::ServerKit& kit, const Connector& connector,
                                            const GameplayIdentity& admitted_gameplay, SessionEnvironment environment);

// The three starts over any connector.
namespace public_realm {
Result<DiagnosticHost> client20(const sl_transport::ServerKit& kit, const Connector& connector,
                                const GameplayIdentity& admitted_gameplay, SessionEnvironment environment);
Result<DiagnosticHost> discovered(const sl_transport::ServerKit& kit, const Connector& connector,
                                  const GameplayIdentity& admitted_gameplay, SessionEnvironment environment);
Result<DiagnosticHost> until(const sl_transport::ServerKit& kit, const Connector& connector,
                             const GameplayIdentity& admitted_gameplay, Instant finish, SessionEnvironment environment);
}  // namespace public_realm

}  // namespace sl_client_gpu::joined
