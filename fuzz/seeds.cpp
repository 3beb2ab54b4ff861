// Writes the generated seeds of the fuzz targets into <corpus>/<target>/, one file per seed named
// by its content's SHA-256 prefix, from the product's own writers and the tests' fixtures.
// Usage: fuzz_seeds <corpus directory>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sl_client_core/bug_report/json.hpp"
#include "sl_client_core/ring.hpp"
#include "sl_client_core/track.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_intent/codec.hpp"
#include "sl_intent/replication.hpp"
#include "sl_intent_keyboard_json.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"
#include "sl_platform/png.hpp"
#include "sl_transport/control.hpp"
#include "sl_transport/session.hpp"
#include "bug_report/fixtures.hpp"
#include "content_builders/glb_builder.hpp"
#include "support/pack_builder.hpp"
#include "support/world_chain.hpp"
#include "support/world_content.hpp"
#include "support/wire_fixtures.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace json = sl_platform::json;

// Set once by main before the seed functions run; each seed is written beneath it.
std::filesystem::path g_root;

// The name is the first 16 hex digits (8 bytes) of the content's hash. Equal content for one
// target therefore lands in one file, and a second run rewrites the same files instead of adding
// more.
void seed(const std::string& target, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = g_root / target;
  // An existing directory is not an error here. One that cannot be created throws, and nothing in
  // this program catches it, so the run ends there.
  std::filesystem::create_directories(dir);
  const std::string name = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(bytes)).substr(0, 16);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Lets string literals and JSON text be seeds; the view's length leaves out a literal's
