#pragma once
// A loopback world-server peer for the transport's tests (never part of the product).
//
// It binds 127.0.0.1:0 (or [::1]:0), holds an Ed25519 identity, answers Initials (optionally
// with a Retry and a cookie), signs the Accept, opens and seals records with the same codec as
// the client, reassembles and acknowledges the client's envelopes, answers Authenticate and
// keepalive probes, sends downstream frames and original outcomes, takes receipts and intents,
// and injects faults on request. It runs on its own thread; tests steer it with `options`
// before the first datagram and with `run(...)`, which executes a step on the peer's thread.
//
//   LoopbackPeer peer;                              // answers everything, admits the client
//   auto client = connect_to(peer, clock);
//   peer.run([](PeerSession& s) { s.send_downstream(frame); });
//   peer.wait_until([](const PeerStats& st) { return st.intents >= 3; });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sl_intent/replication.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/net.hpp"
#include "sl_transport/client.hpp"
#include "sl_transport/control.hpp"
#include "sl_transport/kit.hpp"
#include "sl_transport/session.hpp"

namespace sl_transport::test {

struct PeerOptions {
  sl_platform::net::Family family = sl_platform::net::Family::V4;

  // Handshake.
  bool answer_initials = true;  // false: the socket stays bound and never answers
  int retries = 0;              // Retry datagrams: 1 answers the first Initial with a Retry;
                                // more also answer that many minus one cookie Initials with Retries
  enum class AcceptFault { None, WrongVersion, ShortLength, OtherKey };
  AcceptFault accept_fault = AcceptFault::None;

  // Authentication.
  enum class AuthReply { Admit, Refuse, Silent, StartupReply, StartupStatus };
  AuthReply auth_reply = AuthReply::Admit;
  RefusalReason refusal = RefusalReason::Credential;
  std::optional<WorldIdentity> world;              // the served world; a fixed test world when empty
  std::optional<sl_intent::CatalogIdentity> catalog;  // the served catalog; {7, 0xff} when empty
  bool other_world = false;      // the admission names another world instance
  bool other_catalog = false;    // ... another catalog
  std::uint32_t protocol_echo = PROTOCOL_CONSTANT;
  std::uint32_t next_intent_seq = 1000;
  int frames_before_reply = 0;   // downstream records sent just before the reply
  bool ack_control = true;       // false: never acknowledge the client's envelopes

  // Keepalive.
  enum class ProbeReplyMode { Answer, Hold, WrongSerial, WrongNonce };
  ProbeReplyMode probes = ProbeReplyMode::Answer;

  // Credentials admitted besides the peer's own operator token (a realm's operator token or a
  // browser sign-in's result).
  std::function<bool(const Credential&)> also_admits;
};

struct PeerStats {
  std::vector<std::size_t> initial_sizes;
  std::size_t datagrams = 0;
  bool keyed = false;
  std::size_t authenticates = 0;
  bool credential_matched = false;
  std::size_t probes = 0;
  std::size_t acks_received = 0;
  std::optional<std::uint32_t> last_ack;
  std::size_t intents = 0;
  std::vector<std::uint8_t> last_intent;
  std::vector<std::pair<std::uint64_t, Sha256Digest>> receipts;
  std::size_t envelopes_received = 0;   // sequenced envelopes, duplicates included
  std::size_t unopened = 0;             // records that failed to open
};

// The peer's side of the session; touched only on the peer's thread (inside `run`).
class PeerSession {
 public:
  // The next server envelope sequence.
  std::uint32_t next_sequence = 0;
  // Probes held back (ProbeReplyMode::Hold), oldest first.
  std::vector<ControlMessage::Probe> held_probes;

  bool keyed() const { return keys_.has_value(); }
  // Seals and sends one record; the datagram is kept for `replay_last`.
  void send_record(RecordKind kind, std::span<const std::uint8_t> data);
  void send_downstream(std::span<const std::uint8_t> frame) { send_record(RecordKind::Downstream, frame); }
  // A control message in the next sequenced envelope.
  void send_control(const ControlMessage& message);
  // A control message in the envelope of `sequence` (no sequence is consumed).
  void send_control_at(std::uint32_t sequence, const ControlMessage& message);
  // Raw envelope bytes in a control record.
  void send_envelope(std::span<const std::uint8_t> envelope) { send_record(RecordKind::Control, envelope); }
  // The last sealed datagram again (a replay), or any bytes as they are.
  void replay_last() { send_raw(last_datagram_); }
  void send_raw(std::span<const std::uint8_t> datagram);
  // A sealed record whose tag is corrupted.
  void send_corrupt_record();
  // `count` downstream records of `frame`.
  void flood(std::size_t count, std::span<const std::uint8_t> frame);
  // Answers the held probes (correctly).
  void answer_held_probes();
  // An original outcome (a Terminal or Revoked frame) under the next outcome serial (from 1).
  void send_original_outcome(std::span<const std::uint8_t> frame);
  // An original outcome under any serial (a gap or a repeat); the next serial is unchanged.
  void send_original_outcome_at(std::uint64_t serial, std::span<const std::uint8_t> frame);
  // A downstream frame carried reliably in a ReliableFrame control message.
  void send_reliable_frame(std::span<const std::uint8_t> frame);
  std::uint64_t next_outcome_serial = 1;
  // The sequenced envelopes the client has not acknowledged yet, sent again in sequence order
  // (the peer's retransmission, for tests that lose datagrams); how many there are.
  void resend_unacknowledged();
  std::size_t unacknowledged() const { return unacknowledged_.size(); }
  AdmissionReply admission() const;

