/*
 * Checks the control message codec byte by byte in both directions. Small builders make one valid
 * world, admission reply and operator credential, and the tests encode them, decode them or damage
 * them one field at a time. Expected bytes are written out as hex, so a layout change that encode
 * and decode share still fails. Each error is compared with its sizes or values, which also pins
 * the order in which the checks run. The tests share only constants and fresh values from the
 * builders, so they can run in any order.
 */
#include "sl_transport/control.hpp"

#include <gtest/gtest.h>

#include "support/test_bytes.hpp"

namespace sl_transport {
namespace control_test {
namespace {

using namespace sl_transport::test;
using CE = ControlError;
using CK = ControlError::Kind;
using M = ControlMessage;
namespace crypto = sl_platform::crypto;

// Unwraps the result with value(), so the fill bytes have to give an identity that create()
// accepts. The two defaults differ, which makes a swap of instance and gameplay show up in the
// encoded bytes.
WorldIdentity world(std::uint8_t instance = 0x11, std::uint8_t gameplay = 0x22) {
  return WorldIdentity::create(filled<16>(instance), filled<32>(gameplay)).value();
}

// Takes 12 bytes on the wire, 4 for the 7 and 8 for the 0xff, both big-endian: 00000007
// 00000000000000ff.
const sl_intent::CatalogIdentity CATALOG{7, 0xff};

// The integer fields carry counting bytes and the arrays one repeated byte each, so a field
// written at the wrong offset or in the wrong byte order is visible in the hex. The numbers in
// word0, word4, word12 and word62 match their offsets in the body. next_intent_seq has to stay
// nonzero, because encode refuses a zero floor.
AdmissionReply admission() {
  AdmissionReply r{.word0 = 0x01020304,
                   .word4 = 0x0506070809101112,
                   .word12 = 0x1314,
                   .protocol_echo = 12,
                   .catalog = CATALOG,
                   .token = filled<32>(0x5A),
                   .word62 = 0x2122232425262728,
                   .next_intent_seq = 100,
                   .world = world()};
  return r;
}

// Built anew for each use, because authenticate() takes its credential by value and moves it into
// the message.
Credential operator_credential() {
  const auto token = filled<32>(0xC1);
  return Credential{Credential::OperatorProvisioned{crypto::SecretBytes<32>(std::span<const std::uint8_t, 32>(token))}};
}

M authenticate(Credential credential) { return M{M::Authenticate{PROTOCOL_CONSTANT, CATALOG, world(), std::move(credential)}}; }

// Uses EXPECT because gtest's ASSERT macros only work in functions returning void. A failed encode
// is recorded and gives an empty string, so the caller's comparison fails too and the missing
// bytes are not dereferenced.
std::string encoded_hex(const M& m) {
  const auto bytes = m.encode();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? to_hex(*bytes) : std::string();
}

// Terminal: kind 7, seq, tick, outcome 1 (rejected), detail 3.
const std::vector<std::uint8_t> TERMINAL = hex("07 00000001 0000000000000064 01 03");

// Every message starts with a 3-byte head: the version 6 in two bytes, then the discriminator.
// Ack{5} is therefore 0006, 0c, 00000005. These strings are the wire format itself, so a change
// here means that existing peers no longer understand the message.
TEST(ControlCodec, GoldenBytes) {
  EXPECT_EQ(encoded_hex(M{M::Ack{5}}), "00060c00000005");
  EXPECT_EQ(encoded_hex(M{M::Refusal{RefusalReason::Catalog}}), "00060303");
  EXPECT_EQ(encoded_hex(M{M::StartupStatus{10}}), "0006070a");
  EXPECT_EQ(encoded_hex(M{M::Probe{1, filled<16>(0xEE)}}), "000608" "0000000000000001" + std::string(32, 'e'));
  EXPECT_EQ(encoded_hex(M{M::DeliveryReceipt{2, filled<32>(0x0D)}}),
            "00060b" "0000000000000002" + to_hex(filled<32>(0x0D)));
  // The outcome has a one-byte length in front. TERMINAL is 1 + 4 + 8 + 1 + 1 = 15 bytes, hence
  // 0f.
  EXPECT_EQ(encoded_hex(M{M::OriginalOutcome{3, TERMINAL}}), "00060a" "0000000000000003" "0f" + to_hex(TERMINAL));
  const auto startup = hex("aabb");
  // Startup payloads and reliable frames have a two-byte length instead, here 0002 for aabb.
  EXPECT_EQ(encoded_hex(M{M::StartupRequest{startup}}), "0006050002aabb");
  EXPECT_EQ(encoded_hex(M{M::StartupReply{9, startup}}), "00060600000000000000090002aabb");
  EXPECT_EQ(encoded_hex(M{M::ReliableFrame{startup}}), "0006040002aabb");

  // Admission reply: every field at its offset (head 3 + body offset).
  const auto adm = M{admission()}.encode().value();
  // Head 3 plus body 4 + 8 + 2 + 4 + 12 + 32 + 8 + 4 + 16 + 32 = 122. The ASSERT also guards the
  // subspan calls below, which are undefined past the end of the buffer.
  ASSERT_EQ(adm.size(), 125u);
  EXPECT_EQ(to_hex(std::span(adm).first(3)), "000602");
  EXPECT_EQ(to_hex(std::span(adm).subspan(3, 4)), "01020304");
  EXPECT_EQ(to_hex(std::span(adm).subspan(7, 8)), "0506070809101112");
  EXPECT_EQ(to_hex(std::span(adm).subspan(15, 2)), "1314");
  EXPECT_EQ(to_hex(std::span(adm).subspan(17, 4)), "0000000c");
  EXPECT_EQ(to_hex(std::span(adm).subspan(21, 12)), "0000000700000000000000ff");
  EXPECT_EQ(to_hex(std::span(adm).subspan(33, 32)), to_hex(filled<32>(0x5A)));
  EXPECT_EQ(to_hex(std::span(adm).subspan(65, 8)), "2122232425262728");
  EXPECT_EQ(to_hex(std::span(adm).subspan(73, 4)), "00000064");
  EXPECT_EQ(to_hex(std::span(adm).subspan(77, 16)), to_hex(filled<16>(0x11)));
  EXPECT_EQ(to_hex(std::span(adm).subspan(93, 32)), to_hex(filled<32>(0x22)));

  // Authenticate with an operator credential: constant, catalog, instance, gameplay, kind, token.
  const auto auth = authenticate(operator_credential()).encode().value();
  // The fixed part of the body is 4 + 12 + 16 + 32 = 64 bytes. The credential kind therefore sits
  // at 3 + 64 = 67 and its token starts at 68.
  ASSERT_EQ(auth.size(), 3u + 64 + 1 + 32);
  EXPECT_EQ(to_hex(std::span(auth).first(7)), "0006010000000c");
  EXPECT_EQ(to_hex(std::span(auth).subspan(7, 12)), "0000000700000000000000ff");
  EXPECT_EQ(to_hex(std::span(auth).subspan(19, 16)), to_hex(filled<16>(0x11)));
  EXPECT_EQ(auth[67], 1);
  EXPECT_EQ(to_hex(std::span(auth).subspan(68)), to_hex(filled<32>(0xC1)));
}

// Covers all twelve discriminators and all four credential kinds. The byte vectors are named
// locals because a ReliableFrame only points at its bytes, so they must outlive the messages.
TEST(ControlCodec, RoundTripsEveryMessage) {
  const auto frame = hex("03 0000000000000001 0000000000000064");
  const auto startup = hex("0102");
  auto secret = [](std::string_view s) { return crypto::SecretBuffer(s); };
  std::vector<M> messages;
  messages.push_back(authenticate(operator_credential()));
  messages.push_back(authenticate(Credential{Credential::Opaque{secret("opaque bytes")}}));
  // Differs on every run, which is fine because the loop compares only the message with its own
  // re-encoding.
  messages.push_back(authenticate(Credential{Credential::Token{crypto::SecretBytes<32>::random()}}));
  messages.push_back(authenticate(Credential{Credential::BrowserAuthorization{
      secret("code"), secret("verifier"), secret("http://127.0.0.1:5000/callback")}}));
  messages.push_back(M{admission()});
  messages.push_back(M{M::Refusal{RefusalReason::Capacity}});
  messages.push_back(M{M::StartupRequest{startup}});
  messages.push_back(M{M::StartupReply{77, startup}});
  messages.push_back(M{M::StartupStatus{3}});
  messages.push_back(M{M::ReliableFrame{frame}});
  messages.push_back(M{M::Probe{5, filled<16>(1)}});
  messages.push_back(M{M::ProbeReply{5, filled<16>(1)}});
  messages.push_back(M{M::OriginalOutcome{8, TERMINAL}});
  messages.push_back(M{M::DeliveryReceipt{8, filled<32>(3)}});
  messages.push_back(M{M::Ack{0xFFFFFFFE}});
  for (const auto& m : messages) {
    // Names the failing message by its discriminator. The four Authenticate messages all show 1
    // here.
    SCOPED_TRACE(static_cast<int>(m.discriminator()));
    const auto bytes = m.encode();
    ASSERT_TRUE(bytes.has_value());
    // encoded_size() has to agree with what encode really writes, the head included.
    EXPECT_EQ(bytes->size(), m.encoded_size());
    const auto back = M::decode(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->value.index(), m.value.index());
    // Encoding the decoded message again exposes a field that decode dropped or altered, without
    // needing an equality operator on every message type.
    EXPECT_EQ(back->encode().value(), *bytes);
  }
  // Two fields swapped alike in encode and decode would pass the loop above, so the fields of
  // Authenticate and of the admission reply are also compared directly with their sources.
  const auto auth = M::decode(authenticate(operator_credential()).encode().value()).value();
  const auto& a = std::get<M::Authenticate>(auth.value);
  EXPECT_TRUE(a.credential == operator_credential());
  EXPECT_EQ(a.world, world());
  EXPECT_EQ(a.catalog, CATALOG);
  EXPECT_EQ(std::get<AdmissionReply>(M::decode(M{admission()}.encode().value())->value), admission());
}

TEST(ControlCodec, EncodeLimits) {
  auto too_large = [](const M& m) { return m.encode().error(); };
  // One payload on each side of two limits. A frame of 1019 bytes plus the 3-byte head and 2-byte
  // length fills the 1024-byte message exactly.
  const std::vector<std::uint8_t> f1019(1019, 0x03), f1020(1020, 0x03), s65(65, 1), s64(64, 1);
  EXPECT_EQ(M{M::ReliableFrame{f1019}}.encode().value().size(), 1024u);
  // Encode reports the size of the whole message here, 1025 of 1024, while decode reports the
  // declared frame length, 1020 of 1019. The startup and credential limits are reported as payload
  // sizes on both sides.
  EXPECT_EQ(too_large(M{M::ReliableFrame{f1020}}), CE::too_large(1024, 1025));
  EXPECT_EQ(too_large(M{M::StartupRequest{s65}}), CE::too_large(64, 65));
  EXPECT_EQ(too_large(M{M::StartupReply{1, s65}}), CE::too_large(64, 65));
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_TRUE((M{M::StartupReply{1, s64}}.encode().has_value()));
  EXPECT_EQ(too_large(authenticate(Credential{Credential::Opaque{crypto::SecretBuffer(std::vector<std::uint8_t>(901, 1))}})),
            CE::too_large(900, 901));
  EXPECT_TRUE(authenticate(Credential{Credential::Opaque{crypto::SecretBuffer(std::vector<std::uint8_t>(900, 1))}})
                  .encode()
                  .has_value());
  auto browser = [](std::size_t code, std::size_t verifier, std::size_t uri) {
    return authenticate(Credential{Credential::BrowserAuthorization{
        crypto::SecretBuffer(std::vector<std::uint8_t>(code, 'c')), crypto::SecretBuffer(std::vector<std::uint8_t>(verifier, 'v')),
        crypto::SecretBuffer(std::vector<std::uint8_t>(uri, 'u'))}});
  };
  // Code, verifier and URI are checked in that order. All three are too long here, and the error
  // names the code's limit of 512. Verifier and URI share the limit 128 and so give the same
  // error, which is why the last refusal brings the verifier back into range to reach the URI
  // check.
  EXPECT_EQ(too_large(browser(513, 129, 129)), CE::too_large(512, 513));
  EXPECT_EQ(too_large(browser(512, 129, 129)), CE::too_large(128, 129));
  EXPECT_EQ(too_large(browser(512, 128, 129)), CE::too_large(128, 129));
  EXPECT_TRUE(browser(512, 128, 128).encode().has_value());

  EXPECT_EQ((M{M::Probe{0, filled<16>(1)}}.encode().error().display()), "serial must be nonzero");
  EXPECT_EQ((M{M::Probe{1, {}}}.encode().error().display()), "nonce must be nonzero");
  EXPECT_EQ((M{M::ProbeReply{1, {}}}.encode().error()), CE::simple(CK::InvalidNonce));
  EXPECT_EQ((M{M::DeliveryReceipt{0, {}}}.encode().error()), CE::simple(CK::InvalidSerial));
  auto floor = admission();
  floor.next_intent_seq = 0;
  EXPECT_EQ(M{floor}.encode().error(), CE::simple(CK::InvalidSequenceFloor));
  // A frame of kind 3, where an outcome needs kind 7. It is the wrong kind, long_terminal has the
  // right kind but 50 bytes too many, and the third case is empty. All three give the same
  // InvalidOutcome.
  const auto heartbeat = hex("03 0000000000000001 0000000000000064");
  std::vector<std::uint8_t> long_terminal = TERMINAL;
  long_terminal.resize(65, 0);
  EXPECT_EQ((M{M::OriginalOutcome{1, heartbeat}}.encode().error()), CE::simple(CK::InvalidOutcome));
  EXPECT_EQ((M{M::OriginalOutcome{1, long_terminal}}.encode().error()), CE::simple(CK::InvalidOutcome));
  EXPECT_EQ((M{M::OriginalOutcome{1, {}}}.encode().error()), CE::simple(CK::InvalidOutcome));
  // The outcome is valid here, so only the zero serial can be refused.
  EXPECT_EQ((M{M::OriginalOutcome{0, TERMINAL}}.encode().error()), CE::simple(CK::InvalidSerial));
}

// Decoding refusals, each in its place in the check order.
TEST(ControlCodec, DecodeCheckOrder) {
  // The 64-byte fixed part of Authenticate as 128 hex digits. The second string zeroes both halves
  // of the world, 16 + 32 bytes or 96 digits, and is otherwise the same.
  const std::string auth_body_ok = "0000000c" "0000000700000000000000ff" + to_hex(filled<16>(0x11)) + to_hex(filled<32>(0x22));
  const std::string auth_body_zero_world = "0000000c" "0000000700000000000000ff" + std::string(96, '0');
  const std::string token = to_hex(filled<32>(0xC1));
  const std::string adm = to_hex(M{admission()}.encode().value());
  // Drops the 6 digits of the head, so offsets into this string are twice the body offsets. The
  // sequence floor at body offset 70 is digits 140 to 147, and the world fills the rest from 148.
  const std::string adm_body = adm.substr(6);
  // In the expected errors, truncated and trailing give the size needed and the size present,
  // counted over the whole message. too_large gives the limit and the value, and
  // unknown_discriminant the value and the highest one known.
  struct Case {
    const char* name;
    std::string hex_bytes;
    ControlError expected;
  };
  // Truncation is found step by step, so the needed size reaches only as far as the next read.
  // "auth opaque short" declares 10 bytes: 3 + 64 + 1 + 2 + 10 = 80 needed, 72 present. "auth
  // verifier missing" stops after the code at 71 and needs two more for the next length, so 73.
  // Rows with two defects fix the order: a zero world with a short token reports the token, and a
  // zero probe serial wins over a trailing byte.
  const Case cases[] = {
      {"too short head", "0006", CE::truncated(3, 2)},
      {"empty", "", CE::truncated(3, 0)},
      {"version 5", "00050c00000005", CE::unknown_version(5, 6)},
      {"discriminator 13", "00060d", CE::unknown_discriminant(13, 12)},
      {"discriminator 0", "000600", CE::unknown_discriminant(0, 12)},
      {"refusal 7", "00060307", CE::unknown_discriminant(7, 6)},
      {"refusal 0", "00060300", CE::unknown_discriminant(0, 6)},
      {"refusal trailing", "0006030101", CE::trailing(4, 5)},
      {"ack short", "00060c000000", CE::truncated(7, 6)},
      {"ack long", "00060c0000000000", CE::trailing(7, 8)},
      // Authenticate: body, kind byte, kind, then the credential, trailing bytes, world.
      {"auth body 63", "000601" + auth_body_ok.substr(0, 126), CE::truncated(67, 66)},
      {"auth no kind", "000601" + auth_body_ok, CE::truncated(68, 67)},
      {"auth kind 5", "000601" + auth_body_ok + "05", CE::unknown_discriminant(5, 4)},
      {"auth kind 0", "000601" + auth_body_ok + "00", CE::unknown_discriminant(0, 4)},
      {"auth token short", "000601" + auth_body_ok + "01" + token.substr(0, 62), CE::truncated(100, 99)},
      {"auth token trailing", "000601" + auth_body_ok + "03" + token + "00", CE::trailing(100, 101)},
      {"auth opaque no length", "000601" + auth_body_ok + "0200", CE::truncated(70, 69)},
      {"auth opaque 901", "000601" + auth_body_ok + "020385", CE::too_large(900, 901)},
      {"auth opaque short", "000601" + auth_body_ok + "02000aaabb", CE::truncated(80, 72)},
      {"auth code 513", "000601" + auth_body_ok + "040201", CE::too_large(512, 513)},
      {"auth verifier missing", "000601" + auth_body_ok + "040001aa", CE::truncated(73, 71)},
      {"auth verifier 129", "000601" + auth_body_ok + "040001aa0081", CE::too_large(128, 129)},
      {"auth uri 129", "000601" + auth_body_ok + "040001aa0001bb0081", CE::too_large(128, 129)},
      {"auth zero world", "000601" + auth_body_zero_world + "01" + token, CE::simple(CK::InvalidWorldIdentity)},
      {"auth zero world, short token", "000601" + auth_body_zero_world + "01" + token.substr(2), CE::truncated(100, 99)},
      // Admission reply: exact length, then the sequence floor, then the world.
      {"admission 121", "000602" + adm_body.substr(0, 242), CE::truncated(125, 124)},
      {"admission 123", "000602" + adm_body + "00", CE::trailing(125, 126)},
      {"admission floor", "000602" + adm_body.substr(0, 140) + "00000000" + adm_body.substr(148),
       CE::simple(CK::InvalidSequenceFloor)},
      {"admission world", "000602" + adm_body.substr(0, 148) + std::string(96, '0'), CE::simple(CK::InvalidWorldIdentity)},
      // Reliable frame: length field, limit, exact length.
      {"frame no length", "00060400", CE::truncated(5, 4)},
      {"frame declares 1020", "00060403fc" + std::string(20, 'a'), CE::too_large(1019, 1020)},
      {"frame short", "0006040003aabb", CE::truncated(8, 7)},
      {"frame trailing", "0006040001aabb", CE::trailing(6, 7)},
      // Startup request and reply.
      {"startup request no length", "000605", CE::truncated(5, 3)},
      {"startup request 65", "0006050041", CE::too_large(64, 65)},
      {"startup request short", "0006050002aa", CE::truncated(7, 6)},
      {"startup reply no value", "00060600000000", CE::truncated(11, 7)},
      {"startup reply no length", "0006060000000000000001", CE::truncated(13, 11)},
      {"startup reply trailing", "000606000000000000000100" "00" "ff", CE::trailing(13, 14)},
      {"startup status 11", "0006070b", CE::unknown_discriminant(11, 10)},
      {"startup status 0", "00060700", CE::unknown_discriminant(0, 10)},
      // Probe and reply: body, serial before the exact length, then the nonce.
      {"probe 23", "000608" + std::string(46, '1'), CE::truncated(27, 26)},
      {"probe serial 0 trailing", "000608" "0000000000000000" + std::string(34, '1'), CE::simple(CK::InvalidSerial)},
      {"probe trailing", "000608" "0000000000000001" + std::string(34, '1'), CE::trailing(27, 28)},
      {"probe zero nonce", "000609" "0000000000000001" + std::string(32, '0'), CE::simple(CK::InvalidNonce)},
      // Original outcome: body, serial, exact length, outcome.
      {"outcome 8", "00060a" "0000000000000001", CE::truncated(12, 11)},
      {"outcome serial 0", "00060a" "0000000000000000" "0f", CE::simple(CK::InvalidSerial)},
      {"outcome short", "00060a" "0000000000000001" "0f" + to_hex(TERMINAL).substr(2), CE::truncated(27, 26)},
      {"outcome heartbeat", "00060a" "0000000000000001" "11" "030000000000000001" "0000000000000064",
       CE::simple(CK::InvalidOutcome)},
      {"outcome empty", "00060a" "0000000000000001" "00", CE::simple(CK::InvalidOutcome)},
      // Delivery receipt.
      {"receipt 39", "00060b" + std::string(78, '1'), CE::truncated(43, 42)},
      {"receipt serial 0", "00060b" + std::string(16, '0') + std::string(66, '1'), CE::simple(CK::InvalidSerial)},
      {"receipt trailing", "00060b" "0000000000000001" + std::string(66, '1'), CE::trailing(43, 44)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.hex_bytes);
    const auto r = M::decode(bytes);
    // An input that is wrongly accepted ends the whole test here, since error() may only be read
    // when there is no value. The trace names the row.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
  }
  // Over 1024 bytes: TooLarge before anything else, even with a good head.
  std::vector<std::uint8_t> big(1025, 0);
  // Version 6 and discriminator 4, a valid ReliableFrame head, so only the total size can cause
  // the refusal.
  big[1] = 6;
  big[2] = 4;
  EXPECT_EQ(M::decode(big).error(), CE::too_large(1024, 1025));
  big.resize(1024);
  // 0x03FB is 3 * 256 + 251 = 1019, and 5 + 1019 gives exactly 1024. The frame content is all
  // zeros and is still accepted, so decode does not look inside a reliable frame.
  big[3] = 0x03;
  big[4] = 0xFB;  // declares 1019, has 1019
  EXPECT_TRUE(M::decode(big).has_value());
  // A decoded frame borrows the input.
  const auto frame = hex("0006040002aabb");
  const auto decoded = M::decode(frame).value();
  // The frame starts after the 3-byte head and the 2-byte length. Whoever keeps a decoded message
  // has to keep the input buffer alive as well.
  EXPECT_EQ(std::get<M::ReliableFrame>(decoded.value).frame.data(), frame.data() + 5);
}

// The discriminator follows from the message type alone, so the fields may hold values that encode
// would refuse, such as serial 0 in the OriginalOutcome. A new message type needs a line here and
// a higher maximum in the unknown_discriminant rows above, which now expect 12.
TEST(ControlCodec, DiscriminatorsFollowTheWireTable) {
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(authenticate(operator_credential()).discriminator(), 1);
  EXPECT_EQ(M{admission()}.discriminator(), 2);
  EXPECT_EQ(M{M::Refusal{}}.discriminator(), 3);
  EXPECT_EQ(M{M::ReliableFrame{none}}.discriminator(), 4);
  EXPECT_EQ(M{M::StartupRequest{none}}.discriminator(), 5);
  EXPECT_EQ((M{M::StartupReply{0, none}}.discriminator()), 6);
  EXPECT_EQ(M{M::StartupStatus{1}}.discriminator(), 7);
  EXPECT_EQ(M{M::Probe{}}.discriminator(), 8);
  EXPECT_EQ(M{M::ProbeReply{}}.discriminator(), 9);
  EXPECT_EQ((M{M::OriginalOutcome{0, none}}.discriminator()), 10);
  EXPECT_EQ(M{M::DeliveryReceipt{}}.discriminator(), 11);
  EXPECT_EQ(M{M::Ack{}}.discriminator(), 12);
}

}  // namespace
}  // namespace control_test
}  // namespace sl_transport
