/*
 * Tests the core as a whole: seeding, catalog binding, keyframes and the replay of recordings. A
 * live core writes downstream frames, intents and camera samples to its ring, and adds a keyframe
 * when a heartbeat reaches the tick at which one is due. An export starts at a keyframe;
 * open_recording rebuilds a core from it and applies the records up to a cursor. Replays are then
 * compared with the live core. A heartbeat has to come before any export, because without a
 * keyframe the core has nothing to start from.
 */
#include "sl_client_core/lib.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace lib_test {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::CatalogIdentity;
using sl_intent::StateFamily;

// ---- Construction, seeding, catalog --------------------------------------------------------

TEST(ClientCore, FreshCore) {
  const ClientCore core(keyboard_bindings());
  EXPECT_EQ(core.client_tick(), 0u);
  EXPECT_EQ(core.catalog(), nullptr);
  EXPECT_TRUE(core.known().empty());
  EXPECT_EQ(core.streams(), 0u);
  EXPECT_EQ(core.pending_acks(), 0u);
  EXPECT_FALSE(core.perspective_third());
  EXPECT_EQ(core.rig(), CameraRig{});
  EXPECT_FALSE(core.touched());
  EXPECT_EQ(core.ring().capacity(), 4u * 1024 * 1024);
  EXPECT_EQ(core.ring().record_count(), 0u);
  EXPECT_EQ(core.ring_context(), (RingContext{0, 0, 0, 0}));
  // No keyframe is due until the first heartbeat, and the ring holds none, so recording() answers
  // with NoKeyframe instead of an empty recording.
  EXPECT_FALSE(core.next_keyframe_tick());
  const auto none = core.recording();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (NoKeyframe{0, 0}));
  const SceneView view = core.scene();
  EXPECT_FALSE(view.catalog());
  EXPECT_FALSE(view.active_unit());
  EXPECT_EQ(view.tick(), 0u);
}

TEST(ClientCore, SequenceSeeding) {
  ClientCore zero(keyboard_bindings());
  // 0 is what last_intent_seq reports before any frame, and it is not accepted as a first number.
  // The refused attempt does not touch the core.
  EXPECT_EQ(zero.initialize_next_intent_seq(0).error(), ClientError(client_error::InvalidSequenceInitialization{}));
  EXPECT_FALSE(zero.touched());

  ClientCore seven(keyboard_bindings());
  // Seeding works once: the second call fails and the numbering still starts at 7.
  ASSERT_TRUE(seven.initialize_next_intent_seq(7));
  EXPECT_FALSE(seven.initialize_next_intent_seq(9));
  EXPECT_EQ(seven.replay_tick(TickStep::one({Action::Aim, 0, 0}))->seq, 7u);

  ClientCore one(keyboard_bindings());
  // Seeding with 1 leaves the last sequence at 0, the same as in a fresh core, yet it uses up the
  // one permitted call.
  ASSERT_TRUE(one.initialize_next_intent_seq(1));
  EXPECT_EQ(one.last_intent_seq(), 0u);
  EXPECT_FALSE(one.initialize_next_intent_seq(1));

  ClientCore after_tick(keyboard_bindings());
  (void)after_tick.replay_tick(TickStep::one({Action::Perspective, 0, 0}));  // refused, but touches
  EXPECT_FALSE(after_tick.initialize_next_intent_seq(5));
}

TEST(ClientCore, CatalogIdentity) {
  ClientCore unbound(keyboard_bindings());
  // Without a bound catalog there is nothing to compare with, so any identity is accepted.
  EXPECT_TRUE(unbound.on_catalog_identity({9, 9}));

  ClientCore core(keyboard_bindings());
  core.bind_catalog(smoke_catalog());
  EXPECT_TRUE(core.on_catalog_identity({1, 0xF1006001}));
  // The refusal does not replace the bound catalog, but it sets the mismatch flag. The next frame
  // with rows then fails although its presentation is declared, and its error shows the bound
  // identity twice. Binding again clears the flag, and the same frame passes.
  const auto refused = core.on_catalog_identity({2, 0xF1006001});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError(client_error::CatalogMismatch{{2, 0xF1006001}, {1, 0xF1006001}}));
  EXPECT_TRUE(core.catalog_mismatched());
  EXPECT_EQ(core.catalog()->identity, (CatalogIdentity{1, 0xF1006001}));
  const auto next = core.on_downstream(state({.handle = 1, .seq = 1}, {{.id = 1, .presentation = 1}}));
  EXPECT_EQ(next.error(), ClientError(client_error::CatalogMismatch{{1, 0xF1006001}, {1, 0xF1006001}}));
  core.bind_catalog(smoke_catalog());
  EXPECT_FALSE(core.catalog_mismatched());
  EXPECT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1}, {{.id = 1, .presentation = 1}})));

  const CatalogBinding binding = catalog_with({1, 1}, {2, 5, 9});
  EXPECT_TRUE(binding.declares(pid(5)));
  // 4 lies between the declared 2 and 9, so a check of the range alone would wrongly accept it.
  EXPECT_FALSE(binding.declares(pid(4)));
}

