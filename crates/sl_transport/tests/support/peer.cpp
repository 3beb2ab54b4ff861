/*
 * Plays the server side of a session on one thread: the loop runs queued test steps, receives a
 * datagram, and takes it through the handshake or record opening, then control reassembly, to
 * message handling, whose replies go back sealed. Keys, sequence numbers and options belong to
 * that thread; the mutex guards the task queue and the statistics, and one condition variable
 * announces both finished steps and new statistics. Tests reach the session through `run`, which
 * hands a step to the thread and waits. Control envelopes are kept until acknowledged and sent
 * again only when a step asks. The remaining functions build frames and connect or poll a client.
 */
#include "support/peer.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/test_bytes.hpp"

namespace sl_transport::test {

namespace net = sl_platform::net;
namespace crypto = sl_platform::crypto;
using std::chrono::milliseconds;

namespace {

WorldIdentity peer_world(std::uint8_t instance) {
  return WorldIdentity::create(filled<16>(instance), filled<32>(0x9c)).value();
}

// The caller must have checked that four bytes are there. Each of the first three is widened to
// unsigned before its shift, so a top byte of 0x80 or more does not reach the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PeerSession
// ---------------------------------------------------------------------------------------------

void PeerSession::send_raw(std::span<const std::uint8_t> datagram) {
  // The client address is set when an Initial is accepted; until then this sends nothing. A failed
  // send is treated like a lost datagram.
  if (client_) (void)socket_->send_to(datagram, *client_);
}

void PeerSession::send_record(RecordKind kind, std::span<const std::uint8_t> data) {
  if (!keys_) return;
  const auto n = keys_->seal_record(kind, data, buffer_);
  if (!n) throw std::runtime_error("peer seal");
  // The sealed bytes are kept so that `send_corrupt_record` can send an altered copy of them.
  last_datagram_.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*n));
  send_raw(last_datagram_);
}

// An envelope is the sequence in four big-endian bytes, then the encoded message: sequence 258
// starts 0, 0, 1, 2. It is stored before it is sent, so a loss can be made good by a later resend.
// Acks share one reserved sequence and are not stored, since no Ack would ever clear them.
void PeerSession::send_control_at(std::uint32_t sequence, const ControlMessage& message) {
  const auto bytes = message.encode();
  if (!bytes) throw std::runtime_error("peer encode");
  std::vector<std::uint8_t> envelope(4 + bytes->size());
  envelope[0] = static_cast<std::uint8_t>(sequence >> 24);
  envelope[1] = static_cast<std::uint8_t>(sequence >> 16);
  envelope[2] = static_cast<std::uint8_t>(sequence >> 8);
  envelope[3] = static_cast<std::uint8_t>(sequence);
  std::copy(bytes->begin(), bytes->end(), envelope.begin() + 4);
  if (sequence != ACK_ENVELOPE_SEQUENCE) unacknowledged_[sequence] = envelope;
  send_envelope(envelope);
}

void PeerSession::resend_unacknowledged() {
  // The stored envelope is sealed again on each resend, so the client gets a new record around the
  // old sequence, not a replay of the earlier datagram.
  for (const auto& [sequence, envelope] : unacknowledged_) send_envelope(envelope);
}

void PeerSession::acknowledged(std::uint32_t next) {
  // The Ack is cumulative: `next` of 5 removes envelopes 0 to 4 and keeps 5. An old Ack that
  // arrives late finds nothing more to remove.
  unacknowledged_.erase(unacknowledged_.begin(), unacknowledged_.lower_bound(next));
}

void PeerSession::send_control(const ControlMessage& message) { send_control_at(next_sequence++, message); }

void PeerSession::send_corrupt_record() {
  const auto frame = heartbeat_frame(1);
  send_record(RecordKind::Downstream, frame);
  // The intact record has already gone out; the copy differs from it in a single bit. It is empty
  // if nothing has been sealed yet, and then there is no last byte to flip.
  auto corrupt = last_datagram_;
  if (corrupt.empty()) return;
  corrupt[corrupt.size() - 1] ^= 0x01;
  send_raw(corrupt);
}