// terminating zero.
void seed(const std::string& target, std::string_view text) {
  seed(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void wire_seeds() {
  using namespace sl_intent;
  // One frame for each of seven intent kinds. Signed fields get values on both sides of zero, and
  // the flag is true in Move and false in MoveAim.
  const IntentFrame frames[] = {
      {IntentKind::Move{1000, -1000, true}, 300, 7},
      {IntentKind::Cycle{2}, 1, 2},
      {IntentKind::Ack{9}, 5, 6},
      {IntentKind::Primary{3, 10, -10, PrimaryMode::Mode0}, 8, 9},
      {IntentKind::MoveAim{1, 2, 3000, -4000, false}, 10, 11},
      {IntentKind::Code{1}, 12, 13},
      {IntentKind::Bare{}, 14, 15},
  };
  for (const auto& f : frames) {
    std::array<std::uint8_t, 128> out{};
    // The encoder returns the bytes it used, so only that part of the 128-byte buffer is written.
    // A frame it declines to encode simply leaves no seed.
    if (auto n = encode_intent_frame(f, out)) seed("intent_frame", std::span(out).first(*n));
  }
  StateHead head;
  head.seq = 3;
  head.world_tick = 99;
  std::array<std::uint8_t, 2048> out{};
  std::vector<StateRecord> rows(2);
  // The two rows set different fields besides their ids, so the two-row frame holds two
  // differently filled records.
  rows[0].local_id = 1;
  rows[0].position_mm = std::pair{100, -200};
  rows[0].presentation = PresentationDefId::from_raw(4);
  rows[1].local_id = 2;
  rows[1].facing_ddeg = 900;
  rows[1].health = 50;
  for (std::size_t count : {0u, 1u, 2u}) {
    // The header's count has to agree with the rows passed, so it is set anew on each pass: 0
    // gives a frame with no rows, 2 takes both.
    head.records = static_cast<std::uint8_t>(count);
    if (auto n = encode_state_frame(head, std::span(rows).first(count), out)) seed("state_frame", std::span(out).first(*n));
  }
  seed("bindings", std::span<const std::uint8_t>(sl_intent_keyboard_json, sl_intent_keyboard_json_size));
  // Downstream frames as the transport's tests send them: a heartbeat (kind 3, subscription 1,
  // tick 7), a terminal outcome and a revocation.
  seed("downstream_frame", Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7});
  // These two are 15 and 14 bytes long, against the heartbeat's 17.
  seed("downstream_frame", Bytes{7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 100, 1, 3});
  seed("downstream_frame", Bytes{8, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 100, 2});
  const std::uint16_t ids[] = {1, 2, 3};
  // The header is reused from the state frames with seq 3 and world tick 99; its count was left at
  // 2 and must become 3 to match the ids.
  head.records = 3;
  if (auto n = encode_drop_frame(head, ids, out)) seed("drop_frame", std::span(out).first(*n));
}

void transport_seeds() {
  using namespace sl_transport;
  // Four seeds: each size comes with the 16-bit value 1 in both byte orders, as 0, 1 and as 1, 0.
  // The first byte goes with the size, 2 for 43 bytes and 3 for 99, and the rest is filler.
  for (std::size_t size : {43u, 99u}) {
    for (bool big_endian : {true, false}) {
      Bytes reply(size, 0x5a);
      reply[0] = size == 43 ? 2 : 3;
      reply[1] = big_endian ? 0 : 1;
      reply[2] = big_endian ? 1 : 0;
      seed("transport_reply", reply);
    }
  }
  // Record scripts: odd first byte, then (kind, counter step, length, data) items.
  seed("transport_record", Bytes{1, 0, 1, 3, 'a', 'b', 'c', 1, 1, 0, 2, 0, 1, 1, 205, 2, 'x', 'y'});
  seed("transport_record", Bytes{0, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const ControlMessage messages[] = {
      {ControlMessage::Ack{5}},
      {ControlMessage::DeliveryReceipt{7, {}}},
      {ControlMessage::Probe{3, {}}},
  };
  // Each message gives two seeds: its bare encoding, and two envelopes that both carry it.
  for (const auto& m : messages) {
    if (auto bytes = m.encode()) {
      seed("control_message", *bytes);
      // A four-byte header goes before the message. The size is cut to one byte, so it is right
      // only for encodings of up to 255 bytes, which a longer message added to the list would have
      // to respect.
      Bytes envelope{1, static_cast<std::uint8_t>(bytes->size()), 0, 0};
      envelope.insert(envelope.end(), bytes->begin(), bytes->end());
      Bytes two{0, static_cast<std::uint8_t>(bytes->size()), 0, 0};
      two.insert(two.end(), bytes->begin(), bytes->end());
      // The envelope starting with 0 goes first and the one starting with 1 follows in the same
      // buffer, so a reader has to use the first length to find the second header.
      two.insert(two.end(), envelope.begin(), envelope.end());
      seed("control_envelope", two);
    }
  }
  const std::string key(64, 'a');
  // The digit counts are deliberate: 30 zeros and "0b" make a 32-digit world instance, and the key
  // and the gameplay hash have 64 digits each. The text also holds a trailing comment and a
  // repeated def line.
  seed("kit", "schema_version 3\nendpoint 127.0.0.1:4000\nserver_key " + key + "\nworld_instance " + std::string(30, '0') +
                  "0b\ngameplay_sha256 " + std::string(64, 'c') +
                  "\ncatalog 7 00000000000000ff\ntick_period_ns 50000000 # a comment\nticks_per_emit 2\ndef 4\ndef 9\n");
  seed("token", "schema_version 1\ntoken " + std::string(64, 'f') + "\n");
  // The same two fields as above, with a leading comment line, CRLF line ends, upper-case digits
  // and a further word after the token.
  seed("token", "# operator token\r\nschema_version 1\r\ntoken " + std::string(64, 'A') + " ignored\r\n");
}

void content_seeds() {
  using namespace sl_content::testing;
  ContentDir content;
  // Documents for the specific targets are written in the pretty style; the json target below gets
  // the writer's default style.
  auto doc = [](const json::Value& v) { return json::write(v, {.style = json::Style::Pretty}); };
  seed("world_header", doc(content.world));
  seed("population", doc(content.population));
  seed("terrain", doc(content.terrain));
  seed("occluders", doc(content.occluders));
  seed("presentation_catalog", doc(content.catalog));
  seed("house_creation", doc(content.house_creation));
  seed("spectate", doc(content.spectate));
  seed("zone_assets", doc(content.zone));
  // The map's name is unused in these loops, since the file name comes from the content.
  for (const auto& [name, value] : content.archetypes) seed("archetype", doc(value));
  for (const auto& [name, value] : content.abilities) seed("ability", doc(value));
  for (const auto& [name, value] : content.routines) seed("routine", doc(value));
  for (const auto& [name, text] : content.scripts) seed("script", text);
  seed("world_layout", doc(fixture_layout()));
  PackBuilder pack;
  seed("pack_manifest", manifest_json(pack.manifest));
  for (const auto& value : {content.world, content.zone, fixture_layout()}) seed("json", json::write(value));
  seed("json", R"({"a":[1,-2,3.5,"x\u00e9",true,false,null,{}],"b":{"c":[]}})");
}

void client_seeds() {
  namespace br = sl_client_core::bug_report;
  seed("bug_report_draft", br::write_compact(bug_report_fixtures::full_draft()));
  seed("bug_report_draft", br::write_compact(bug_report_fixtures::minimal_draft()));
  seed("bug_report_snapshot", br::write_compact(bug_report_fixtures::full_snapshot()));
  seed("bug_report_diagnostics", br::write_compact(bug_report_fixtures::full_diagnostics()));
  // The default keyframe and a recording with no records are the plainest inputs for these two
  // targets.
  sl_client_core::Keyframe keyframe;
  seed("keyframe", sl_client_core::encode_keyframe(keyframe));
  sl_client_core::Recording recording;
  seed("recording", sl_client_core::write_highlight_recording(recording));
  // A highlight's recording under the fuzz target's catalog {7, 0xff}: its keyframe, a camera
  // sample and a heartbeat.
  sl_client_core::Keyframe catalogued;
  catalogued.catalog = sl_intent::CatalogIdentity{7, 0xff};
  sl_client_core::Recording highlight;
  sl_client_core::RingRecord first;
  first.kind = sl_client_core::RecordKind::Keyframe;
  // Ticks do not go backwards across the three records: the keyframe and the camera sample are at
  // 5, and the heartbeat runs from 5 to 6.
  first.first_tick = first.frame_tick = first.tick = 5;
  first.payload = sl_client_core::encode_keyframe(catalogued);
  highlight.records.push_back(first);
  sl_client_core::RingRecord camera;
  camera.kind = sl_client_core::RecordKind::Camera;
  camera.first_tick = camera.tick = 5;
  const auto sample = sl_client_core::CameraSample::of(5, sl_client_core::CameraRig{}, true, std::nullopt).encode();
  camera.payload.assign(sample.begin(), sample.end());
  highlight.records.push_back(camera);
  sl_client_core::RingRecord heartbeat;
  heartbeat.kind = sl_client_core::RecordKind::Downstream;
  heartbeat.first_tick = 5;
  heartbeat.tick = 6;
  // The heartbeat's last byte is its tick, 6, and agrees with the record's tick set above.
  heartbeat.payload = {3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6};
  highlight.records.push_back(heartbeat);
  seed("highlight", sl_client_core::write_highlight_recording(highlight));
}

void asset_seeds() {
  seed("glb", test_support::triangle_glb());
  // 4 by 4 pixels of 4 channels make 64 bytes, which has to match the width and height passed to
  // the encoder.
  const std::vector<std::uint8_t> rgba(4 * 4 * 4, 0x80);
  const sl_platform::png::TextChunk texts[] = {{"Comment", "seed"}};
  if (auto png = sl_platform::png::encode_rgba8(4, 4, rgba, texts, 1 << 16)) seed("png", *png);
}

void account_seeds() {
  // The two callbacks give the same parameters in opposite order; the second also has a percent
  // escape and a plus sign in its code.
  seed("signin_callback", "code=abc123&state=state0123456789abcdef");
  seed("signin_callback", "state=state0123456789abcdef&code=a%2Fb+c");
}

void automation_seeds() {
  // The shared start stops right after the verb key, so each line below supplies the verb's value
  // and the arguments, then two closing braces: one for args and one for the whole object.
  const std::string head =
      R"({"schema":"tessary.gui-drive.command/2","session":"0123456789abcdef0123456789abcdef","id":1,"verb":)";
  seed("drive_command", head + R"("hold","args":{"key":"q","ms":250}})");
  seed("drive_command", head + R"("camera","args":{"yaw_steps":-12,"pitch_steps":3,"zoom_steps":12}})");
  // The raw literal keeps \n as a backslash and a letter, which is a valid JSON escape; a real
  // line break inside the string would not be.
  seed("drive_command", head + R"("report_edit","args":{"field":"steps","text":"1. open the door\n"}})");
  seed("drive_command", head + R"("snapshot","args":{}})");
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is taken; otherwise nothing is written and the exit status is 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus directory>\n");
    return 2;
  }
  g_root = argv[1];
  wire_seeds();
  transport_seeds();
  content_seeds();
  client_seeds();
  asset_seeds();
  account_seeds();
  automation_seeds();
  return 0;
}
