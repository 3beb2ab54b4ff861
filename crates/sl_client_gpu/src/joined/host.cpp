/*
 * Runs a joined session against a caller-supplied clock. A factory checks its inputs, opens the
 * session with fixed bindings and a fixed starting camera, and wraps it with a finish time. The
 * caller then feeds keys in and calls service, which pumps the session when due and works out when
 * it next wants to run. Keys pass through controls_ into the session's held input, and refusals
 * are kept for status_text instead of being returned. Times given to service must not go
 * backwards, because that stops the session.
 */
#include "sl_client_gpu/joined/host.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace sl_client_gpu::joined {

namespace core = sl_client_core;
using std::chrono::nanoseconds;

// Starts from the shipped keyboard defaults and replaces the two cycle actions, so Tab goes
// forward and Shift+Tab back in World scope. A document that fails to parse is reported as an
// invalid kit.
Result<sl_intent::BindingSet> diagnostic_bindings() {
  auto doc = sl_intent::BindingDoc::parse(sl_intent::shipped_keyboard_json());
  if (!doc) return std::unexpected(SessionError::invalid_kit("diagnostic bindings"));
  const std::array<sl_intent::Binding, 2> overrides = {
      sl_intent::Binding{sl_intent::Action::Cycle, "key:tab", sl_intent::Scope::World},
      sl_intent::Binding{sl_intent::Action::CycleBack, "key:shift+tab", sl_intent::Scope::World}};
  return sl_intent::BindingSet::from_defaults(*doc).with_override(overrides);
}