void PeerSession::flood(std::size_t count, std::span<const std::uint8_t> frame) {
  for (std::size_t i = 0; i < count; ++i) send_record(RecordKind::Downstream, frame);
}

void PeerSession::answer_held_probes() {
  for (const auto& p : held_probes) send_control(ControlMessage{ControlMessage::ProbeReply{p.serial, p.nonce}});
  // Clearing the list means each held probe is answered once, in order of arrival, however often a
  // step calls this.
  held_probes.clear();
}

void PeerSession::send_original_outcome(std::span<const std::uint8_t> frame) {
  send_original_outcome_at(next_outcome_serial++, frame);
}

// Leaves `next_outcome_serial` alone, so a test can repeat or skip a serial without disturbing the
// automatic numbering.
void PeerSession::send_original_outcome_at(std::uint64_t serial, std::span<const std::uint8_t> frame) {
  send_control(ControlMessage{ControlMessage::OriginalOutcome{serial, frame}});
}

void PeerSession::send_reliable_frame(std::span<const std::uint8_t> frame) {
  send_control(ControlMessage{ControlMessage::ReliableFrame{frame}});
}

AdmissionReply PeerSession::admission() const {
  WorldIdentity world = options_->other_world ? peer_world(0x77) : world_;
  sl_intent::CatalogIdentity catalog = catalog_;
  // Flipping one bit gives a hash that differs from the expected one whatever catalog the peer was
  // made with.
  if (options_->other_catalog) catalog.semantic_hash ^= 1;
  return AdmissionReply{.word0 = 1,
                        .word4 = 2,
                        .word12 = 3,
                        .protocol_echo = options_->protocol_echo,
                        .catalog = catalog,
                        .token = filled<32>(0x7e),
                        .word62 = 4,
                        .next_intent_seq = options_->next_intent_seq,
                        .world = world};
}

// ---------------------------------------------------------------------------------------------
// LoopbackPeer
// ---------------------------------------------------------------------------------------------

namespace {

net::UdpSocket bind_peer(net::Family family) {
  auto s = net::UdpSocket::bind(net::SocketAddress::loopback(family, 0));
  if (!s) throw std::runtime_error("peer bind");
  // The timeout bounds how long the loop can sit in a receive before it looks at `stop_` and the
  // task queue again.
  if (!s->set_receive_timeout(milliseconds(2))) throw std::runtime_error("peer timeout");
  return std::move(*s);
}

}  // namespace

LoopbackPeer::LoopbackPeer(PeerOptions options)
    : options_(options),
      socket_(bind_peer(options.family)),
      endpoint_(socket_.local_address().value()),
      doorbell_(bind_peer(options.family)),
      doorbell_address_(doorbell_.local_address().value()),
      identity_public_(crypto::ed25519_public_key(identity_)),
      world_(options.world ? *options.world : peer_world(0x5b)),
      catalog_(options.catalog ? *options.catalog : sl_intent::CatalogIdentity{7, 0xff}),
      session_(&options_, world_, catalog_) {
  // The cookie and the session's socket must be in place before the thread starts, because the
  // loop uses both without the lock. The session holds a pointer to the options, so later changes
  // made through `set_options` reach it too.
  crypto::random_bytes(cookie_);
  session_.socket_ = &socket_;
  thread_ = std::thread([this] { loop(); });
}

LoopbackPeer::~LoopbackPeer() {
  stop_ = true;
  thread_.join();
}

Credential LoopbackPeer::credential() const { return Credential{Credential::OperatorProvisioned{token_}}; }

ServerKit LoopbackPeer::kit() const {
  return ServerKit{endpoint_, identity_public_, world_, catalog_, 50'000'000, 2, {}};
}

// Returns only after the step has run, so the step may capture the caller's locals by reference.
// It must not be called from inside a step: the thread would wait for itself. An exception that
// leaves a step leaves the thread function as well and ends the process.
void LoopbackPeer::run(const std::function<void(PeerSession&)>& step) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    tasks_.emplace_back(step, done);
  }
  (void)doorbell_.send_to({}, endpoint_);
  std::unique_lock lock(mutex_);
  // The predicate covers a step that finished before the wait began, as well as wakeups meant for
  // other waiters.
  changed_.wait(lock, [&] { return done->load(); });
}

