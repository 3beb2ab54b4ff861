#pragma once
// joined/host: the diagnostic host, the finite host over one development session that the
// native window services between events.
//
// It owns the key controls, services the session at a bounded cadence (1 ms to 10 ms apart)
// until a fixed finish instant, keeps the camera rig on the disclosed active unit, prepares
// frames of the disclosed rows on a flat synthetic plane (every actor the missing-content
// marker) and reports a one-line status for the window title.
//
//   auto host = DiagnosticHost::connect(kit, credential, std::chrono::seconds(60));
//   while (!host->expired(Clock::now())) { host->service(Clock::now()); ... }
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/joined/host/controls.hpp"
#include "sl_client_gpu/joined/host/keyboard.hpp"
#include "sl_client_gpu/joined/session.hpp"

namespace sl_client_gpu::joined {

inline constexpr std::chrono::milliseconds POLL_PERIOD{10};
inline constexpr std::chrono::milliseconds MIN_SERVICE{1};

// The shipped keyboard document with the joined overrides (Cycle on "key:tab", CycleBack on
// "key:shift+tab"). Error: InvalidKit "diagnostic bindings".
Result<sl_intent::BindingSet> diagnostic_bindings();

// Whether an address is loopback: IPv4 127.0.0.0/8 or IPv6 ::1. An IPv4-mapped IPv6 address
// (::ffff:127.x.y.z) is not loopback here: the endpoint must be written as what it is.
bool is_loopback(const sl_platform::net::SocketAddress& address) noexcept;

class DiagnosticHost {
 public:
  // Validates the kit (loopback, 1 to 600 s) before any credential is offered, connects with a
  // 1 s timeout, sets the rig to 12,000 mm at -25,000 millidegrees and starts the host.
  static Result<DiagnosticHost> connect(const sl_transport::ServerKit& kit, const sl_transport::Credential& credential,
                                        std::chrono::nanoseconds duration,
                                        SessionEnvironment environment = SessionEnvironment::standard());
  // As connect, through any connector.
  static Result<DiagnosticHost> connect_with(const sl_transport::ServerKit& kit, const Connector& connector,
                                             std::chrono::nanoseconds duration,
                                             SessionEnvironment environment = SessionEnvironment::standard());
  // A host over an already connected session.
  static Result<DiagnosticHost> create(DevelopmentSession session, std::chrono::nanoseconds duration, Instant now);
  // A host over an already connected session, without the local diagnostic's checks (the
  // public realm starts): held input disabled, default controls.
  static DiagnosticHost unchecked(DevelopmentSession session, Instant now, Instant finish);

  DiagnosticHost(DiagnosticHost&&) noexcept = default;
  DiagnosticHost& operator=(DiagnosticHost&&) noexcept = default;

  const sl_client_core::ClientCore& core() const noexcept { return session_.core(); }
  const DevelopmentSession& session() const noexcept { return session_; }
  DevelopmentSession& session_mut() noexcept { return session_; }
  void set_camera_rig(const sl_client_core::CameraRig& rig) noexcept { session_.set_camera_rig(rig); }
  bool expired(Instant now) const noexcept { return now >= finish_; }
  Instant finish() const noexcept { return finish_; }
  void set_finish(Instant finish) noexcept { finish_ = finish; }
  Instant next_service() const noexcept { return next_service_; }
  std::optional<InputError> input_refusal() const noexcept { return last_input_refusal_; }
  std::optional<sl_client_core::ClientError> core_refusal() const noexcept { return last_core_refusal_; }
  const Controls& controls() const noexcept { return controls_; }
  void quarantine_all() noexcept { controls_.quarantine_all(); }

  void set_gates(Gates gates) noexcept { controls_.set_gates(gates, session_); }
  void cancel_input() noexcept { controls_.cancel(session_); }
  void set_keyboard_bindings(const KeyboardBindings& bindings) noexcept;
  const KeyboardBindings& keyboard_bindings() const noexcept { return keyboard_; }
  std::optional<Key> keyboard_letter(std::uint8_t letter) const noexcept { return keyboard_.resolve(letter); }
  void key(Key key, KeySignal signal, bool consumed) noexcept;
  void set_input_source(InputSource source) noexcept { controls_.set_source(source, session_); }
  bool developer_ready() const noexcept;
  void developer_key(Key key, KeySignal signal) noexcept;

  // One bounded service at `now`: a pump when one is due, else nothing.
  Result<std::optional<PumpReport>> service(Instant now);
  Instant next_deadline() const noexcept;
  // A frame of the disclosed rows on a flat plane, or none before the active unit and camera
  // position are disclosed.
  sl_client_gpu::Result<std::optional<Frame>> prepare_frame(std::uint32_t width, std::uint32_t height) const;
  // "Tessary | LOCAL DIAGNOSTIC: synthetic plane/markers | Live | transport fresh | ..."
  std::string status_text(Instant now) const;

  // Records the presented camera (a point at the disclosed attachment) into the core's ring.
  void record_public_camera();
  void follow_disclosed_active();

 private:
  DiagnosticHost(DevelopmentSession session, Instant now, Instant finish);

  DevelopmentSession session_;
  Controls controls_;
  KeyboardBindings keyboard_;
  Instant finish_;
  Instant next_service_;
  Instant last_now_;
  std::optional<InputError> last_input_refusal_;
  std::optional<sl_client_core::ClientError> last_core_refusal_;
};

// The rig of a fresh joined host: the core's rig at 12,000 mm and -25,000 millidegrees.
sl_client_core::CameraRig joined_start_rig(const sl_client_core::CameraRig& rig) noexcept;

}  // namespace sl_client_gpu::joined