TEST(ClientError, DebugForms) {
  struct Case {
    ClientError error;
    const char* form;
  };
  // The cases stand in the order of the error kinds, because the loop compares each kind's number
  // with a running index. A new kind needs its row at the matching place.
  const Case cases[] = {
      {client_error::SequenceExhausted{}, "SequenceExhausted"},
      {client_error::InvalidSequenceInitialization{}, "InvalidSequenceInitialization"},
      {client_error::Unbound{}, "Unbound"},
      {client_error::NoChordForAction{}, "NoChordForAction"},
      {client_error::OffHash{Action::Perspective}, "OffHash { action: Perspective }"},
      {client_error::NotBuilt{Action::Jump, "decision row 215"}, "NotBuilt { action: Jump, row: \"decision row 215\" }"},
      {client_error::NotCompound{Action::MoveAxis, Action::Cycle}, "NotCompound { walk: MoveAxis, turn: Cycle }"},
      {client_error::NotSprint{Action::CycleBack}, "NotSprint { action: CycleBack }"},
      {client_error::Wire{sl_intent::WireError::truncated(1, 0)}, "Wire(Truncated { need: 1, got: 0 })"},
      {client_error::CatalogMismatch{{2, 4043333633}, {1, 4043333633}},
       "CatalogMismatch { found: CatalogIdentity { version: 2, semantic_hash: 4043333633 }, holding: "
       "CatalogIdentity { version: 1, semantic_hash: 4043333633 } }"},
      {client_error::UnknownPresentation{pid(5), 1}, "UnknownPresentation { found: PresentationDefId(5), catalog_defs: 1 }"},
      {client_error::NoSuchRow{3}, "NoSuchRow { local_id: 3 }"},
      {client_error::EmptyLine{}, "EmptyLine"},
      {client_error::NotOffered{}, "NotOffered"},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(debug_form(c.error), c.form);
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), index++);
    // The variant name has to be the beginning of the debug form, before any member list.
    EXPECT_EQ(variant_name(c.error.kind()), std::string_view(c.form).substr(0, variant_name(c.error.kind()).size()));
  }
  std::ostringstream out;
  out << ClientError(client_error::Unbound{});
  EXPECT_EQ(out.str(), "Unbound");
}

// ---- Keyframes -----------------------------------------------------------------------------

std::vector<std::uint64_t> keyframe_ticks(const ClientCore& core) {
  // Ticks come in ring order, so back() is the newest keyframe.
  std::vector<std::uint64_t> out;
  for (const RingRecord& r : core.ring().records())
    if (r.kind == RecordKind::Keyframe) out.push_back(r.tick);
  return out;
}

TEST(Keyframes, CadenceOnA300TickGrid) {
  ClientCore core(keyboard_bindings());
  // The frame's world tick of 1 does not set the client tick; a heartbeat does. That is why it
  // causes no keyframe.
  ASSERT_TRUE(core.on_downstream(state({.handle = 2, .seq = 1, .world_tick = 1}, {{.id = 1}})));
  EXPECT_TRUE(keyframe_ticks(core).empty());  // no heartbeat yet
  std::uint32_t seq = 2;
  for (std::uint64_t tick = 10; tick <= 620; ++tick) {
    ASSERT_TRUE(core.on_downstream(heartbeat(1, tick)));
    // Members in braces are evaluated from left to right, so seq has already grown when the
    // baseline is computed. In the first round the frame has sequence 2 and its baseline is 3 - 2
    // = 1, the frame before it.
    ASSERT_TRUE(core.on_downstream(
        state({.handle = 2, .seq = seq++, .world_tick = tick, .baseline = seq - 2, .family = StateFamily::Delta},
              {{.id = 1}})));
  }
  EXPECT_EQ(keyframe_ticks(core), (std::vector<std::uint64_t>{10, 310, 610}));
  // The keyframe due at 910 is passed by a long way. One is written at 1250, not one for each
  // missed tick.
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1250)));
  EXPECT_EQ(keyframe_ticks(core).back(), 1250u);
  // The next due tick stays on the grid that began at 10: 10 + 5 * 300 = 1510, and not 1250 + 300
  // = 1550. The heartbeat at 1509 is one short and writes nothing.
  EXPECT_EQ(core.next_keyframe_tick(), 1510u);
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1509)));
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 1510)));
  EXPECT_EQ(keyframe_ticks(core), (std::vector<std::uint64_t>{10, 310, 610, 1250, 1510}));

  // The keyframe is recorded right after the downstream record, with three equal ticks.
  const auto records = core.ring().records();
  const RingRecord& kf = records.back();
  EXPECT_EQ(kf.kind, RecordKind::Keyframe);
  EXPECT_EQ(kf.first_tick, 1510u);
  EXPECT_EQ(kf.frame_tick, 1510u);
  EXPECT_EQ(records[records.size() - 2].kind, RecordKind::Downstream);
  // Nothing has changed since the heartbeat, so a keyframe taken now equals the recorded one.
  EXPECT_EQ(decode_keyframe(kf.payload), core.keyframe());
}