void LoopbackPeer::set_options(const std::function<void(PeerOptions&)>& change) {
  // Goes through the peer's thread so that no option changes while a datagram is being handled.
  run([&](PeerSession&) { change(options_); });
}

PeerStats LoopbackPeer::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

// `done` is called with the mutex held, so it should work only from the statistics it is given. On
// timeout the result is its last verdict.
bool LoopbackPeer::wait_until(const std::function<bool(const PeerStats&)>& done, milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(stats_); });
}

void LoopbackPeer::loop() {
  std::array<std::uint8_t, 2048> buffer{};
  while (!stop_) {
    for (;;) {
      std::pair<std::function<void(PeerSession&)>, std::shared_ptr<std::atomic<bool>>> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The lock is released here, so a step may run long, or cause sends, without blocking
      // readers of the statistics.
      task.first(session_);
      {
        // Setting the flag under the mutex keeps `run` from missing the notification between its
        // check and its sleep.
        std::lock_guard lock(mutex_);
        *task.second = true;
      }
      changed_.notify_all();
    }
    const auto got = socket_.receive_from(buffer);
    // A timeout and a doorbell datagram both just lead back to the task queue. The doorbell is an
    // empty datagram that cuts the receive short, and it is not counted as traffic.
    if (!got || got->second == doorbell_address_) continue;
    on_datagram(std::span<const std::uint8_t>(buffer.data(), got->first), got->second);
    changed_.notify_all();
  }
}

void LoopbackPeer::on_datagram(std::span<const std::uint8_t> datagram, const net::SocketAddress& from) {
  {
    std::lock_guard lock(mutex_);
    // Counted before any inspection, so the total includes datagrams that are then ignored.
    ++stats_.datagrams;
  }
  if (datagram.empty()) return;
  if (datagram[0] == static_cast<std::uint8_t>(DatagramType::Initial)) return on_initial(datagram, from);
  // A record that arrives before the handshake has set keys is ignored without counting as
  // unopened.
  if (datagram[0] != static_cast<std::uint8_t>(DatagramType::Record) || !session_.keys_) return;
  std::array<std::uint8_t, MAX_PACKET> scratch{};
  const auto opened = session_.keys_->open_record(datagram, scratch);
  // A record the keys refuse goes no further. The soak expects exactly one of these for each
  // duplicate the relay sent towards the server.
  if (!opened) {
    std::lock_guard lock(mutex_);
    ++stats_.unopened;
    return;
  }
  if (opened->kind == static_cast<std::uint8_t>(RecordKind::Intent)) {
    std::lock_guard lock(mutex_);
    // Counts records, not distinct intents: copies of one intent that arrive in separate records
    // each add one.
    ++stats_.intents;
    stats_.last_intent.assign(opened->data.begin(), opened->data.end());
    return;
  }
  if (opened->kind == static_cast<std::uint8_t>(RecordKind::Control)) on_envelope(opened->data);
}