// IPv4 needs only a first octet of 127, whatever the other three hold. Otherwise the first fifteen
// octets must be zero and the last one 1.
bool is_loopback(const sl_platform::net::SocketAddress& address) noexcept {
  const auto octets = address.octets();
  if (address.is_v4()) return octets[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (octets[i] != 0) return false;
  return octets[15] == 1;
}

// Overrides only distance (12 m) and pitch (25 degrees, negative sign); the attachment and the
// remaining rig settings carry over from the argument.
core::CameraRig joined_start_rig(const core::CameraRig& rig) noexcept {
  core::CameraRig out = rig;
  out.distance_mm = 12'000;
  out.pitch_millideg = -25'000;
  return out;
}

namespace {

// Both ends of the range are accepted: exactly 1 s and exactly 600 s pass. The connect functions
// call this before opening anything, and create repeats it because it can be handed a session
// opened elsewhere.
std::optional<SessionError> validate(const sl_transport::ServerKit& kit, nanoseconds duration) {
  if (!is_loopback(kit.endpoint)) return SessionError::invalid_kit("joined diagnostic requires a loopback endpoint");
  if (duration < std::chrono::seconds(1) || duration > std::chrono::seconds(600))
    return SessionError::invalid_kit("joined diagnostic duration must be 1..600 seconds");
  return std::nullopt;
}

}  // namespace

// Setting next_service_ to now makes the first service call due at once. Input starts disabled and
// stays so until a reconcile finds it allowed.
DiagnosticHost::DiagnosticHost(DevelopmentSession session, Instant now, Instant finish)
    : session_(std::move(session)), finish_(finish), next_service_(now), last_now_(now) {
  session_.set_input_enabled(false);
}

// Skips the endpoint, duration and clock checks that create performs, so the caller must supply a
// finish that did not overflow.
DiagnosticHost DiagnosticHost::unchecked(DevelopmentSession session, Instant now, Instant finish) {
  return DiagnosticHost(std::move(session), now, finish);
}

Result<DiagnosticHost> DiagnosticHost::create(DevelopmentSession session, nanoseconds duration, Instant now) {
  if (auto e = validate(session.kit(), duration)) return std::unexpected(std::move(*e));
  // A start time before the session's epoch or its last pump would make time run backwards for the
  // session.
  if (now < session.epoch() || (session.last_pump() && now < *session.last_pump()))
    return std::unexpected(SessionError::invalid_kit("diagnostic clock predates session"));
  // Subtracting from the maximum keeps the test itself from overflowing; it has to precede the
  // addition below.
  if (now.time_since_epoch() > Instant::max().time_since_epoch() - duration)
    return std::unexpected(SessionError::invalid_kit("duration overflow"));
  const Instant finish = now + std::chrono::duration_cast<Instant::duration>(duration);
  return DiagnosticHost(std::move(session), now, finish);
}

Result<DiagnosticHost> DiagnosticHost::connect(const sl_transport::ServerKit& kit,
                                               const sl_transport::Credential& credential, nanoseconds duration,
                                               SessionEnvironment environment) {
  if (auto e = validate(kit, duration)) return std::unexpected(std::move(*e));
  auto bindings = diagnostic_bindings();
  if (!bindings) return std::unexpected(bindings.error());
  // Copied before environment is moved into the session. It is called only after the connection
  // succeeds, so connecting does not use up the duration.
  auto now = environment.now;
  auto session = DevelopmentSession::connect(kit, credential, std::move(*bindings), std::chrono::seconds(1),
                                             std::move(environment));
  if (!session) return std::unexpected(session.error());
  session->set_camera_rig(joined_start_rig(session->core().rig()));
  return create(std::move(*session), duration, now());
}

// Same sequence as connect, but the caller supplies the connector instead of a credential.
Result<DiagnosticHost> DiagnosticHost::connect_with(const sl_transport::ServerKit& kit, const Connector& connector,
                                                    nanoseconds duration, SessionEnvironment environment) {
  if (auto e = validate(kit, duration)) return std::unexpected(std::move(*e));
  auto bindings = diagnostic_bindings();
  if (!bindings) return std::unexpected(bindings.error());
  auto now = environment.now;
  auto session = DevelopmentSession::connect_with(kit, connector, std::move(*bindings), std::chrono::seconds(1),
                                                  std::move(environment));
  if (!session) return std::unexpected(session.error());
  session->set_camera_rig(joined_start_rig(session->core().rig()));
  return create(std::move(*session), duration, now());
}

void DiagnosticHost::set_keyboard_bindings(const KeyboardBindings& bindings) noexcept {
  // An equal map leaves held keys undisturbed. A real change cancels input first, so movement
  // begun under the old letters does not run on under the new ones.
  if (bindings == keyboard_) return;
  cancel_input();
  keyboard_ = bindings;
}

void DiagnosticHost::key(Key key, KeySignal signal, bool consumed) noexcept {
  if (controls_.source() != InputSource::Window) return;
  // A refusal is stored, not returned, and a later accepted key does not clear it.
  if (auto r = controls_.key(key, signal, consumed, session_); !r) last_input_refusal_ = r.error();
}

bool DiagnosticHost::developer_ready() const noexcept {
  return controls_.source() == InputSource::Developer && controls_.allowed(session_);
}

// Counterpart of key for the Developer source. Each entry point ignores events while the other
// source is selected, so the two cannot mix in one key state.
void DiagnosticHost::developer_key(Key key, KeySignal signal) noexcept {
  if (controls_.source() != InputSource::Developer) return;
  if (auto r = controls_.key(key, signal, false, session_); !r) last_input_refusal_ = r.error();
}

Result<std::optional<PumpReport>> DiagnosticHost::service(Instant now) {
  if (now < last_now_) return std::unexpected(session_.stop(StopReason::Transport, "diagnostic clock moved backwards"));
  last_now_ = now;
  // Expiry and a stopped session both return success with an empty report; the caller tells them
  // apart from an early call through the status and finish time.
  if (expired(now) || session_.status().is_stopped()) {
    cancel_input();
    return std::optional<PumpReport>{};
  }
  if (now < next_service_) return std::optional<PumpReport>{};
  // Reconciling before the pump keeps input that is no longer allowed from being sampled. It is
  // repeated afterwards because the pump can change freshness or stop the session.
  controls_.reconcile(session_);
  auto pumped = session_.pump(now);
  if (pumped) {
    if (pumped->last_input_refusal) last_core_refusal_ = pumped->last_input_refusal;
    follow_disclosed_active();
  }
  controls_.reconcile(session_);
  // The wait is cut to POLL_PERIOD, then raised to MIN_SERVICE, so an overdue deadline does not
  // cause a busy loop. The finish cap comes last and may shorten the wait below MIN_SERVICE.
  Instant proposal = session_.next_deadline().value_or(now + POLL_PERIOD);
  proposal = std::min(proposal, now + POLL_PERIOD);
  proposal = std::max(proposal, now + MIN_SERVICE);
  next_service_ = std::min(proposal, finish_);
  // Returned only after next_service_ is updated, so a failed pump is not due again immediately.
  if (!pumped) return std::unexpected(std::move(pumped.error()));
  return std::optional<PumpReport>(*pumped);
}

Instant DiagnosticHost::next_deadline() const noexcept {
  // Once stopped, service returns before it updates next_service_, so the wake-up is derived from
  // the last time seen instead.
  if (session_.status().is_stopped()) return std::min(finish_, last_now_ + POLL_PERIOD);
  return std::min(next_service_, finish_);
}

// Points the camera at the active unit after a successful pump. With no active unit the rig keeps
// its previous attachment, and an unchanged attachment is not written again.
void DiagnosticHost::follow_disclosed_active() {
  const auto scene = session_.core().scene();
  const auto& active = scene.active_unit();
  if (!active) return;
  const auto wanted =
      core::RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(active->key.stream), active->key.local_id);
  core::CameraRig rig = session_.core().rig();
  if (rig.attachment == wanted) return;
  rig.attachment = wanted;
  session_.set_camera_rig(rig);
}