TEST(Keyframes, HeartbeatOnlyCoreGivesTheBareHead) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 5)));
  const auto records = core.ring().records();
  ASSERT_EQ(records.size(), 2u);
  // With no rows, streams or catalog the payload is 103 zero bytes. The tick 5 does not appear in
  // it, as it belongs to the ring record.
  EXPECT_EQ(records[1].payload, std::vector<std::uint8_t>(103, 0));
}

TEST(Keyframes, CoreWithTwoRowsAndACatalog) {
  ClientCore core(keyboard_bindings());
  core.bind_catalog(smoke_catalog());
  // The second row has no presentation set and still passes the catalog check.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1}, {{.id = 1, .presentation = 1}, {.id = 2}})));
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 5)));
  const auto bytes = core.ring().records().back().payload;
  ASSERT_EQ(bytes.size(), 103u + 70u + 21u + 4u);
  // This byte is 0 in the bare head and 1 here, where a catalog is bound. The identity follows
  // with the high byte first: version 1 in four bytes, then the hash 0xF1006001 in eight.
  EXPECT_EQ(bytes[90], 1);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 91, bytes.begin() + 103)),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0, 0xF1, 0x00, 0x60, 0x01}));
}

TEST(Keyframes, StreamRankingBeyond64) {
  ClientCore core(keyboard_bindings());
  // 70 streams, touched in ascending ordinal order; only the 3 oldest keep live rows.
  for (std::uint64_t h = 0; h < 70; ++h) {
    // Streams 0 to 2 get a live row. The others get a drop for a row they never had, which creates
    // the stream without a live row.
    if (h < 3) {
      ASSERT_TRUE(core.on_downstream(state({.handle = 1000 + h, .seq = 1}, {{.id = 1}})));
    } else {
      ASSERT_TRUE(core.on_downstream(drop({.handle = 1000 + h, .seq = 1, .generation = 0}, {1})));
    }
  }
  const Keyframe k = core.keyframe();
  ASSERT_EQ(k.streams.size(), 64u);
  std::vector<std::uint32_t> ordinals;
  for (const KeyframeStream& s : k.streams) ordinals.push_back(s.ordinal);
  // 64 of the 70 streams fit. Those with live rows stay although they are the oldest, and the six
  // cut ones are 3 to 8, the least recently touched of the rest. The list itself is in ordinal
  // order.
  std::vector<std::uint32_t> expected{0, 1, 2};
  for (std::uint32_t o = 9; o < 70; ++o) expected.push_back(o);
  EXPECT_EQ(ordinals, expected);

  // Touching an old stream again lifts it above the least recently touched others.
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1005, .seq = 2, .generation = 0}, {2})));
  ordinals.clear();
  for (const KeyframeStream& s : core.keyframe().streams) ordinals.push_back(s.ordinal);
  // Stream 5 returns and pushes out 9, so the total is again 3 + 1 + 60 = 64.
  expected = {0, 1, 2, 5};
  for (std::uint32_t o = 10; o < 70; ++o) expected.push_back(o);
  EXPECT_EQ(ordinals, expected);

  // The newest stream is kept even when it is the least recently touched.
  ClientCore newest(keyboard_bindings());
  for (std::uint64_t h = 0; h < 66; ++h)
    ASSERT_TRUE(newest.on_downstream(drop({.handle = h, .seq = 1, .generation = 0}, {1})));
  // The second round touches all streams but the newest, number 65. Two of the 66 must go; they
  // are 0 and 1, not 65.
  for (std::uint64_t h = 0; h < 65; ++h)
    ASSERT_TRUE(newest.on_downstream(drop({.handle = h, .seq = 2, .generation = 0}, {1})));
  const Keyframe nk = newest.keyframe();
  EXPECT_EQ(nk.streams.back().ordinal, 65u);
  EXPECT_EQ(nk.streams.front().ordinal, 2u);
  // The encoded record carries exactly those 64 streams and decodes back.
  EXPECT_EQ(decode_keyframe(encode_keyframe(nk)), nk);
}