void LoopbackPeer::on_initial(std::span<const std::uint8_t> datagram, const net::SocketAddress& from) {
  {
    std::lock_guard lock(mutex_);
    stats_.initial_sizes.push_back(datagram.size());
  }
  if (!options_.answer_initials) return;
  // Only the two exact sizes pass, which the fixed offsets below rely on. The public key fills
  // bytes 3 to 34, the client random 35 to 42, and a cookie Initial goes on with the cookie's
  // length at 43 and the cookie from 44.
  if (datagram.size() != INITIAL_BYTES && datagram.size() != INITIAL_WITH_COOKIE_BYTES) return;
  if (datagram[1] != 0 || datagram[2] != 1) return;
  const bool has_cookie = datagram.size() == INITIAL_WITH_COOKIE_BYTES;
  if (has_cookie && (datagram[43] != COOKIE_BYTES || !std::equal(cookie_.begin(), cookie_.end(), datagram.begin() + 44)))
    return;
  // Retries: the first Initial, then as many cookie Initials as asked for.
  if (retries_sent_ < options_.retries && (has_cookie || retries_sent_ == 0)) {
    std::array<std::uint8_t, RETRY_BYTES> retry{};
    retry[0] = static_cast<std::uint8_t>(DatagramType::Retry);
    retry[2] = 1;
    std::copy(cookie_.begin(), cookie_.end(), retry.begin() + 3);
    (void)socket_.send_to(retry, from);
    ++retries_sent_;
    return;
  }
  // With `retries` at 2, the bare Initial gets the first Retry, the cookie Initial that follows
  // gets the second, and the next cookie Initial passes on to the Accept. A bare Initial repeated
  // after the first Retry ends here without an answer.
  if (options_.retries > 0 && !has_cookie) return;

  X25519Public client_public{};
  ClientRandom client_random{};
  std::copy_n(datagram.begin() + 3, 32, client_public.begin());
  std::copy_n(datagram.begin() + 35, 8, client_random.begin());
  // A repeated Initial must get the same Accept. A new one would draw a new server secret and
  // replace the keys, leaving a client that had already taken the first Accept unable to talk to
  // the peer.
  if (session_.keys_ && client_public == accepted_client_) {
    (void)socket_.send_to(accept_datagram_, from);  // the Accept was lost: the same one again
    return;
  }
  const auto server_secret = X25519Secret::random();
  const auto server_public = crypto::x25519_public_key(server_secret);
  // Both public keys and the client's random go into what is signed, so the signature fits this
  // handshake alone.
  const auto transcript = accept_transcript(client_public, server_public, client_random);
  // The other key still makes a well-formed signature, but not one that verifies against the key
  // given in the kit.
  const auto signer = options_.accept_fault == PeerOptions::AcceptFault::OtherKey ? crypto::Ed25519Seed::random() : identity_;
  const auto signature = crypto::ed25519_sign(signer, transcript);
  std::vector<std::uint8_t> accept(ACCEPT_BYTES);
  accept[0] = static_cast<std::uint8_t>(DatagramType::Accept);
  accept[2] = options_.accept_fault == PeerOptions::AcceptFault::WrongVersion ? 2 : 1;
  std::copy(server_public.begin(), server_public.end(), accept.begin() + 3);
  std::copy(signature.begin(), signature.end(), accept.begin() + 35);
  // The byte is cut off after everything is filled in, so the rest of the Accept stays correct and
  // only its end is missing.
  if (options_.accept_fault == PeerOptions::AcceptFault::ShortLength) accept.pop_back();
  (void)socket_.send_to(accept, from);

  const auto shared = crypto::x25519_shared(server_secret, client_public);
  // The Accept is already on its way, but a record sent in answer to it waits in the socket until
  // this call returns, and so finds the keys in place.
  session_.keys_.emplace(derive_keys(shared.shared, client_random), 0, SessionKeys::Role::Server);
  session_.client_ = from;
  session_.reassembly_ = ControlReassembly{};
  session_.next_sequence = 0;
  // Envelopes of the previous session must not be resent under the new keys, where their old
  // sequences would clash with numbering that restarts at 0. `next_outcome_serial` is left as it
  // is.
  session_.unacknowledged_.clear();
  accept_datagram_ = accept;
  accepted_client_ = client_public;
  std::lock_guard lock(mutex_);
  // Set last, so a test that waits for it can rely on the keys and the client address being there.
  stats_.keyed = true;
}

