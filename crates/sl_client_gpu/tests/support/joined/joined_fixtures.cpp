/*
 * Builds joined sessions that run without a network, and the frames to feed them. A Script holds
 * the queued results and records what the session does; ScriptedTransport plays it back, and
 * scripted wraps it in a Connector that admits at once. The frame builders produce downstream
 * bytes, which poll_of packs into a Poll for the script or live_recording hands straight to a
 * client core. The kit, the admission reply and the catalog binding share one identity, so they
 * agree by default.
 */
#include "support/joined/joined_fixtures.hpp"

#include <stdexcept>

namespace joined_fixtures {

namespace transport = sl_transport;
using sl_client_gpu::joined::Connector;
using sl_client_gpu::joined::DevelopmentSession;

transport::Result<std::size_t> ScriptedTransport::poll_events(std::uint64_t, std::size_t budget,
                                                              std::vector<transport::ClientEvent>& out) {
  ++script_->poll_calls;
  // An exhausted script means a quiet network: no events, no datagrams and no error.
  if (script_->polls.empty()) return std::size_t{0};
  Poll poll = std::move(script_->polls.front());
  script_->polls.pop_front();
  // An error ends the poll before its events are copied, so events queued in the same Poll are
  // lost.
  if (poll.error) return std::unexpected(*poll.error);
  for (auto& e : poll.events) out.push_back(e);
  // The budget caps the reported count, not the events: with 5 datagrams and a budget of 3, all
  // events are delivered and 3 is returned.
  return std::min(poll.datagrams, budget);
}

transport::Result<void> ScriptedTransport::maintain(std::uint64_t) {
  ++script_->maintain_calls;
  // With nothing scripted, maintenance succeeds.
  if (script_->maintains.empty()) return {};
  auto r = script_->maintains.front();
  script_->maintains.pop_front();
  return r;
}

transport::Result<transport::QueueStatus> ScriptedTransport::accept_original_outcome(
    const transport::DeliveryReceiptToken& token) {
  ++script_->accept_calls;
  transport::Result<transport::QueueStatus> r = transport::QueueStatus::Queued;
  // A standing answer wins over the queue and leaves it untouched. With neither set, the token is
  // accepted as Queued.
  if (script_->accept_always) {
    r = *script_->accept_always;
  } else if (!script_->accepts.empty()) {
    r = script_->accepts.front();
    script_->accepts.pop_front();
  }
  // Tokens are recorded for the Queued answer alone, so a test can tell accepted outcomes from
  // attempts, which accept_calls counts.
  if (r && *r == transport::QueueStatus::Queued) script_->accepted.push_back(token);
  return r;
}

transport::Result<void> ScriptedTransport::send_intent(std::span<const std::uint8_t> frame) {
  transport::Result<void> r;
  if (!script_->sends.empty()) {
    r = script_->sends.front();
    script_->sends.pop_front();
  }
  // A frame is copied into the record if the send succeeded; a scripted failure leaves no trace in
  // sent.
  if (r) script_->sent.emplace_back(frame.begin(), frame.end());
  return r;
}

sl_client_gpu::joined::SessionEnvironment Env::environment() const {
  // The callbacks hold copies of the two handles and not a reference to this Env. The clock reads
  // through its handle on each call, so a test moves time by changing the value behind now.
  auto captured = lines;
  auto clock = now;
  return {[captured](std::string_view line) { captured->emplace_back(line); }, [clock] { return *clock; }};
}

transport::ServerKit kit(std::uint64_t tick_period_ns) {
  std::array<std::uint8_t, 16> instance{};
  instance.fill(0x5b);
  std::array<std::uint8_t, 32> gameplay{};
  gameplay.fill(0x9c);
  transport::ServerKit k{sl_platform::net::SocketAddress::v4({127, 0, 0, 1}, 4000),
                         {},
                         transport::WorldIdentity::create(instance, gameplay).value(),
                         sl_intent::CatalogIdentity{7, 0xff},
                         tick_period_ns,
                         2,
                         {}};
  // Three presentation ids, 1 to 3, are known to the kit; the dereference relies on from_raw
  // accepting them.
  for (std::uint16_t id = 1; id <= 3; ++id) k.defs.push_back(*sl_intent::PresentationDefId::from_raw(id));
  return k;
}

// Catalog and world are taken from the given kit, so the reply matches it; the separate words get
// different values so that a mix-up shows.
transport::AdmissionReply admission(const transport::ServerKit& k, std::uint32_t next_intent_seq) {
  return transport::AdmissionReply{.word0 = 1,
                                   .word4 = 2,
                                   .word12 = 3,
                                   .protocol_echo = transport::PROTOCOL_CONSTANT,
                                   .catalog = k.catalog,
                                   .token = {},
                                   .word62 = 4,
                                   .next_intent_seq = next_intent_seq,
                                   .world = k.world};
}

Connector scripted(std::shared_ptr<Script> script, std::optional<transport::AdmissionReply> reply) {
  return [script, reply](const transport::ServerKit& k, std::chrono::milliseconds, const transport::Client::Clock&)
             -> transport::Result<sl_client_gpu::joined::Admitted> {
    // Each connect creates a new transport over the same script, so a reconnect continues where
    // the queues stand. Without a fixed reply, one is built from the kit handed to the connector.
    return sl_client_gpu::joined::Admitted{std::make_unique<ScriptedTransport>(script), reply.value_or(admission(k))};
  };
}

DevelopmentSession session(const std::shared_ptr<Script>& script, const Env& env, std::uint32_t next_intent_seq,
                           std::uint64_t tick_period_ns) {
  // The same kit goes to the connect call and into the reply, which keeps their identities equal
  // whatever tick period is chosen.
  const auto k = kit(tick_period_ns);
  auto s = DevelopmentSession::connect_with(k, scripted(script, admission(k, next_intent_seq)),
                                            sl_client_gpu::joined::diagnostic_bindings().value(),
                                            std::chrono::seconds(1), env.environment());
  // A failed setup throws, since a helper that returns a session can't use a fatal test assertion.
  if (!s) throw std::runtime_error("fixture session: " + s.error().display());
  return std::move(*s);
}

sl_intent::StateRecord actor(std::uint16_t id, std::int32_t x_mm, std::int32_t z_mm, std::int16_t facing_ddeg,
                             std::optional<std::uint8_t> controlled_unit) {
  sl_intent::StateRecord r;
  r.local_id = id;
  r.band = sl_intent::Band::Near;
  r.position_mm = std::pair{x_mm, z_mm};
  r.facing_ddeg = facing_ddeg;
  // The controlled flag and the unit are set together, so a record never has one without the
  // other.
  if (controlled_unit) {
    r.controlled = true;
    r.unit = controlled_unit;
  }
  return r;
}

namespace {

// Appends the low bytes of value, highest first: 0x0102 with bytes = 4 becomes 00 00 01 02.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes state(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
            const std::vector<sl_intent::StateRecord>& rows) {
  sl_intent::StateHead head;
  head.family = sl_intent::StateFamily::Full;
  head.handle = sl_intent::SubscriptionHandle::from_raw(handle);
  head.seq = seq;
  head.generation = 1;
  head.world_tick = world_tick;
  // The encoder writes into a buffer of the largest permitted size, which is then cut to the
  // length it returns.
  Bytes out(sl_intent::MAX_DOWNSTREAM_BYTES);
  const auto n = sl_intent::encode_state_frame(head, rows, out);
  if (!n) throw std::runtime_error("state frame");
  out.resize(*n);
  return out;
}

// Lays the frame out by hand: a kind byte, then handle and tick in 8 bytes each, 17 bytes in all.
Bytes heartbeat(std::uint64_t handle, std::uint64_t tick) {
  Bytes out;
  out.reserve(32);
  out.push_back(3);
  put_be(out, handle, 8);
  put_be(out, tick, 8);
  return out;
}

// A kind byte, 4 bytes of sequence, 8 of tick and two zero bytes: 15 in all.
Bytes terminal(std::uint32_t seq, std::uint64_t tick) {
  Bytes out;
  out.reserve(32);
  out.push_back(7);
  put_be(out, seq, 4);
  put_be(out, tick, 8);
  out.push_back(0);
  out.push_back(0);
  return out;
}

Bytes catalog_frame(sl_intent::CatalogIdentity identity) {
  Bytes out;
  out.reserve(32);
  out.push_back(9);
  const auto form = identity.to_be_bytes();
  out.insert(out.end(), form.begin(), form.end());
  return out;
}

transport::ClientEvent frame_event(const Bytes& bytes) { return transport::ClientEvent::frame(bytes); }

// The serial is the one token field set here, so tests tell receipts apart by it.
transport::ClientEvent outcome_event(const Bytes& bytes, std::uint64_t serial) {
  transport::DeliveryReceiptToken token;
  token.serial = serial;
  return transport::ClientEvent::original_outcome(token, bytes);
}

Poll poll_of(std::vector<Bytes> frames, std::optional<std::size_t> datagrams) {
  Poll p;
  // The count defaults to one datagram per frame: two frames report 2. Pass a number to make the
  // two differ, such as datagrams that yield no event.
  p.datagrams = datagrams.value_or(frames.size());
  for (const auto& f : frames) p.events.push_back(frame_event(f));
  return p;
}

// Actor 1 stands at the origin and is the controlled one, as unit 1; the other two are
// uncontrolled.
Bytes three_actors(std::uint32_t seq, std::uint64_t world_tick, std::int16_t facing_ddeg) {
  return state(1, seq, world_tick,
               {actor(1, 0, 0, facing_ddeg, 1), actor(2, 3000, 2000), actor(3, -3000, 2500)});
}

Bytes three_on_the_green(std::uint32_t seq, std::uint64_t world_tick) {
  std::vector<sl_intent::StateRecord> rows;
  const std::array<std::array<std::int32_t, 3>, 3> actors = {{{51, -5000, 13000}, {52, -7000, 13000}, {53, -3000, 13000}}};
  std::uint16_t id = 1;
  for (const auto& [def, east, north] : actors) {
    // Only the first row is controlled. The second and third numbers go in as x and z in
    // millimetres.
    sl_intent::StateRecord r = actor(id, east, north, 0, id == 1 ? std::optional<std::uint8_t>(1) : std::nullopt);
    r.presentation = *sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(def));
    rows.push_back(r);
    ++id;
  }
  return state(1, seq, world_tick, rows);
}