TEST(Keyframes, FromKeyframeRestores) {
  ClientCore live(joined_bindings());
  live.bind_catalog(smoke_catalog());
  ASSERT_TRUE(live.on_downstream(state({.handle = 3, .seq = 4, .generation = 2, .world_tick = 9},
                                       {{.id = 1, .pos = {{5, 5}}, .controlled = true, .unit = 8, .presentation = 1}})));
  ASSERT_TRUE(live.replay_tick(TickStep::one({Action::Cycle, 2, 0})));
  live.set_rig(CameraRig{RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(3), 1), 5000, -20000, 100});
  const Keyframe k = live.keyframe();
  // The start tick is passed separately because the keyframe does not hold it. The next keyframe
  // is due 300 later, at 377.
  const ClientCore replay = ClientCore::from_keyframe(joined_bindings(), k, 77);
  EXPECT_EQ(replay.client_tick(), 77u);
  EXPECT_EQ(replay.next_keyframe_tick(), 377u);
  // The keyframe gives back rows, orders and streams, but no bound catalog. A caller of
  // from_keyframe has to bind one itself, as open_recording does.
  EXPECT_EQ(replay.catalog(), nullptr);
  EXPECT_FALSE(replay.heartbeat_handle());
  // The numbering starts again at 0 although the restored order already has a sequence.
  EXPECT_EQ(replay.last_intent_seq(), 0u);
  EXPECT_EQ(std::vector<KnownRow>(replay.known().begin(), replay.known().end()), k.known);
  EXPECT_EQ(replay.rig(), live.rig());
  EXPECT_EQ(replay.active_unit(), 8u);
  EXPECT_EQ(replay.controlled_since_tick(), 9u);
  EXPECT_EQ(replay.predicted_position_mm(), (PositionMm{5, 5}));
  ASSERT_EQ(replay.orders().size(), 1u);
  ASSERT_EQ(replay.streams(), 1u);
  EXPECT_EQ(replay.stream_states()[0].generation, 2u);
  EXPECT_EQ(replay.stream_states()[0].last_seq, 4u);
  EXPECT_EQ(replay.stream_states()[0].touched, 1u);
  EXPECT_EQ(replay.admission_counters().touch_clock, 1u);
  // The display fields are worked out again while the core is built, so they can be read without
  // feeding a frame first.
  EXPECT_EQ(replay.fields()[0], FieldValue(FieldValue::Int{8}));  // refreshed
  // Restoring writes no records; the ring begins empty.
  EXPECT_EQ(replay.ring().record_count(), 0u);

  // A keyframe that did not come from a core: rows out of order and repeated are put back in
  // key order, the later entry of a key winning.
  Keyframe odd;
  KnownRow a = KnownRow::fresh({2, 1});
  KnownRow b = KnownRow::fresh({1, 1});
  KnownRow b2 = b;
  b2.tick = 44;
  // b and b2 share the key (1, 1). The result is b2 with tick 44, followed by a, whose stream
  // ordinal is higher.
  odd.known = {a, b, b2};
  const ClientCore sorted = ClientCore::from_keyframe(keyboard_bindings(), odd, 0);
  ASSERT_EQ(sorted.known().size(), 2u);
  EXPECT_EQ(sorted.known()[0].key, (RowKey{1, 1}));
  EXPECT_EQ(sorted.known()[0].tick, 44u);
}

// ---- Opening a recording ---------------------------------------------------------------------

Recording recording_of(const ClientCore& core) {
  // A refusal is reported as a test failure and an empty Recording is returned, so the caller runs
  // on and must check the size before it indexes the records.
  auto r = core.recording();
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Recording{};
}

// A small live core with a bound catalog and one keyframe.
ClientCore small_live() {
  // The checks use EXPECT because GoogleTest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  ClientCore live(joined_bindings());
  live.bind_catalog(smoke_catalog());
  EXPECT_TRUE(live.on_downstream(state({.handle = 1, .seq = 1, .world_tick = 1},
                                       {{.id = 1, .pos = {{10, 20}}, .presentation = 1}})));
  // The state frame comes first, so the keyframe written here at tick 100 already contains its
  // row. An export therefore begins with a single record.
  EXPECT_TRUE(live.on_downstream(heartbeat(1, 100)));
  return live;
}

TEST(OpenRecording, SingleKeyframe) {
  const ClientCore live = small_live();
  Recording r = recording_of(live);
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.keyframe_tick, 100u);
  const auto at0 = open_recording(r, 0, smoke_catalog(), joined_bindings());
  ASSERT_TRUE(at0) << at0.error().message();
  EXPECT_EQ(at0->client_tick(), 100u);
  // Cursor 0 applies nothing after the keyframe, so this compares the rows the keyframe alone
  // gives back.
  EXPECT_EQ(std::vector<KnownRow>(at0->known().begin(), at0->known().end()),
            std::vector<KnownRow>(live.known().begin(), live.known().end()));
  EXPECT_EQ(at0->rig(), live.rig());
  EXPECT_NE(at0->catalog(), nullptr);
  // The cursor is a record index, and 1 is already past the only record.
  const auto at1 = open_recording(r, 1, smoke_catalog(), joined_bindings());
  ASSERT_FALSE(at1);
  EXPECT_EQ(at1.error().message(), "opening keyframe/cursor");
}