// Records the camera with its attachment replaced by the point it currently resolves to, so the
// sample does not depend on a unit handle. The rig is a local copy; the live camera keeps
// following its unit.
void DiagnosticHost::record_public_camera() {
  const auto& c = session_.core();
  const auto position = c.scene().camera().attachment_position_mm;
  if (!position) return;
  core::CameraRig rig = c.rig();
  rig.attachment = core::RigAttachment::point(position->first, position->second);
  std::optional<core::LockedRow> locked;
  if (const auto row = c.lock().locked()) locked = core::LockedRow{row->first.raw(), row->second};
  (void)session_.core_mut().record_camera(core::CameraSample::of(c.client_tick(), rig, c.perspective_third(), locked));
}

sl_client_gpu::Result<std::optional<Frame>> DiagnosticHost::prepare_frame(std::uint32_t width,
                                                                           std::uint32_t height) const {
  const auto scene = session_.core().scene();
  // An empty optional means there is nothing to draw yet, which is not an error.
  if (!scene.active_unit() || !scene.camera().attachment_position_mm) return std::optional<Frame>{};
  static const Bindings no_bindings;
  // Ground height is zero everywhere, giving a flat plane.
  const auto flat = [](GroundPoint) -> std::optional<float> { return 0.0f; };
  auto frame = prepare(scene, no_bindings, {}, flat, Limits{}, Dimensions{width, height});
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<Frame>(std::move(*frame));
}

std::string DiagnosticHost::status_text(Instant now) const {
  std::string out = "Tessary | LOCAL DIAGNOSTIC: synthetic plane/markers | ";
  out += session_.status().debug();
  out += " | transport ";
  const auto liveness = session_.liveness();
  out += !liveness ? "stopped" : (liveness->is_fresh() ? "fresh" : "unknown");
  out += " | scene age ";
  if (const auto age = session_.last_applied_age(now))
    out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*age).count()) + "ms";
  else
    out += "unknown";
  out += " | input ";
  // The controls' refusal comes first and the core's second, so a full action queue with no core
  // refusal reads "input Some(Capacity)/None".
  out += last_input_refusal_ ? "Some(" + std::string(debug_form(*last_input_refusal_)) + ")" : "None";
  out += "/";
  out += last_core_refusal_ ? "Some(" + core::debug_form(*last_core_refusal_) + ")" : "None";
  return out;
}

}  // namespace sl_client_gpu::joined