void LoopbackPeer::on_envelope(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return;
  const std::uint32_t sequence = be32(payload.data());
  const auto body = payload.subspan(4);
  const auto message = ControlMessage::decode(body);
  if (!message) return;
  // Acks are taken out before reassembly because they have no place in the sequence. They are not
  // counted in `envelopes_received` and are not acknowledged in turn.
  if (const auto* ack = std::get_if<ControlMessage::Ack>(&message->value)) {
    std::lock_guard lock(mutex_);
    ++stats_.acks_received;
    stats_.last_ack = ack->next;
    session_.acknowledged(ack->next);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.envelopes_received;
  }
  // One envelope can release none, one or several messages: a gap holds later ones back, and the
  // envelope that fills it lets them through in order. That is why the released bodies are decoded
  // again instead of using `message`.
  const auto released = session_.reassembly_.accept(sequence, body);
  if (released) {
    for (std::size_t i = 0; i < released->size(); ++i) {
      const auto m = ControlMessage::decode((*released)[i]);
      if (m) on_message(*m);
    }
  }
  // Sent for duplicates and early arrivals too, so a lost Ack is made good by the next envelope.
  // It follows the replies to the messages just released.
  if (options_.ack_control) session_.send_control_at(ACK_ENVELOPE_SEQUENCE, ControlMessage{ControlMessage::Ack{session_.reassembly_.next()}});
}

void LoopbackPeer::on_message(const ControlMessage& message) {
  using M = ControlMessage;
  if (const auto* auth = std::get_if<M::Authenticate>(&message.value)) {
    const bool admitted =
        auth->credential == credential() || (options_.also_admits && options_.also_admits(auth->credential));
    // An admitted credential with the wrong protocol value also counts as unmatched, and in Admit
    // mode gets the same Credential refusal. The other reply modes answer without looking at the
    // match.
    const bool matched = admitted && auth->protocol == PROTOCOL_CONSTANT;
    {
      std::lock_guard lock(mutex_);
      ++stats_.authenticates;
      stats_.credential_matched = matched;
    }
    // These frames go out ahead of the reply, with ticks counting up from 0, so a test can have
    // session data sent before admission.
    for (int i = 0; i < options_.frames_before_reply; ++i) session_.send_downstream(heartbeat_frame(static_cast<std::uint64_t>(i)));
    switch (options_.auth_reply) {
      case PeerOptions::AuthReply::Admit:
        if (!matched) {
          session_.send_control(M{M::Refusal{RefusalReason::Credential}});
          break;
        }
        session_.send_control(M{session_.admission()});
        break;
      case PeerOptions::AuthReply::Refuse: session_.send_control(M{M::Refusal{options_.refusal}}); break;
      case PeerOptions::AuthReply::StartupReply: {
        const std::uint8_t bytes[] = {1, 2};
        session_.send_control(M{M::StartupReply{5, bytes}});
        break;
      }
      case PeerOptions::AuthReply::StartupStatus: session_.send_control(M{M::StartupStatus{2}}); break;
      case PeerOptions::AuthReply::Silent: break;
    }
    return;
  }
  if (const auto* probe = std::get_if<M::Probe>(&message.value)) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.probes;
    }
    switch (options_.probes) {
      case PeerOptions::ProbeReplyMode::Answer:
        session_.send_control(M{M::ProbeReply{probe->serial, probe->nonce}});
        break;
      // Kept unanswered until a step calls `answer_held_probes`.
      case PeerOptions::ProbeReplyMode::Hold: session_.held_probes.push_back(*probe); break;
      case PeerOptions::ProbeReplyMode::WrongSerial:
        session_.send_control(M{M::ProbeReply{probe->serial + 1, probe->nonce}});
        break;
      case PeerOptions::ProbeReplyMode::WrongNonce: {
        auto nonce = probe->nonce;
        nonce[0] ^= 0xff;
        // A nonce of 0xff followed by zeros would become all zero after the flip. Setting the
        // second byte to 1 keeps it nonzero and still different from the one asked for.
        if (std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == 0; })) nonce[1] = 1;
        session_.send_control(M{M::ProbeReply{probe->serial, nonce}});
        break;
      }
    }
    return;
  }
  if (const auto* receipt = std::get_if<M::DeliveryReceipt>(&message.value)) {
    std::lock_guard lock(mutex_);
    // Reassembly has already put the messages in order and removed repeats, so a resent receipt
    // envelope adds no second entry.
    stats_.receipts.emplace_back(receipt->serial, receipt->digest);
  }
}