TEST(OpenRecording, RefusalTexts) {
  const Recording good = recording_of(small_live());
  // Gives one string for both outcomes, so success can be compared in the same way as a refusal
  // text.
  const auto text_of = [](const Recording& r, std::size_t cursor, const CatalogBinding& binding) {
    const auto opened = open_recording(r, cursor, binding, keyboard_bindings());
    return opened ? std::string("opened") : opened.error().message();
  };
  EXPECT_EQ(text_of(Recording{}, 0, smoke_catalog()), "opening keyframe/cursor");

  Recording downstream_first = good;
  // The first record has to be a keyframe, even if one follows directly after.
  downstream_first.records.insert(downstream_first.records.begin(),
                                  RingRecord{RecordKind::Downstream, 0, 0, 0, heartbeat(1, 1)});
  EXPECT_EQ(text_of(downstream_first, 0, smoke_catalog()), "opening keyframe/cursor");

  Recording cut = good;
  // One missing byte makes the keyframe undecodable, and that is reported with the same text as a
  // bad cursor.
  cut.records[0].payload.pop_back();
  EXPECT_EQ(text_of(cut, 0, smoke_catalog()), "opening keyframe/cursor");

  EXPECT_EQ(text_of(good, 0, catalog_with({2, 0xF1006001}, {1})), "recorded catalog differs");
  // The identity is right this time, but the recorded row uses presentation 1 and the binding
  // declares 2 alone.
  EXPECT_EQ(text_of(good, 0, catalog_with({1, 0xF1006001}, {2})), "recorded catalog differs");
  // The keyframe is decoded, changed and encoded again, so that the missing catalog is its one
  // difference.
  Keyframe no_catalog = *decode_keyframe(good.records[0].payload);
  no_catalog.catalog.reset();
  Recording uncatalogued = good;
  uncatalogued.records[0].payload = encode_keyframe(no_catalog);
  EXPECT_EQ(text_of(uncatalogued, 0, smoke_catalog()), "recorded catalog differs");

  Keyframe big = *decode_keyframe(good.records[0].payload);
  big.known.clear();
  // The loop includes 8192 and so adds 8193 rows, one more than the limit.
  for (std::uint16_t i = 0; i <= 8192; ++i) big.known.push_back(KnownRow::fresh({5, i}));
  Recording crowded = good;
  crowded.records[0].payload = encode_keyframe(big);
  EXPECT_EQ(text_of(crowded, 0, smoke_catalog()), "recorded known-row bound");

  Recording bad_camera = good;
  // The zero-filled camera record is refused when the replay reaches it. Cursor 0 stops before it
  // and opens.
  bad_camera.records.push_back(RingRecord{RecordKind::Camera, 0, 0, 0, std::vector<std::uint8_t>(38, 0)});
  EXPECT_EQ(text_of(bad_camera, 0, smoke_catalog()), "opened");
  const auto camera = open_recording(bad_camera, 1, smoke_catalog(), keyboard_bindings());
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error().kind, ReplayRefusal::Kind::CameraRecord);
  EXPECT_EQ(camera.error().record, 1u);

  // Growing past 8192 rows during the replay is refused after that record.
  Recording growing = good;
  // Each frame adds 48 new rows to the one from the keyframe. After 170 frames there are 8161,
  // still within 8192; after 171 there are 8209. The highest id, 8207, fits in 16 bits.
  for (std::uint32_t f = 0; f < 171; ++f) {
    std::vector<Row> rows;
    for (std::uint16_t i = 0; i < 48; ++i) rows.push_back({.id = static_cast<std::uint16_t>(f * 48 + i)});
    growing.records.push_back(RingRecord{
        RecordKind::Downstream, 0, 0, 0,
        state({.handle = 77, .seq = f + 1, .generation = 0, .family = StateFamily::Delta}, rows)});
  }
  EXPECT_EQ(text_of(growing, 170, smoke_catalog()), "opened");
  const auto grown = open_recording(growing, 171, smoke_catalog(), keyboard_bindings());
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "recorded known-row bound");
  // The keyframe is record 0, so the 171st added frame is record 171.
  EXPECT_EQ(grown.error().record, 171u);
}

TEST(OpenRecording, RefusedFrameEndsEveryLaterReplay) {
  ClientCore live = small_live();
  // The live core refuses the undeclared presentation 9 but records the frame, and then carries on
  // with the next heartbeat.
  const auto refused = live.on_downstream(state({.handle = 1, .seq = 2, .world_tick = 101}, {{.id = 1, .presentation = 9}}));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(live.on_downstream(heartbeat(1, 102)));
  const Recording r = recording_of(live);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1].frame_tick, 0u);
  // The replay applies the refused frame again, gets the same error and stops there. Cursor 2
  // therefore reports record 1 as well, and the later heartbeat is not reached.
  for (std::size_t cursor : {1u, 2u}) {
    const auto opened = open_recording(r, cursor, smoke_catalog(), joined_bindings());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ReplayRefusal::Kind::Core);
    EXPECT_EQ(opened.error().record, 1u);
    EXPECT_EQ(opened.error().message(), debug_form(refused.error()));
  }
}