 private:
  friend class LoopbackPeer;
  sl_platform::net::UdpSocket* socket_ = nullptr;
  std::optional<sl_platform::net::SocketAddress> client_;
  std::optional<SessionKeys> keys_;
  ControlReassembly reassembly_;
  std::vector<std::uint8_t> last_datagram_;
  // Sequenced envelopes by sequence, until the client's ACK passes them.
  std::map<std::uint32_t, std::vector<std::uint8_t>> unacknowledged_;
  void acknowledged(std::uint32_t next);
  std::array<std::uint8_t, MAX_PACKET> buffer_{};
  const PeerOptions* options_ = nullptr;
  WorldIdentity world_;
  sl_intent::CatalogIdentity catalog_;

 public:
  PeerSession(const PeerOptions* options, const WorldIdentity& world, const sl_intent::CatalogIdentity& catalog)
      : options_(options), world_(world), catalog_(catalog) {}
};

class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerOptions options = {});
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  const sl_platform::net::SocketAddress& endpoint() const { return endpoint_; }
  const Ed25519Public& identity() const { return identity_public_; }
  const WorldIdentity& world() const { return world_; }
  const sl_intent::CatalogIdentity& catalog() const { return catalog_; }
  // The credential the peer accepts.
  Credential credential() const;
  // A kit aimed at this peer.
  ServerKit kit() const;

  // Runs `step` on the peer's thread and waits for it.
  void run(const std::function<void(PeerSession&)>& step);
  PeerStats stats() const;
  // Waits (wall time) until `done(stats)` holds; false after `limit`.
  bool wait_until(const std::function<bool(const PeerStats&)>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const;

  // Changes an option (on the peer's thread).
  void set_options(const std::function<void(PeerOptions&)>& change);

 private:
  void loop();
  void on_datagram(std::span<const std::uint8_t> datagram, const sl_platform::net::SocketAddress& from);
  void on_initial(std::span<const std::uint8_t> datagram, const sl_platform::net::SocketAddress& from);
  void on_envelope(std::span<const std::uint8_t> payload);
  void on_message(const ControlMessage& message);

  PeerOptions options_;
  sl_platform::net::UdpSocket socket_;
  sl_platform::net::SocketAddress endpoint_;
  // An empty datagram from here wakes the peer's loop for a posted step.
  sl_platform::net::UdpSocket doorbell_;
  sl_platform::net::SocketAddress doorbell_address_;
  sl_platform::crypto::Ed25519Seed identity_ = sl_platform::crypto::Ed25519Seed::random();
  Ed25519Public identity_public_{};
  WorldIdentity world_;
  sl_intent::CatalogIdentity catalog_{7, 0xff};
  sl_platform::crypto::SecretBytes<32> token_ = sl_platform::crypto::SecretBytes<32>::random();
  Cookie cookie_{};
  int retries_sent_ = 0;
  std::vector<std::uint8_t> accept_datagram_;
  X25519Public accepted_client_{};
  PeerSession session_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  PeerStats stats_;
  std::deque<std::pair<std::function<void(PeerSession&)>, std::shared_ptr<std::atomic<bool>>>> tasks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A caller clock the test sets by hand.
struct ManualClock {
  std::atomic<std::uint64_t> now{1000};
  Client::Clock fn() {
    return [this] { return now.load(); };
  }
};

// Connects a client to `peer` with its kit and credential.
Result<Client> connect_to(const LoopbackPeer& peer, const Client::Clock& clock,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// A downstream frame the client passes through unchanged (a heartbeat, 17 bytes) and the
// original outcomes (Terminal 15 bytes, Revoked 14 bytes).
std::vector<std::uint8_t> heartbeat_frame(std::uint64_t tick);
std::vector<std::uint8_t> terminal_frame(std::uint32_t seq);
std::vector<std::uint8_t> revoked_frame(std::uint32_t unit);

// Polls `client` until `done(events)` holds or `limit` passes; the events gathered are kept.
// A state frame (Full) of stream `handle` with `rows`, and a drop frame of `ids`.
std::vector<std::uint8_t> state_frame(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
                                      std::span<const sl_intent::StateRecord> rows);
std::vector<std::uint8_t> drop_frame(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
                                     std::span<const std::uint16_t> ids);
// A heartbeat of stream `handle` at `tick` (the frame `heartbeat_frame` sends on stream 1).
std::vector<std::uint8_t> heartbeat_frame_of(std::uint64_t handle, std::uint64_t tick);

bool poll_until(Client& client, std::uint64_t now, std::vector<ClientEvent>& events,
                const std::function<bool(const std::vector<ClientEvent>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace sl_transport::test
