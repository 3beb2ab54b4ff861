#pragma once
// What the window application reads for its observation record: the adapter in the record's
// terms, one sample of the joined session, and the disclosed actors a frame draws.
#include <cstddef>

#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/joined/session.hpp"
#include "sl_client_gpu/native_window/observation.hpp"
#include "sl_platform/gpu.hpp"

namespace sl_client_gpu::native_window {

AdapterInfo observed_adapter(const sl_platform::gpu::AdapterInfo& info);
// The session's status and whether its transport reports itself fresh.
SessionReading session_reading(const joined::DevelopmentSession& session);
// Draws that carry a disclosed actor row.
std::size_t disclosed_actor_draws(const Frame& frame) noexcept;

}  // namespace sl_client_gpu::native_window