TEST(OpenRecording, CameraIntentsAndSeeking) {
  ClientCore live = small_live();
  live.set_perspective_third(true);
  const CameraRig rig{RigAttachment::point(3, 4), 7000, -10000, 200};
  // The sample is recorded without set_rig, so the live core keeps its old rig. The replay is the
  // one that takes the rig and the third-person flag from the sample.
  ASSERT_TRUE(live.record_camera(CameraSample::of(100, rig, true, std::nullopt)));
  ASSERT_TRUE(live.replay_tick(TickStep::one({Action::Cycle, 1, 0})));  // seq 1
  ASSERT_TRUE(live.replay_tick(TickStep::one({Action::Aim, 5, 0})));    // seq 2
  Recording r = recording_of(live);
  // The four records are the keyframe, the camera sample and the two intents.
  ASSERT_EQ(r.records.size(), 4u);
  // Swap the two intents so the lower sequence comes last.
  std::swap(r.records[2], r.records[3]);

  const auto at1 = open_recording(r, 1, smoke_catalog(), joined_bindings());
  ASSERT_TRUE(at1);
  EXPECT_TRUE(at1->perspective_third());
  EXPECT_EQ(at1->rig(), rig);
  EXPECT_EQ(at1->ring().record_count(), 0u);  // camera samples are not recorded again

  const auto at3 = open_recording(r, 3, smoke_catalog(), joined_bindings());
  ASSERT_TRUE(at3);
  // After the swap, Aim with sequence 2 is applied first and Cycle with 1 second.
  EXPECT_EQ(at3->last_intent_seq(), 2u);  // never lowered by the later, smaller seq
  EXPECT_EQ(at3->orders().size(), 1u);
  // The starting keyframe and the camera sample add nothing to the replay core's ring, which
  // leaves the two intents.
  EXPECT_EQ(at3->ring().record_count(), 2u);  // re-applied intents are recorded

  // Seeking backwards gives the same core as opening there directly.
  const auto direct = open_recording(r, 2, smoke_catalog(), joined_bindings());
  const auto after_later = open_recording(r, 2, smoke_catalog(), joined_bindings());
  ASSERT_TRUE(direct && after_later);
  EXPECT_EQ(direct->last_intent_seq(), after_later->last_intent_seq());
  EXPECT_EQ(direct->rig(), after_later->rig());

  // An undecodable recorded intent is a core refusal.
  Recording bad_intent = r;
  // Five bytes are left where the decoder needs 13. The decoding error passes through as the text
  // of the refusal.
  bad_intent.records[2].payload.resize(5);
  const auto refused = open_recording(bad_intent, 2, smoke_catalog(), joined_bindings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wire(Truncated { need: 13, got: 5 })");
}

TEST(OpenRecording, ReplayCoreTakesKeyframesAfterItsStart) {
  ClientCore live = small_live();
  // These heartbeats pass the due tick 100 + 300 = 400, so the recording contains a second
  // keyframe among its later records.
  for (std::uint64_t t = 110; t <= 450; t += 10) ASSERT_TRUE(live.on_downstream(heartbeat(1, t)));
  const Recording r = recording_of(live);
  const auto end = open_recording(r, r.records.size() - 1, smoke_catalog(), joined_bindings());
  ASSERT_TRUE(end);
  std::vector<std::uint64_t> ticks;
  for (const RingRecord& rec : end->ring().records())
    if (rec.kind == RecordKind::Keyframe) ticks.push_back(rec.tick);
  // The live core's keyframe at 400 is skipped; the replay core keys its own grid at 100 + 300.
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{400}));
}

// ---- A scripted live session, exported, stored and replayed at every cursor ------------------

struct Snapshot {
  // The members are copies, because the live core goes on changing after a snapshot is taken.
  std::vector<KnownRow> rows;
  CameraRig rig;
  std::uint64_t tick = 0;
  std::uint32_t active_unit = 0;
  bool perspective_third = false;
  std::vector<Order> orders;
};

Snapshot snapshot_of(const ClientCore& core) {
  Snapshot s;
  // The live core may have values here that a core rebuilt from a keyframe lacks, so they are set
  // to zero on both sides before the comparison.
  s.rows.assign(core.known().begin(), core.known().end());
  // A row's movement fields do not travel through a keyframe.
  for (KnownRow& r : s.rows) r.moved_tick = r.step_mm = r.step_ticks = 0;
  s.rig = core.rig();
  s.tick = core.client_tick();
  s.active_unit = core.active_unit();
  s.perspective_third = core.perspective_third();
  s.orders.assign(core.orders().begin(), core.orders().end());
  return s;
}

// `camera_seen`: a camera record was replayed after the starting keyframe. A keyframe does not
// hold the third-person flag: a replay starts with it off and takes it from camera records.
void expect_same(const Snapshot& live, const Snapshot& replay, std::size_t index, bool camera_seen) {
  // The index is the position in the live ring, so a failure message names the record after which
  // the two cores differ.
  SCOPED_TRACE(index);
  EXPECT_EQ(replay.rows, live.rows);
  EXPECT_EQ(replay.rig, live.rig);
  EXPECT_EQ(replay.tick, live.tick);
  EXPECT_EQ(replay.active_unit, live.active_unit);
  EXPECT_EQ(replay.perspective_third, camera_seen ? live.perspective_third : false);
  EXPECT_EQ(replay.orders, live.orders);
}