const std::string REVISION(64, 'a');
const std::string MANIFEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

sl_client_core::CatalogBinding catalog_binding() {
  return sl_client_core::CatalogBinding{sl_intent::CatalogIdentity{7, 0xff}, kit().defs};
}

sl_client_gpu::joined::highlight::PublicIdentity identity(sl_intent::CatalogIdentity catalog) {
  sl_client_gpu::joined::highlight::PublicIdentity id{kit().world, {}, {}, REVISION, MANIFEST, catalog};
  id.frame_identity.fill(0x46);
  id.component_identity.fill(0x43);
  return id;
}

// The same catalog goes into the context bytes and the binding, so the reader's two inputs agree
// even for a catalog other than the kit's.
sl_client_gpu::joined::HighlightReader reader(sl_intent::CatalogIdentity catalog) {
  return sl_client_gpu::joined::HighlightReader(sl_client_gpu::joined::highlight::context_bytes(identity(catalog)).value(),
                         sl_client_core::CatalogBinding{catalog, kit().defs}, sl_client_gpu::joined::diagnostic_bindings().value());
}

// A live core's recording: a keyframe, three actors, movement and camera samples.
sl_client_core::Recording live_recording() {
  sl_client_core::ClientCore c(sl_client_gpu::joined::diagnostic_bindings().value());
  (void)c.initialize_next_intent_seq(1000);
  // The core is given its intent sequence and catalog before any frame arrives, then a heartbeat
  // and a first state, both at tick 5.
  c.bind_catalog(catalog_binding());
  (void)c.on_downstream(heartbeat(1, 5));
  (void)c.on_downstream(three_actors(1, 5));
  // Sequence and tick advance together: i = 0 sends state 2 at tick 6, and i = 5 sends state 7 at
  // tick 11 with actor 1 at x = 500 mm.
  for (std::uint32_t i = 0; i < 6; ++i) {
    (void)c.on_downstream(heartbeat(1, 6 + i));
    (void)c.on_downstream(state(1, 2 + i, 6 + i, {actor(1, 100 * static_cast<std::int32_t>(i), 0, 0, 1),
                                                 actor(2, 3000, 2000), actor(3, -3000, 2500)}));
    sl_client_core::CameraRig rig = c.rig();
    // The camera is attached to the point where actor 1 has just been placed, so both move 100 mm
    // per step.
    rig.attachment = sl_client_core::RigAttachment::point(100 * static_cast<std::int32_t>(i), 0);
    (void)c.record_camera(sl_client_core::CameraSample::of(c.client_tick(), rig, i % 2 == 1, std::nullopt));
  }
  return c.recording().value();
}

}  // namespace joined_fixtures