// ---------------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------------

Result<Client> connect_to(const LoopbackPeer& peer, const Client::Clock& clock, milliseconds timeout) {
  const ServerKit kit = peer.kit();
  return Client::connect(kit.endpoint, kit.server_key, peer.credential(), kit.catalog, kit.world, timeout, clock);
}

// Byte 0 is the frame's kind, bytes 1 to 8 the handle and bytes 9 to 16 the tick, both big-endian:
// tick 258 puts 1 in byte 15 and 2 in byte 16.
std::vector<std::uint8_t> heartbeat_frame(std::uint64_t tick) {
  std::vector<std::uint8_t> f(17, 0);
  f[0] = 3;
  f[8] = 1;  // subscription handle 1
  for (int i = 0; i < 8; ++i) f[9 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tick >> (8 * (7 - i)));
  return f;
}

std::vector<std::uint8_t> heartbeat_frame_of(std::uint64_t handle, std::uint64_t tick) {
  auto f = heartbeat_frame(tick);
  // All eight handle bytes are overwritten, including the default handle of 1.
  for (int i = 0; i < 8; ++i) f[1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(handle >> (8 * (7 - i)));
  return f;
}

namespace {

sl_intent::StateHead state_head(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick) {
  sl_intent::StateHead head;
  head.family = sl_intent::StateFamily::Full;
  head.handle = sl_intent::SubscriptionHandle::from_raw(handle);
  head.seq = seq;
  head.generation = 1;
  head.world_tick = world_tick;
  return head;
}

}  // namespace

std::vector<std::uint8_t> state_frame(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
                                      std::span<const sl_intent::StateRecord> rows) {
  // Encodes into a buffer of the largest downstream size and then trims it to the length written.
  // Rows that cannot be encoded raise an exception instead of giving a partial frame.
  std::vector<std::uint8_t> out(sl_intent::MAX_DOWNSTREAM_BYTES);
  const auto n = sl_intent::encode_state_frame(state_head(handle, seq, world_tick), rows, out);
  if (!n) throw std::runtime_error("peer state frame");
  out.resize(*n);
  return out;
}

std::vector<std::uint8_t> drop_frame(std::uint64_t handle, std::uint32_t seq, std::uint64_t world_tick,
                                     std::span<const std::uint16_t> ids) {
  std::vector<std::uint8_t> out(sl_intent::MAX_DOWNSTREAM_BYTES);
  const auto n = sl_intent::encode_drop_frame(state_head(handle, seq, world_tick), ids, out);
  if (!n) throw std::runtime_error("peer drop frame");
  out.resize(*n);
  return out;
}

// Only bytes 1 to 4 vary, holding `seq` in big-endian order. Frames with different sequences
// therefore have different digests, which lets the soak match each receipt to its outcome.
std::vector<std::uint8_t> terminal_frame(std::uint32_t seq) {
  std::vector<std::uint8_t> f = {7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 1, 3};
  f[1] = static_cast<std::uint8_t>(seq >> 24);
  f[2] = static_cast<std::uint8_t>(seq >> 16);
  f[3] = static_cast<std::uint8_t>(seq >> 8);
  f[4] = static_cast<std::uint8_t>(seq);
  return f;
}

std::vector<std::uint8_t> revoked_frame(std::uint32_t unit) {
  std::vector<std::uint8_t> f = {8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 2};
  f[4] = static_cast<std::uint8_t>(unit);
  return f;
}

// Checks `done` before the first poll, so events already collected can satisfy it at once. `now`
// stays the same for every poll: the wait is limited by wall time while the client sees no time
// pass. A poll error returns false just as the timeout does.
bool poll_until(Client& client, std::uint64_t now, std::vector<ClientEvent>& events,
                const std::function<bool(const std::vector<ClientEvent>&)>& done, milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!done(events)) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    const auto r = client.poll_events(now, 64, events);
    if (!r) return false;
    // Sleeps only after an empty poll, so a backlog is drained without pauses.
    if (*r == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace sl_transport::test