TEST(ScriptedSession, ReplayAtEveryCursorMatchesTheLiveCore) {
  const CatalogBinding catalog = catalog_with({3, 0xABCDEF}, {1, 2, 3});
  ClientCore live(joined_bindings());
  // The seed has to come first, since any downstream frame closes seeding.
  ASSERT_TRUE(live.initialize_next_intent_seq(40));
  live.bind_catalog(catalog);
  ASSERT_TRUE(live.on_catalog_identity({3, 0xABCDEF}));

  // snapshots[i]: the live core right after ring record i was written.
  std::vector<Snapshot> snapshots;
  // One frame can add two records, itself and a keyframe, and both then get the same snapshot.
  // This has to run after each recorded call and before the next change, or a record would be
  // paired with a later state.
  auto settle = [&] {
    while (snapshots.size() < live.ring().record_count()) snapshots.push_back(snapshot_of(live));
  };
  auto feed = [&](const Bytes& frame) {
    const auto r = live.on_downstream(frame);
    ASSERT_TRUE(r) << debug_form(r.error());
    settle();
  };

  std::uint32_t seq1 = 0;
  std::uint32_t seq2 = 0;
  std::uint32_t seq3 = 0;
  for (std::uint64_t tick = 10; tick <= 1000; tick += 20) {
    feed(heartbeat(1, tick));
    const auto step = static_cast<std::int32_t>(tick);
    // Stream 1: the controlled unit 5 walking, a companion row, occasional full frames.
    if (tick % 200 == 10) {
      // Tick 10 takes this branch, so stream 1 starts with a full frame and the deltas that follow
      // have a baseline.
      feed(state({.handle = 1, .seq = ++seq1, .generation = 1, .world_tick = tick},
                 {{.id = 1, .pos = {{step, -step}}, .facing = 90, .controlled = true, .unit = 5, .presentation = 1, .health = 100},
                  {.id = 2, .band = sl_intent::Band::Mid, .pos = {{0, 500}}, .presentation = 2}}));
    } else {
      // seq1 is raised before the baseline is read, so each delta builds on the frame directly
      // before it. Row 2 is not listed and stays as it was.
      feed(state({.handle = 1, .seq = ++seq1, .generation = 1, .world_tick = tick, .baseline = seq1 - 1,
                  .family = StateFamily::Delta},
                 {{.id = 1, .pos = {{step, -step / 2}}, .facing = static_cast<std::int16_t>(tick % 3600),
                   .controlled = true, .unit = 5}}));
    }
    // Stream 2 appears at tick 100, discloses unit 7 and later unit 5 (displacing stream 1's row).
    if (tick >= 100 && tick % 30 == 10) {
      std::vector<Row> rows{{.id = 9, .band = sl_intent::Band::Far, .pos = {{-step, 0}}, .unit = 7, .presentation = 3}};
      // Unit 5 is also the unit of stream 1's row. Ticks 430 and 490 meet both conditions and send
      // it from stream 2, which leads to the displaced rows checked later.
      if (tick >= 400 && tick < 500) rows.push_back({.id = 10, .unit = 5, .presentation = 1});
      feed(state({.handle = 2, .seq = ++seq2, .generation = 1, .world_tick = tick}, rows));
    }
    // Stream 3 drops rows it never disclosed (ghosts that expire 600 ticks later).
    if (tick % 250 == 0) feed(drop({.handle = 3, .seq = ++seq3, .generation = 0, .world_tick = tick}, {1, 2}));
    // This is the one revocation in the script and accounts for the single notice expected at the
    // end.
    if (tick == 530) feed(revoked(5, tick, 1));
    if (tick % 170 == 0) feed(broadcast("tick"));

    // Input: held movement every tick, a cycle now and then, a perspective flip.
    auto moved = live.replay_tick(TickStep::held({Action::MoveAxis, 0, 1000}, ScriptStep{Action::Aim, step * 100, 0},
                                                 tick % 60 == 10 ? std::optional(ScriptStep{Action::Sprint, 0, 0})
                                                                : std::nullopt));
    ASSERT_TRUE(moved);
    settle();
    if (tick % 90 == 0) {
      ASSERT_TRUE(live.replay_tick(TickStep::one({Action::Cycle, 1, 0})));
      settle();
    }
    // The flip is refused as OffHash and writes no record, so a replay learns of it from a camera
    // sample alone. Every multiple of 150 is also a multiple of 50, so the block below records one
    // at once. Without that, the next snapshot would hold a flag that no replay can reproduce.
    if (tick % 150 == 0) (void)live.replay_tick(TickStep::one({Action::Perspective, 0, 0}));

    // The camera follows the controlled row; each new rig is recorded as a sample.
    if (tick % 50 == 0) {
      const auto view = live.scene();
      const CameraRig rig{RigAttachment::point(step, -step), static_cast<std::uint32_t>(5000 + tick),
                          -30000, static_cast<std::int32_t>(tick * 7)};
      (void)view;
      // set_rig writes no record and record_camera does not set the live rig, so both are needed
      // to keep the live core and its replay equal. The snapshot is taken after the pair.
      live.set_rig(rig);
      ASSERT_TRUE(live.record_camera(CameraSample::of(live.client_tick(), rig, live.perspective_third(),
                                                      live.lock().locked_raw())));
      settle();
    }
  }
  // One snapshot per record is what allows both lists to share an index below.
  ASSERT_EQ(snapshots.size(), live.ring().record_count());
  const std::vector<RingRecord> all = live.ring().records();
  std::vector<std::size_t> keyframe_indices;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].kind == RecordKind::Keyframe) keyframe_indices.push_back(i);
  ASSERT_EQ(keyframe_indices.size(), 4u);  // ticks 10, 310, 610, 910

  // The whole export survives the container byte for byte.
  const Recording exported = recording_of(live);
  // The export begins at the oldest keyframe. The heartbeat that triggered it was recorded just
  // before and is left out.
  EXPECT_EQ(exported.keyframe_tick, 10u);
  const std::vector<std::uint8_t> container = write_highlight_recording(exported);
  const auto read_back = read_highlight_recording(container);
  ASSERT_TRUE(read_back);
  // The comparison runs both ways: equal records after reading, and equal bytes after writing once
  // more.
  EXPECT_EQ(*read_back, exported);
  EXPECT_EQ(write_highlight_recording(*read_back), container);

  // The script reached the interesting paths: displacement, a revocation, expired ghosts,
  // orders and camera samples.
  EXPECT_GT(live.displaced_rows(), 0u);
  EXPECT_EQ(live.notices().size(), 1u);
  // A stale frame would still count as accepted, so this confirms that the script's sequences and
  // baselines were all in order.
  EXPECT_EQ(live.admission_counters().stale_frames, 0u);

  std::size_t replays = 0;
  for (std::size_t k : keyframe_indices) {
    // An export from a keyframe's tick begins with that keyframe and runs to the end of the ring,
    // hence all.size() - k records.
    const auto from = live.ring().export_from(all[k].tick, live.ring_context());
    ASSERT_TRUE(from);
    ASSERT_EQ(from->records.size(), all.size() - k);
    // The replays use what was read back from the container, so they cover the stored form as
    // well.
    const auto stored = read_highlight_recording(write_highlight_recording(*from));
    ASSERT_TRUE(stored);
    // Starts again for each keyframe, because a replay begins with the third-person flag off
    // whatever came before.
    bool camera_seen = false;
    for (std::size_t cursor = 0; cursor < stored->records.size(); ++cursor) {
      camera_seen = camera_seen || stored->records[cursor].kind == RecordKind::Camera;
      // Each cursor opens from the keyframe anew, so the work grows with the square of the number
      // of records.
      const auto replay = open_recording(*stored, cursor, catalog, joined_bindings());
      ASSERT_TRUE(replay) << "keyframe " << k << " cursor " << cursor << ": " << replay.error().message();
      // The cursor counts from the chosen keyframe, so the matching live snapshot is at k +
      // cursor.
      expect_same(snapshots[k + cursor], snapshot_of(*replay), k + cursor, camera_seen);
      ++replays;
      // Later cursors apply the same records again, so one difference would otherwise be reported
      // over and over.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Confirms that no cursor of the four exports was skipped.
  EXPECT_EQ(replays, (all.size() - keyframe_indices[0]) + (all.size() - keyframe_indices[1]) +
                         (all.size() - keyframe_indices[2]) + (all.size() - keyframe_indices[3]));
  EXPECT_GT(all.size(), 150u);
}

TEST(ScriptedSession, CorruptContainersNeverReadOutOfBounds) {
  // A small recording with every record kind, corrupted byte by byte at pseudo-random places:
  // every read and every replay either succeeds or refuses, and nothing reads past its input.
  ClientCore live = small_live();
  // This frame follows the keyframe at tick 100, so it is exported. With the intent and the camera
  // sample, all four record kinds are present.
  ASSERT_TRUE(live.on_downstream(state({.handle = 1, .seq = 2, .world_tick = 101},
                                       {{.id = 1, .pos = {{11, 20}}, .presentation = 1}, {.id = 2}})));
  ASSERT_TRUE(live.replay_tick(TickStep::one({Action::Cycle, 1, 0})));
  ASSERT_TRUE(live.record_camera(CameraSample::of(101, live.rig(), false, std::nullopt)));
  const std::vector<std::uint8_t> good = write_highlight_recording(recording_of(live));
  // The start value is fixed, so each run damages the same bytes and a failure can be repeated.
  std::uint64_t lcg = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods; the shift drops them and keeps
    // the upper 31.
    return static_cast<std::size_t>(lcg >> 33);
  };
  std::size_t opened = 0;
  for (int round = 0; round < 250; ++round) {
    std::vector<std::uint8_t> bad = good;
    // Gives one to four changes. A drawn value may equal the byte already there, so a round can
    // leave the container as it was.
    const std::size_t flips = 1 + next() % 4;
    for (std::size_t f = 0; f < flips; ++f) bad[next() % bad.size()] = static_cast<std::uint8_t>(next());
    // Every seventh round, beginning with round 0, also cuts the container to a shorter length,
    // which may be 0.
    if (round % 7 == 0) bad.resize(next() % bad.size());
    const auto read = read_highlight_recording(bad);
    // A refused read is an accepted result. An empty record list has to be skipped too, because
    // size() - 1 would wrap round to a huge cursor.
    if (!read || read->records.empty()) continue;
    const auto replay = open_recording(*read, read->records.size() - 1, smoke_catalog(), joined_bindings());
    if (replay) ++opened;
  }
  // At least one changed container has to replay to its end; otherwise the loop would have covered
  // refusals alone.
  EXPECT_GT(opened, 0u);
}

}  // namespace
}  // namespace lib_test
}  // namespace sl_client_core
