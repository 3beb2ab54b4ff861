#pragma once
// Fixtures of the joined session's tests: a scripted transport, a recording environment, kits,
// and encoded downstream frames.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public/highlight.hpp"
#include "sl_client_gpu/joined/session.hpp"
#include "sl_intent/replication.hpp"

namespace joined_fixtures {

using Bytes = std::vector<std::uint8_t>;
using sl_client_gpu::joined::Instant;

// One scripted poll: the datagram count it reports and the events it appends, or an error.
struct Poll {
  std::size_t datagrams = 0;
  std::vector<sl_transport::ClientEvent> events;
  std::optional<sl_transport::ReducedError> error;
};

// What the scripted transport answers and what it saw. Shared with the test after the session
// took the transport.
struct Script {
  std::deque<Poll> polls;                                                   // empty: 0 datagrams
  std::deque<sl_transport::Result<void>> maintains;                         // empty: success
  std::deque<sl_transport::Result<sl_transport::QueueStatus>> accepts;      // empty: Queued
  std::optional<sl_transport::QueueStatus> accept_always;                   // overrides `accepts`
  std::deque<sl_transport::Result<void>> sends;                             // empty: success
  sl_transport::Liveness liveness = sl_transport::Liveness::fresh(0, 1);
  std::optional<std::uint64_t> deadline_ms;

  std::vector<Bytes> sent;
  std::vector<sl_transport::DeliveryReceiptToken> accepted;
  std::size_t poll_calls = 0;
  std::size_t maintain_calls = 0;
  std::size_t accept_calls = 0;
  bool dropped = false;
};

class ScriptedTransport final : public sl_client_gpu::joined::SessionTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedTransport() override { script_->dropped = true; }
  sl_transport::Result<std::size_t> poll_events(std::uint64_t, std::size_t budget,
                                                std::vector<sl_transport::ClientEvent>& out) override;
  sl_transport::Result<void> maintain(std::uint64_t) override;
  sl_transport::Result<sl_transport::QueueStatus> accept_original_outcome(
      const sl_transport::DeliveryReceiptToken& token) override;
  sl_transport::Result<void> send_intent(std::span<const std::uint8_t> frame) override;
  std::optional<std::uint64_t> next_deadline_ms() const override { return script_->deadline_ms; }
  sl_transport::Liveness liveness() const override { return script_->liveness; }
  sl_transport::ClientCounters counters() const override { return {}; }

 private:
  std::shared_ptr<Script> script_;
};

// A manual clock and the captured standard-error lines.
struct Env {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + std::chrono::hours(1));
  sl_client_gpu::joined::SessionEnvironment environment() const;
  void advance(std::chrono::nanoseconds by) const { *now += std::chrono::duration_cast<Instant::duration>(by); }
};

// A kit at 127.0.0.1:4000 with world 0x5b/0x9c, catalog {7, 0xff}, 50 ms ticks and defs 1..3.
sl_transport::ServerKit kit(std::uint64_t tick_period_ns = 50'000'000);
sl_transport::AdmissionReply admission(const sl_transport::ServerKit& kit, std::uint32_t next_intent_seq = 1000);

// A connector handing over a scripted transport and the given admission.
sl_client_gpu::joined::Connector scripted(std::shared_ptr<Script> script,
                                          std::optional<sl_transport::AdmissionReply> reply = std::nullopt);

// A connected session over a scripted transport (the environment's clock is its epoch).
sl_client_gpu::joined::DevelopmentSession session(const std::shared_ptr<Script>& script, const Env& env,
                                                  std::uint32_t next_intent_seq = 1000,
                                                  std::uint64_t tick_period_ns = 50'000'000);

// Encoded downstream frames.
sl_intent::StateRecord actor(std::uint16_t id, std::int32_t x_mm, std::int32_t z_mm, std::int16_t facing_ddeg = 0,
                             std::optional<std::uint8_t> controlled_unit = std::nullopt);
Bytes state(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
            const std::vector<sl_intent::StateRecord>& rows);
Bytes heartbeat(std::uint64_t handle, std::uint64_t tick);
Bytes terminal(std::uint32_t seq, std::uint64_t tick);
Bytes catalog_frame(sl_intent::CatalogIdentity identity);

sl_transport::ClientEvent frame_event(const Bytes& bytes);
sl_transport::ClientEvent outcome_event(const Bytes& bytes, std::uint64_t serial);
Poll poll_of(std::vector<Bytes> frames, std::optional<std::size_t> datagrams = std::nullopt);

// Three actors on stream 1; row 1 is the controlled active unit 1.
Bytes three_actors(std::uint32_t seq, std::uint64_t world_tick, std::int16_t facing_ddeg = 0);
// Three Trinity actors (definitions 51, 52, 53) on the public green; the first is the controlled
// unit the camera follows.
Bytes three_on_the_green(std::uint32_t seq, std::uint64_t world_tick);

// Highlights: a public identity over the fixture kit, a reader bound to it, and a live core's
// recording (a keyframe, three actors moving, camera samples).
sl_client_gpu::joined::highlight::PublicIdentity identity(sl_intent::CatalogIdentity catalog = {7, 0xff});
sl_client_gpu::joined::HighlightReader reader(sl_intent::CatalogIdentity catalog = {7, 0xff});
sl_client_core::Recording live_recording();

}  // namespace joined_fixtures
