/*
 * Checks the client's transport session from the handshake up to ordered control delivery.
 * Handshake replies are parsed and the server's signature over a transcript is verified, which
 * yields direction keys; those keys then seal and open counted records, with a replay window
 * refusing repeated counters. Control messages are put back in sequence by a separate reassembly
 * step. The fixtures play the server with the same library code, so most cases change one input
 * and compare the exact error. Several tests depend on state left by earlier steps, so their
 * statements cannot be reordered freely.
 */
#include "sl_transport/session.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/test_bytes.hpp"

namespace sl_transport {
namespace session_test {
namespace {

using namespace sl_transport::test;
namespace crypto = sl_platform::crypto;
using K = ReducedErrorKind;

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

TEST(ReducedError, DisplayAndDebugForms) {
  struct Case {
    ReducedError error;
    const char* display;
    const char* debug;
  };
  // Both texts are compared exactly, so rewording an error breaks this table. The io row expects
  // code 111, the Linux number for ECONNREFUSED, and so ties the table to that platform.
  const Case cases[] = {
      {ReducedError::of(K::WorldMismatch), "world identity mismatch", "WorldMismatch"},
      {ReducedError::of(K::CounterExhausted), "transport counter exhausted", "CounterExhausted"},
      {ReducedError::of(K::Capacity), "transport capacity exhausted", "Capacity"},
      {ReducedError::of(K::ControlExpired), "control retry lifetime expired", "ControlExpired"},
      {ReducedError::of(K::ClockRegression), "monotonic clock moved backwards", "ClockRegression"},
      {ReducedError::of(K::ClockExhausted), "monotonic clock exhausted", "ClockExhausted"},
      {ReducedError::of(K::LivenessUnknown), "liveness not verified", "LivenessUnknown"},
      {ReducedError::of(K::Stopped), "transport stopped", "Stopped"},
      {ReducedError::io(sl_platform::net::IoError::from_errno(ECONNREFUSED)),
       "io: Connection refused (os error 111)", "Io { kind: ConnectionRefused, code: 111 }"},
      {ReducedError::timeout(stage::BOUNDED_CONTROL_REPLY), "timed out waiting for bounded control reply",
       "Timeout { stage: \"bounded control reply\" }"},
      {ReducedError::unknown_version(2, 1), "peer speaks transport framing version 2, this build speaks 1",
       "UnknownVersion { got: 2, expected: 1 }"},
      {ReducedError::malformed(phrase::SHORT_REPLY), "malformed packet: short reply",
       "Malformed { what: \"short reply\" }"},
      {ReducedError::of(K::ServerIdentityRejected), "the server's identity key is not the pinned one",
       "ServerIdentityRejected"},
      {ReducedError::of(K::Aead), "the record did not authenticate", "Aead"},
      {ReducedError::replay(7), "record counter 7 replayed", "Replay { counter: 7 }"},
      {ReducedError::control(ControlError::too_large(1024, 1030)),
       "control: control message is 1030 bytes, the ceiling is 1024", "Control(TooLarge { max: 1024, got: 1030 })"},
      {ReducedError::refused(RefusalReason::Catalog), "the endpoint refused: Catalog", "Refused { code: Catalog }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ControlError, DisplayTexts) {
  using CE = ControlError;
  using CK = ControlError::Kind;
  EXPECT_EQ(CE::simple(CK::InvalidWorldIdentity).display(), "invalid world identity");
  EXPECT_EQ(CE::simple(CK::InvalidSerial).display(), "serial must be nonzero");
  EXPECT_EQ(CE::simple(CK::InvalidNonce).display(), "nonce must be nonzero");
  EXPECT_EQ(CE::simple(CK::InvalidOutcome).display(), "invalid original outcome");
  EXPECT_EQ(CE::simple(CK::InvalidSequenceFloor).display(), "admission sequence floor must be nonzero");
  // The argument order differs between these constructors: truncated, trailing and too_large take
  // the needed, declared or allowed size first and the actual one second, while unknown_version
  // and unknown_discriminant take the received value first.
  EXPECT_EQ(CE::truncated(3, 2).display(), "truncated control message: need 3 bytes, got 2");
  EXPECT_EQ(CE::trailing(125, 126).display(), "trailing bytes: shape declares 125, got 126");
  EXPECT_EQ(CE::unknown_version(5, 6).display(), "control schema version 5, this build speaks 6");
  EXPECT_EQ(CE::unknown_discriminant(13, 12).display(), "control discriminator 13 is unallocated; 12 is the highest");
  EXPECT_EQ(CE::too_large(1019, 1020).display(), "control message is 1020 bytes, the ceiling is 1019");
}

TEST(FailureClass, ByVariant) {
  struct Case {
    ReducedError error;
    FailureClass cls;
  };
  // Similar names land in different classes: a clock that runs out counts as Exhausted like a
  // spent counter, while one that moves backwards is Clock. A timeout and an expired control retry
  // share Expired.
  const Case cases[] = {
      {ReducedError::timeout(stage::FIRST_FLIGHT), FailureClass::Expired},
      {ReducedError::of(K::ControlExpired), FailureClass::Expired},
      {ReducedError::of(K::ClockExhausted), FailureClass::Exhausted},
      {ReducedError::of(K::CounterExhausted), FailureClass::Exhausted},
      {ReducedError::of(K::Aead), FailureClass::Protocol},
      {ReducedError::replay(1), FailureClass::Protocol},
      {ReducedError::refused(RefusalReason::Credential), FailureClass::Protocol},
      {ReducedError::of(K::WorldMismatch), FailureClass::Protocol},
      {ReducedError::of(K::LivenessUnknown), FailureClass::Protocol},
      {ReducedError::of(K::Stopped), FailureClass::Protocol},
      {ReducedError::control(ControlError::truncated(3, 1)), FailureClass::Protocol},
      {ReducedError::of(K::ClockRegression), FailureClass::Clock},
      {ReducedError::of(K::Capacity), FailureClass::Capacity},
      {ReducedError::io(sl_platform::net::IoError::from_errno(EBADF)), FailureClass::Io},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_class(c.error), c.cls) << c.error;
}

// ---------------------------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------------------------

TEST(Handshake, InitialLayout) {
  const auto pk = filled<32>(0xAB);
  const auto random = filled<8>(0xCD);
  const auto plain = build_initial(pk, random, nullptr);
  // The fixed part is 3 bytes of type and version, a 32-byte public key, an 8-byte random and one
  // cookie length byte, 3 + 32 + 8 + 1 = 44.
  ASSERT_EQ(plain.size, 44u);
  EXPECT_EQ(to_hex(plain.view().first(3)), "010001");
  EXPECT_EQ(to_hex(plain.view().subspan(3, 32)), to_hex(pk));
  EXPECT_EQ(to_hex(plain.view().subspan(35, 8)), to_hex(random));
  // A null cookie still writes its length byte, as zero, so the length field sits at offset 43 in
  // both forms.
  EXPECT_EQ(plain.bytes[43], 0);
  const auto cookie = filled<40>(0x5A);
  const auto with = build_initial(pk, random, &cookie);
  // The cookie follows its length byte directly, 44 + 40 = 84.
  ASSERT_EQ(with.size, 84u);
  EXPECT_EQ(with.bytes[43], 40);
  EXPECT_EQ(to_hex(with.view().subspan(44)), to_hex(cookie));
}

TEST(Handshake, ReplyChecksInOrder) {
  // Builds a reply of exactly n bytes with a big-endian version. The guards let it make datagrams
  // shorter than the three-byte header, and the 0x77 filler gives the body a recognisable value.
  auto datagram = [](std::uint8_t type, std::uint16_t version, std::size_t n) {
    std::vector<std::uint8_t> d(n, 0x77);
    if (n > 0) d[0] = type;
    if (n > 1) d[1] = static_cast<std::uint8_t>(version >> 8);
    if (n > 2) d[2] = static_cast<std::uint8_t>(version);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ReducedError expected;
  };
  // An accept or retry must match its length exactly, so one byte too many is refused as firmly as
  // one too few. The version 2 row has the right accept length, which leaves the version as its
  // only defect, and the record and initial types show that types valid elsewhere are not replies.
  const Case cases[] = {
      {"empty", {}, ReducedError::malformed(phrase::SHORT_REPLY)},
      {"two bytes", datagram(3, 1, 2), ReducedError::malformed(phrase::SHORT_REPLY)},
      {"accept with version 2", datagram(3, 2, 99), ReducedError::unknown_version(2, 1)},
      {"accept of 98", datagram(3, 1, 98), ReducedError::malformed(phrase::ACCEPT)},
      {"accept of 100", datagram(3, 1, 100), ReducedError::malformed(phrase::ACCEPT)},
      {"retry of 44", datagram(2, 1, 44), ReducedError::malformed(phrase::RETRY)},
      {"record type", datagram(4, 1, 3), ReducedError::malformed(phrase::REPLY_TYPE)},
      {"initial type", datagram(1, 1, 44), ReducedError::malformed(phrase::REPLY_TYPE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_reply(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // A retry is the 3-byte header and a 40-byte cookie, 43 in all, so offset 3 is the first cookie
  // byte.
  auto retry = datagram(2, 1, 43);
  retry[3] = 0x01;
  const auto r = check_reply(retry);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<RetryReply>(*r));
  EXPECT_EQ(std::get<RetryReply>(*r).cookie[0], 0x01);
  // An accept is 3 + 32 + 64 = 99 bytes: header, server key, signature. Marking offsets 3 and 98
  // checks the first key byte and the last signature byte, which catches a shifted split.
  auto accept = datagram(3, 1, 99);
  accept[3] = 0x02;
  accept[98] = 0x03;
  const auto a = check_reply(accept);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<AcceptReply>(*a).server_public[0], 0x02);
  EXPECT_EQ(std::get<AcceptReply>(*a).signature[63], 0x03);
}

TEST(KeySchedule, TranscriptLayoutAndKnownKeys) {
  const auto t = accept_transcript(filled<32>(1), filled<32>(2), filled<8>(3));
  // The transcript is a 37-byte label, the client key at 37 to 68, the server key at 69 to 100 and
  // the client random at 101 to 108. Distinct fill values at both ends of each field expose
  // swapped or misplaced parts.
  EXPECT_EQ(std::string(t.begin(), t.begin() + 37), ACCEPT_LABEL);
  EXPECT_EQ(t[37], 1);
  EXPECT_EQ(t[68], 1);
  EXPECT_EQ(t[69], 2);
  EXPECT_EQ(t[100], 2);
  EXPECT_EQ(t[101], 3);
  EXPECT_EQ(t[108], 3);

  // HKDF-SHA256 with salt = client random, IKM = shared, info = each label (computed
  // independently).
  const auto shared_bytes = filled<32>(0x11);
  const crypto::SecretBytes<32> shared{std::span<const std::uint8_t, 32>(shared_bytes)};
  const auto keys = derive_keys(shared, filled<8>(0x22));
  // Fixed outputs are needed because round trips cannot catch a changed label or swapped
  // directions: both sides would derive the same wrong keys and still understand each other.
  EXPECT_EQ(to_hex(keys.client_to_server.view()), "e11e84b51c168a9a5534d506ac27d067992d5f4c96d4ccde970f756868c16ab7");
  EXPECT_EQ(to_hex(keys.server_to_client.view()), "126ddeaf22524cf4cef1d72d060ca026f1297eaf0fd790968aba7c7049811ad9");
}

// A server identity and one handshake's values, as a peer would make them.
struct HandshakeFixture {
  crypto::Ed25519Seed identity = crypto::Ed25519Seed::random();
  // Members are initialised in declaration order, so each secret must stay above the public key
  // computed from it.
  Ed25519Public identity_public = crypto::ed25519_public_key(identity);
  X25519Secret client_secret = X25519Secret::random();
  X25519Public client_public = crypto::x25519_public_key(client_secret);
  X25519Secret server_secret = X25519Secret::random();
  X25519Public server_public = crypto::x25519_public_key(server_secret);
  ClientRandom random = filled<8>(0x42);

  // The server key and random are parameters rather than taken from the fixture, so a test can
  // sign a transcript that differs from the one the client will check.
  Ed25519Signature sign(const X25519Public& server_pk, const ClientRandom& r) const {
    const auto t = accept_transcript(client_public, server_pk, r);
    return crypto::ed25519_sign(identity, t);
  }
  // The server's secret with the client's public key gives the same shared secret the client
  // computes from the opposite halves, so both sides derive equal direction keys, and the Server
  // role selects which one is used for sending.
  SessionKeys server_keys() const {
    const auto shared = crypto::x25519_shared(server_secret, client_public);
    return SessionKeys(derive_keys(shared.shared, random), 0, SessionKeys::Role::Server);
  }
};

TEST(KeySchedule, VerifyAcceptBindsKeysBothWays) {
  HandshakeFixture f;
  // The final argument is the number of retries already answered; it is carried into the session
  // and read back below.
  auto client = verify_accept(f.identity_public, f.client_secret, f.client_public, f.server_public, f.random,
                              f.sign(f.server_public, f.random), 1);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->retries_answered(), 1u);
  EXPECT_EQ(client->send_counter(), 0u);
  auto server = f.server_keys();

  std::array<std::uint8_t, MAX_PACKET> packet{};
  std::array<std::uint8_t, MAX_PACKET> scratch{};
  const auto n = client->seal_record(RecordKind::Intent, bytes_of("up"), packet);
  ASSERT_TRUE(n.has_value());
  const auto up = server.open_record(std::span(packet).first(*n), scratch);
  ASSERT_TRUE(up.has_value());
  // The kind comes back as its raw byte, 0 for Intent here and 2 for Downstream below.
  EXPECT_EQ(up->kind, 0);
  EXPECT_EQ(std::string(up->data.begin(), up->data.end()), "up");

  const auto m = server.seal_record(RecordKind::Downstream, bytes_of("down"), packet);
  ASSERT_TRUE(m.has_value());
  const auto down = client->open_record(std::span(packet).first(*m), scratch);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(down->kind, 2);
  // A record sealed by the client does not open as one from the server (direction keys differ).
  const auto own = client->seal_record(RecordKind::Intent, bytes_of("x"), packet);
  EXPECT_EQ(client->open_record(std::span(packet).first(*own), scratch).error(), ReducedError::of(K::Aead));
}

TEST(KeySchedule, VerifyAcceptRefusals) {
  HandshakeFixture f;
  const auto rejected = ReducedError::of(K::ServerIdentityRejected);
  // Only the pinned identity, the presented server key and the signature vary; the client's own
  // values stay fixed. Every refusal gives the same error, so the caller cannot tell from it which
  // check failed.
  auto verify = [&](const Ed25519Public& pinned, const X25519Public& server_pk, const Ed25519Signature& sig) {
    return verify_accept(pinned, f.client_secret, f.client_public, server_pk, f.random, sig, 0);
  };
  // A signature over another client random, and over another server key.
  EXPECT_EQ(verify(f.identity_public, f.server_public, f.sign(f.server_public, filled<8>(0x43))).error(), rejected);
  const auto other_server = crypto::x25519_public_key(X25519Secret::random());
  // The signature is genuine but covers the original server key, so presenting a different key
  // changes the transcript and verification fails.
  EXPECT_EQ(verify(f.identity_public, other_server, f.sign(f.server_public, f.random)).error(), rejected);
  // A signature by another identity key.
  const auto other_identity = crypto::Ed25519Seed::random();
  const auto foreign = crypto::ed25519_sign(other_identity, accept_transcript(f.client_public, f.server_public, f.random));
  EXPECT_EQ(verify(f.identity_public, f.server_public, foreign).error(), rejected);
  // A small-order pinned key with the signature that raw verification accepts for it.
  auto identity_point = filled<32>(0);
  // This encodes the curve's neutral point. With the same point as the signature's first half and
  // zero as its second, the verification equation holds for every message, so the key itself has
  // to be refused.
  identity_point[0] = 1;
  Ed25519Signature forged{};
  forged[0] = 1;
  EXPECT_EQ(verify(identity_point, f.server_public, forged).error(), rejected);
  // A correctly signed all-zero server key: the shared secret would be zero.
  const X25519Public zero{};
  // The signature here matches its transcript, so the refusal has to come from the key agreement
  // rather than from signature verification.
  EXPECT_EQ(verify(f.identity_public, zero, f.sign(zero, f.random)).error(), rejected);
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

struct RecordFixture {
  // The keys must be declared before the two sessions that are initialised from them. Both
  // sessions get the same pair and differ only in role, which lets each open what the other seals
  // without running a handshake.
  DirectionKeys keys{crypto::SecretBytes<32>::random(), crypto::SecretBytes<32>::random()};
  SessionKeys server{keys, 0, SessionKeys::Role::Server};
  SessionKeys client{keys, 0, SessionKeys::Role::Client};
  std::array<std::uint8_t, MAX_PACKET> packet{};
  std::array<std::uint8_t, MAX_PACKET> scratch{};

  // Returns a copy because the next seal overwrites the shared packet buffer. Each call also uses
  // up one server counter, so the order of calls decides the counters that the tests expect.
  std::vector<std::uint8_t> from_server(RecordKind kind, std::span<const std::uint8_t> data) {
    const auto n = server.seal_record(kind, data, packet);
    EXPECT_TRUE(n.has_value());
    return {packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(*n)};
  }
};

TEST(Records, SizesCountersAndNonces) {
  RecordFixture f;
  const std::vector<std::uint8_t> max(MAX_RECORD_DATA, 0x33);
  const auto n = f.client.seal_record(RecordKind::Control, max, f.packet);
  ASSERT_TRUE(n.has_value());
  // A full record is 11 bytes of header, one encrypted kind byte, the data and a 16-byte tag, so
  // 1200 leaves 1200 - 28 = 1172 for data.
  EXPECT_EQ(*n, 1200u);
  const std::vector<std::uint8_t> over(MAX_RECORD_DATA + 1, 0x33);
  EXPECT_EQ(f.client.seal_record(RecordKind::Control, over, f.packet).error(), ReducedError::of(K::Capacity));
  // Only the successful seal moved the counter; the oversized one was refused without using a
  // number.
  EXPECT_EQ(f.client.send_counter(), 1u);

  // Type 4, version 0001, then the counter as eight big-endian bytes. The header travels in the
  // clear, so the receiver can read the counter before decrypting.
  EXPECT_EQ(to_hex(record_header(0x0102)), "0400010000000000000102");
  const auto n0 = record_nonce(0);
  const auto n1 = record_nonce(1);
  EXPECT_EQ(to_hex(n0), "000000000000000000000000");
  // Counters 0 and 1 differ only in the last nonce byte, which places the counter's low end there.
  EXPECT_TRUE(std::equal(n0.begin(), n0.end() - 1, n1.begin()));
  EXPECT_NE(n0.back(), n1.back());

  const auto first = f.from_server(RecordKind::Downstream, bytes_of("a"));
  const auto second = f.from_server(RecordKind::Downstream, bytes_of("b"));
  EXPECT_EQ(to_hex(std::span(first).first(11)), "0400010000000000000000");
  EXPECT_EQ(to_hex(std::span(second).first(11)), "0400010000000000000001");
}

TEST(Records, CounterExhaustionUsesNoCounter) {
  RecordFixture f;
  // Places the session one step before the end, so that a single seal remains.
  f.client.advance_send_counter(UINT64_MAX - 1);
  f.client.advance_send_counter(5);  // never backwards
  EXPECT_EQ(f.client.send_counter(), UINT64_MAX - 1);
  const auto last = f.client.seal_record(RecordKind::Intent, bytes_of("x"), f.packet);
  ASSERT_TRUE(last.has_value());
  // The last counter ever sent is 2^64 - 2. Sealing with it moves the counter to UINT64_MAX, which
  // serves as the exhausted state and is never put on a record, so no nonce repeats through
  // wraparound.
  EXPECT_EQ(to_hex(std::span(f.packet).subspan(3, 8)), "fffffffffffffffe");
  EXPECT_EQ(f.client.seal_record(RecordKind::Intent, bytes_of("x"), f.packet).error(),
            ReducedError::of(K::CounterExhausted));
  EXPECT_EQ(f.client.send_counter(), UINT64_MAX);
}

TEST(Records, OpenChecksInOrder) {
  RecordFixture f;
  const auto good = f.from_server(RecordKind::Downstream, bytes_of("frame"));
  const auto opened = f.client.open_record(good, f.scratch);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->kind, 2);
  EXPECT_EQ(std::string(opened->data.begin(), opened->data.end()), "frame");
  // The first opening marked counter 0, so the identical datagram is now a replay.
  EXPECT_EQ(f.client.open_record(good, f.scratch).error(), ReducedError::replay(0));

  // A header with counter 9 and a single byte after it. Twelve bytes pass the length check but
  // cannot hold a 16-byte tag, so authentication fails; cutting it to the bare 11-byte header
  // makes it malformed instead.
  std::vector<std::uint8_t> twelve = {4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0};
  std::vector<std::uint8_t> eleven(twelve.begin(), twelve.begin() + 11);
  // This copy and the wrong_version one reuse counter 0, which is already marked. They still
  // report their header errors rather than a replay, which shows that type and version are checked
  // first.
  auto wrong_type = good;
  wrong_type[0] = 3;
  auto wrong_version = good;
  wrong_version[2] = 2;
  auto tampered = f.from_server(RecordKind::Downstream, bytes_of("frame"));
  // Flipping one bit of the tag is undone by the same operation after the loop, which restores the
  // genuine record.
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    ReducedError expected;
  };
  const Case cases[] = {
      {"12 bytes", twelve, ReducedError::of(K::Aead)},
      {"11 bytes", eleven, ReducedError::malformed(phrase::DATA_RECORD)},
      {"type 3", wrong_type, ReducedError::malformed(phrase::DATA_RECORD)},
      {"version 2", wrong_version, ReducedError::unknown_version(2, 1)},
      {"corrupt tag", tampered, ReducedError::of(K::Aead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.client.open_record(c.bytes, f.scratch).error(), c.expected);
  }
  // The tampered record's counter (1) was not marked: the genuine copy still opens.
  tampered.back() ^= 1;
  EXPECT_TRUE(f.client.open_record(tampered, f.scratch).has_value());
}

TEST(Records, EmptyPlaintextIsMarkedThenReplayed) {
  RecordFixture f;
  // An authenticated record with no kind byte, sealed directly with the server's key.
  crypto::ChaCha20Poly1305 sealer(f.keys.server_to_client.view(), crypto::ChaCha20Poly1305::Direction::Seal);
  // Header plus tag with no ciphertext between them, because the plaintext lacks even the kind
  // byte.
  std::vector<std::uint8_t> datagram(11 + 16);
  const auto header = record_header(9);
  std::copy(header.begin(), header.end(), datagram.begin());
  sealer.seal(record_nonce(9), header, {}, std::span(datagram).subspan(11));
  // The tag is valid, so counter 9 is marked before the missing kind byte is noticed. That is why
  // the second attempt reports a replay and not an empty record again.
  EXPECT_EQ(f.client.open_record(datagram, f.scratch).error(), ReducedError::malformed(phrase::EMPTY_RECORD));
  EXPECT_EQ(f.client.open_record(datagram, f.scratch).error(), ReducedError::replay(9));
}

TEST(ReplayWindow, Table) {
  ReplayWindow w;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The window covers the highest counter and the 63 below it. With 200 highest, 137 is the oldest
  // accepted and 136 is too old; after 201 the oldest is 138. Jumping to 265 moves the lower edge
  // to 202, so 201 is refused while 202, not seen before, is accepted.
  const Step steps[] = {
      {0, true},   {0, false},  {200, true}, {150, true}, {150, false}, {137, true},
      {136, false}, {201, true}, {200, false}, {138, true}, {137, false}, {201 + 64, true},
      {201, false}, {202, true},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++ << " counter " << s.counter);
    EXPECT_EQ(w.accept(s.counter), s.accepted);
  }
  EXPECT_EQ(w.highest(), 265u);
  // Repeats and counters that are too old both count: 0, 150, 136, 200, 137 and 201.
  EXPECT_EQ(w.rejected(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Control reassembly
// ---------------------------------------------------------------------------------------------

std::vector<std::uint32_t> released_sequences(const ControlReassembly::Released& r) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < r.size(); ++i) out.push_back(static_cast<std::uint32_t>(r[i][0]));
  return out;
}

TEST(ControlReassembly, Table) {
  ControlReassembly r;
  auto offer = [&](std::uint32_t seq) {
    const std::uint8_t message[] = {static_cast<std::uint8_t>(seq), 0xEE};
    return r.accept(seq, message);
  };
  struct Step {
    std::uint32_t seq;
    std::vector<std::uint32_t> released;
    std::uint32_t next;
  };
  // Sequences 2 and 1 wait for the gap at 0, and the repeated 2 is absorbed without an error.
  // Offering 0 releases the whole run 0, 1, 2 and moves next to 3; the late 1 is then accepted but
  // releases nothing, and 3 passes straight through.
  const Step steps[] = {
      {2, {}, 0}, {1, {}, 0}, {2, {}, 0}, {0, {0, 1, 2}, 3}, {1, {}, 3}, {3, {3}, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seq);
    const auto got = offer(s.seq);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(released_sequences(*got), s.released);
    EXPECT_EQ(r.next(), s.next);
  }
  EXPECT_EQ(r.peak(), 3u);  // 0 is held beside 1 and 2 before the run is released
}

TEST(ControlReassembly, WindowAndEnvelopeLimits) {
  ControlReassembly r;
  const std::uint8_t m[] = {1};
  // While next is 0 the window spans 0 to 31, so 31 is the furthest that can be held and 32 is
  // refused and counted as an overflow.
  ASSERT_TRUE(r.accept(31, m).has_value());
  EXPECT_EQ(r.accept(32, m).error(), ReducedError::of(K::Capacity));
  EXPECT_EQ(r.overflows(), 1u);
  const std::vector<std::uint8_t> big(1025, 0);
  // Sequence 0 is the one being waited for, yet the 1025-byte message is still refused for its
  // size. The refusal does not use up the sequence, because 0 is accepted later with 1024 bytes.
  EXPECT_EQ(r.accept(0, big).error(), ReducedError::malformed(phrase::INVALID_CONTROL_ENVELOPE));
  // The sequence reserved for acknowledgements may not carry a control message, and it is reported
  // as an invalid envelope rather than as a window overflow.
  EXPECT_EQ(r.accept(ACK_ENVELOPE_SEQUENCE, m).error(), ReducedError::malformed(phrase::INVALID_CONTROL_ENVELOPE));
  const std::vector<std::uint8_t> max(1024, 7);
  // Filling the gap releases all 32, in order, with their bytes.
  for (std::uint32_t s = 1; s < 31; ++s) ASSERT_TRUE(r.accept(s, m).has_value());
  // With 31 already held, the loop adds 1 to 30. Sequence 0 is then the 32nd entry, which fills
  // the window to its peak just before everything is released and none stay held.
  const auto all = r.accept(0, max);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 32u);
  EXPECT_EQ((*all)[0].size(), 1024u);
  EXPECT_EQ(r.next(), 32u);
  EXPECT_EQ(r.peak(), 32u);
  EXPECT_EQ(r.held(), 0u);
}

TEST(OriginalFrame, OnlyOutcomesAreRefused) {
  const auto terminal = hex("07 00000001 0000000000000064 01 03");
  const auto revoked = hex("08 00000005 0000000000000064 02");
  const auto heartbeat = hex("03 0000000000000001 0000000000000064");
  const auto bad_terminal = hex("07 00000001 0000000000000064 05 00");  // outcome 5: does not decode
  // A frame is refused only when it decodes as one of the two outcome messages, tags 07 and 08.
  // The undecodable frame with tag 07 and the empty one pass, so success here does not mean that a
  // frame is well formed, and decoding errors must be handled elsewhere.
  EXPECT_EQ(check_original_frame(terminal).error(), ReducedError::malformed(phrase::ORIGINAL_OUTCOME_ENVELOPE_REQUIRED));
  EXPECT_EQ(check_original_frame(revoked).error(), ReducedError::malformed(phrase::ORIGINAL_OUTCOME_ENVELOPE_REQUIRED));
  EXPECT_TRUE(check_original_frame(heartbeat).has_value());
  EXPECT_TRUE(check_original_frame(bad_terminal).has_value());
  EXPECT_TRUE(check_original_frame({}).has_value());
}

}  // namespace
}  // namespace session_test
}  // namespace sl_transport
