/*
 * Feeds encoded frames to on_downstream and checks what the core keeps of them. A frame is
 * decoded, its rows are checked against the bound catalog, and its stream then admits it by
 * generation, sequence and baseline. Admitted state and drop frames update the known rows and
 * queue an acknowledgement. Frames that are merely outdated are counted and still returned as
 * success, while undecodable frames and catalog conflicts are errors. Streams, rows and the queue
 * carry over between calls, so the order of frames in a test matters.
 */
#include "sl_client_core/downstream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace downstream_test {
namespace {

using namespace core_fixtures;
using sl_intent::Band;
using sl_intent::StateFamily;

// The catalog is bound before any frame arrives, so the rows' presentation 1 is checked against it
// from the start.
ClientCore smoke_core() {
  ClientCore core(keyboard_bindings());
  core.bind_catalog(smoke_catalog());
  core.set_rig(CameraRig{RigAttachment::point(0, 1500), 9000, -30000, 0});
  return core;
}

// The smoke fixture's disclosure: two full frames, then a drop.
Bytes smoke_full_1() {
  return state({.handle = 1, .seq = 1, .generation = 1, .world_tick = 1},
               {{.id = 1, .pos = {{-2600, 0}}, .facing = 0, .presentation = 1},
                {.id = 2, .pos = {{2600, 0}}, .facing = 0, .presentation = 1}});
}
// Local id 1 also exists under handle 1. The two stay separate rows because a row's key joins the
// stream's ordinal with the local id.
Bytes smoke_full_2() {
  return state({.handle = 2, .seq = 1, .generation = 1, .world_tick = 1},
               {{.id = 1, .pos = {{0, 4200}}, .facing = 0, .presentation = 1}});
}
// Baseline 1 refers to smoke_full_1, so that frame must have been admitted before this one.
Bytes smoke_drop() { return drop({.handle = 1, .seq = 2, .generation = 1, .world_tick = 2, .baseline = 1}, {1}); }

TEST(Downstream, SmokeSequenceEndToEnd) {
  ClientCore core = smoke_core();
  const auto first = core.on_downstream(smoke_full_1());
  ASSERT_TRUE(first) << debug_form(first.error());
  EXPECT_TRUE(first->is<sl_intent::Downstream::State>());
  ASSERT_TRUE(core.on_downstream(smoke_full_2()));

  const sl_intent::CatalogIdentity catalog{1, 0xF1006001};
  struct Expected {
    RowKey key;
    PositionMm position;
  };
  // Expects exactly these actors in key order. The size hint's upper bound is the number of known
  // rows, withdrawn ones included: after the drop it is 3 although two actors come out.
  auto check_actors = [&](const std::vector<Expected>& expected) {
    const SceneView view = core.scene();
    EXPECT_EQ(view.catalog(), catalog);
    auto it = view.actors();
    EXPECT_EQ(it.size_hint().second, core.known().size());
    for (const Expected& e : expected) {
      const auto actor = it.next();
      ASSERT_TRUE(actor);
      EXPECT_EQ(actor->key, e.key);
      EXPECT_EQ(actor->transform.position_mm, e.position);
      EXPECT_EQ(actor->transform.facing_ddeg, std::int16_t{0});
      EXPECT_EQ(actor->band, Band::Near);
      EXPECT_EQ(actor->asset.catalog, catalog);
      EXPECT_EQ(actor->asset.presentation, pid(1));
    }
    EXPECT_FALSE(it.next());
  };
  check_actors({{{1, 1}, {-2600, 0}}, {{1, 2}, {2600, 0}}, {{2, 1}, {0, 4200}}});

  ASSERT_TRUE(core.on_downstream(smoke_drop()));
  check_actors({{{1, 2}, {2600, 0}}, {{2, 1}, {0, 4200}}});
  // A drop does not erase the row. It stays as withdrawn and takes the drop's tick, 2, but the
  // scene leaves it out.
  ASSERT_EQ(core.known().size(), 3u);
  EXPECT_TRUE(core.known()[0].withdrawn);
  EXPECT_EQ(core.known()[0].tick, 2u);
  EXPECT_EQ(core.stale_frames(), 0u);
  EXPECT_EQ(core.streams(), 2u);
  // The queue has one entry per stream, holding the latest admitted sequence: the drop moved
  // handle 1 from 1 to 2.
  ASSERT_EQ(core.pending_acks(), 2u);
  EXPECT_EQ(core.pending_ack_list()[0], (PendingAck{sl_intent::SubscriptionHandle::from_raw(1), 2}));
  EXPECT_EQ(core.pending_ack_list()[1], (PendingAck{sl_intent::SubscriptionHandle::from_raw(2), 1}));
  // Three rows came in the two full frames; the dropped row does not add to this count.
  EXPECT_EQ(core.admission_counters().rows_applied, 3u);
  EXPECT_EQ(core.scene().camera().attachment_position_mm, (PositionMm{0, 1500}));

  // Every frame was recorded, with the frame's world tick as its second tick.
  const auto records = core.ring().records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].kind, RecordKind::Downstream);
  EXPECT_EQ(records[2].frame_tick, 2u);
  EXPECT_EQ(records[2].payload, smoke_drop());
}

TEST(Downstream, StaleFramesAreCountedNotRefused) {
  ClientCore core = smoke_core();
  ASSERT_TRUE(core.on_downstream(smoke_full_1()));
  (void)core.take_ack();
  // Sequence 1 is not above the stream's last sequence, so the repeat is stale. It queues no
  // acknowledgement, which shows because the first one was taken just before.
  const auto again = core.on_downstream(smoke_full_1());
  ASSERT_TRUE(again);  // returned as accepted
  EXPECT_EQ(core.stale_frames(), 1u);
  EXPECT_EQ(core.admission_counters().stale_old_seq, 1u);
  EXPECT_EQ(core.pending_acks(), 0u);

  // A delta of a brand-new stream with generation 1 is a newer delta; the stream stays at 0.
  ASSERT_TRUE(core.on_downstream(state(
      {.handle = 9, .seq = 1, .generation = 1, .world_tick = 3, .family = StateFamily::Delta},
      {{.id = 1, .presentation = 1}})));
  EXPECT_EQ(core.stale_frames(), 2u);
  EXPECT_EQ(core.admission_counters().stale_newer_delta, 1u);
  // Even a stale frame creates its stream, here with ordinal 1. A frame refused by the catalog
  // check does not.
  ASSERT_EQ(core.streams(), 2u);
  EXPECT_EQ(core.stream_states()[1].generation, 0u);
  EXPECT_EQ(core.stream_states()[1].ordinal, 1u);

  // Generation 0 on a stream at generation 1 is older.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 5, .generation = 0}, {})));
  EXPECT_EQ(core.admission_counters().stale_older_generation, 1u);
  EXPECT_EQ(core.stale_frames(), 3u);
  // Stale full frames are counted too: two copies of the first frame and the one with generation
  // 0.
  EXPECT_EQ(core.admission_counters().full_frames, 3u);
}

TEST(Downstream, MissingBaselineKeepsFirstResyncNote) {
  ClientCore core(keyboard_bindings());
  // Eighteen admitted frames overfill the window of 16 baselines, so 1 and 2 have dropped out and
  // 3 is the oldest.
  for (std::uint32_t seq = 1; seq <= 18; ++seq)
    ASSERT_TRUE(core.on_downstream(state({.handle = 4, .seq = seq, .generation = 1}, {{.id = 1}})));
  EXPECT_EQ(core.stream_states()[0].baselines.size(), 16u);
  EXPECT_EQ(core.stream_states()[0].baselines[0], 3u);
  // Baseline 1 is 17 admitted sequences back.
  ASSERT_TRUE(core.on_downstream(
      state({.handle = 4, .seq = 19, .generation = 1, .baseline = 1, .family = StateFamily::Delta}, {})));
  EXPECT_EQ(core.admission_counters().stale_missing_baseline, 1u);
  // The numbers match stream 0, frame 19, baseline 1, last sequence 18 and 16 held baselines.
  const ResyncNote note{0, 19, 1, 18, 16};
  EXPECT_EQ(core.resync_note(), note);
  ASSERT_TRUE(core.on_downstream(
      state({.handle = 4, .seq = 20, .generation = 1, .baseline = 2, .family = StateFamily::Delta}, {})));
  // The note still describes frame 19: a second miss does not replace the first.
  EXPECT_EQ(core.resync_note(), note);
  // Baseline 3 is still in the window; baseline 0 needs none.
  ASSERT_TRUE(core.on_downstream(
      state({.handle = 4, .seq = 19, .generation = 1, .baseline = 3, .family = StateFamily::Delta}, {})));
  ASSERT_TRUE(core.on_downstream(
      state({.handle = 4, .seq = 21, .generation = 1, .family = StateFamily::Delta}, {})));
  // The two stale frames, 19 and 20, left the last sequence at 18. That is why the later frame
  // numbered 19 was still admitted.
  EXPECT_EQ(core.stale_frames(), 2u);
  EXPECT_EQ(core.stream_states()[0].last_seq, 21u);
}

TEST(Downstream, NewGenerationResetStandsEvenWhenStale) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 3, .generation = 1}, {{.id = 1}, {.id = 2}})));
  ASSERT_EQ(core.known().size(), 2u);
  // Generation 2 with a baseline that is not in the (emptied) window: stale, but reset.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1, .generation = 2, .baseline = 3}, {{.id = 1}})));
  // A newer generation clears the stream's rows, baselines and last sequence before the baseline
  // is looked up. The failed lookup makes the frame stale but does not bring the old contents
  // back.
  EXPECT_EQ(core.stale_frames(), 1u);
  EXPECT_EQ(core.known().size(), 0u);
  EXPECT_EQ(core.stream_states()[0].generation, 2u);
  EXPECT_EQ(core.stream_states()[0].last_seq, 0u);
  EXPECT_TRUE(core.stream_states()[0].baselines.empty());
  // Then admitted with any sequence above 0.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1, .generation = 2}, {{.id = 5}})));
  EXPECT_EQ(core.stale_frames(), 1u);
  ASSERT_EQ(core.known().size(), 1u);
  EXPECT_EQ(core.known()[0].key.local_id, 5u);
}

TEST(Downstream, FullFramePrunesOmittedRowsDeltaKeepsThem) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1}, {{.id = 1}, {.id = 2}, {.id = 3}})));
  ASSERT_TRUE(core.on_downstream(drop({.handle = 1, .seq = 2, .baseline = 1}, {3})));
  ASSERT_TRUE(core.on_downstream(state({.handle = 2, .seq = 1}, {{.id = 1}})));
  ASSERT_TRUE(core.on_downstream(
      state({.handle = 1, .seq = 3, .baseline = 2, .family = StateFamily::Delta}, {{.id = 4}})));
  // Stream 1 has rows 1, 2 and 4 plus the withdrawn 3, and stream 2 has one row. The delta added
  // row 4 without touching rows it did not list.
  EXPECT_EQ(core.known().size(), 5u);
  // A full frame is the complete list for its own stream, so rows 1 and 4 go as well, while stream
  // 2's row stays.
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 4}, {{.id = 2}})));  // ghost 3 goes too
  ASSERT_EQ(core.known().size(), 2u);
  EXPECT_EQ(core.known()[0].key, (RowKey{1, 2}));
  EXPECT_EQ(core.known()[1].key, (RowKey{2, 1}));
}

TEST(Downstream, AcknowledgementQueue) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.initialize_next_intent_seq(10));
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1}, {})));
  ASSERT_TRUE(core.on_downstream(state({.handle = 2, .seq = 1}, {})));
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 2}, {})));
  // Both acknowledgements below carry this heartbeat's tick, 40, and not the ticks of the frames
  // they confirm.
  ASSERT_TRUE(core.on_downstream(heartbeat(1, 40)));
  ASSERT_EQ(core.pending_acks(), 2u);
  const std::size_t records = core.ring().record_count();
  // Handle 1 entered the queue first and keeps that place when its sequence rises from 1 to 2, so
  // Ack 2 comes out before Ack 1.
  const auto a = core.take_ack();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (sl_intent::IntentFrame{sl_intent::IntentKind::Ack{2}, 40, 10}));
  const auto b = core.take_ack();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (sl_intent::IntentFrame{sl_intent::IntentKind::Ack{1}, 40, 11}));
  EXPECT_FALSE(core.take_ack());
  // Acknowledgements draw on the same numbering as other intents, here 10 and 11.
  EXPECT_EQ(core.last_intent_seq(), 11u);
  EXPECT_EQ(core.ring().record_count(), records);  // acks are not recorded
}

TEST(Downstream, ExhaustedSequenceKeepsAck) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.initialize_next_intent_seq(0xFFFFFFFF));
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 1}, {})));
  ASSERT_TRUE(core.take_ack());  // carries 4294967295
  EXPECT_TRUE(core.sequence_exhausted());
  ASSERT_TRUE(core.on_downstream(state({.handle = 1, .seq = 2}, {})));
  // With no number left there is no frame to return, and the entry stays queued instead of being
  // lost.
  EXPECT_FALSE(core.take_ack());
  EXPECT_EQ(core.pending_acks(), 1u);
}

TEST(Downstream, HeartbeatSetsTickEvenBackwards) {
  ClientCore core(keyboard_bindings());
  ASSERT_TRUE(core.on_downstream(heartbeat(3, 500)));
  EXPECT_EQ(core.client_tick(), 500u);
  EXPECT_EQ(core.heartbeat_handle(), sl_intent::SubscriptionHandle::from_raw(3));
  // The client tick is set to the heartbeat's value, not to the larger of the two.
  ASSERT_TRUE(core.on_downstream(heartbeat(4, 200)));
  EXPECT_EQ(core.client_tick(), 200u);
  const auto records = core.ring().records();
  // Downstream records carry (tick before, frame tick, tick after); keyframes sit between.
  const RingRecord& last = records.back();
  // The last record is the frame itself because tick 200 writes no keyframe: one was written at
  // 500 and the next is due at 800.
  EXPECT_EQ(last.kind, RecordKind::Downstream);
  EXPECT_EQ(last.first_tick, 500u);
  EXPECT_EQ(last.frame_tick, 200u);
  EXPECT_EQ(last.tick, 200u);
}

TEST(Downstream, RefusedFramesAreRecordedAndTouch) {
  ClientCore core(keyboard_bindings());
  // Even an empty input is recorded and marks the core as touched, and that closes sequence
  // seeding.
  const auto empty = core.on_downstream({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(debug_form(empty.error()), "Wire(Truncated { need: 1, got: 0 })");
  ASSERT_EQ(core.ring().record_count(), 1u);
  EXPECT_TRUE(core.ring().records()[0].payload.empty());
  EXPECT_EQ(core.ring().records()[0].frame_tick, 0u);
  EXPECT_TRUE(core.touched());
  EXPECT_FALSE(core.initialize_next_intent_seq(5));

  // A frame refused by the catalog check creates no stream, is counted and recorded with
  // frame tick 0.
  core.bind_catalog(smoke_catalog());
  // The first row is declared and the second is not. The whole frame is refused before a stream or
  // row is created.
  const auto unknown = core.on_downstream(state({.handle = 7, .seq = 1, .world_tick = 9},
                                                {{.id = 1, .presentation = 1}, {.id = 2, .presentation = 5}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(debug_form(unknown.error()), "UnknownPresentation { found: PresentationDefId(5), catalog_defs: 1 }");
  EXPECT_EQ(core.streams(), 0u);
  EXPECT_EQ(core.catalog_refusals(), 1u);
  EXPECT_EQ(core.admission_counters().touch_clock, 0u);
  EXPECT_EQ(core.ring().records().back().frame_tick, 0u);

  const Bytes bad_kind{0x0E};
  const auto wire = core.on_downstream(bad_kind);
  ASSERT_FALSE(wire);
  EXPECT_EQ(debug_form(wire.error()), "Wire(UnknownDiscriminant { found: 14, allocated: 13 })");
  // All three inputs were refused and all three were recorded.
  EXPECT_EQ(core.ring().record_count(), 3u);
}

TEST(Downstream, CatalogFramesAndMismatch) {
  ClientCore core = smoke_core();
  ASSERT_TRUE(core.on_downstream(catalog_frame({1, 0xF1006001})));
  EXPECT_FALSE(core.catalog_mismatched());
  // A mismatch is remembered. The scene then reports no catalog, and frames with rows are refused
  // until a catalog is bound again.
  const auto other = core.on_downstream(catalog_frame({2, 0xF1006001}));
  ASSERT_FALSE(other);
  EXPECT_EQ(debug_form(other.error()),
            "CatalogMismatch { found: CatalogIdentity { version: 2, semantic_hash: 4043333633 }, "
            "holding: CatalogIdentity { version: 1, semantic_hash: 4043333633 } }");
  EXPECT_TRUE(core.catalog_mismatched());
  EXPECT_FALSE(core.scene().catalog());
  const auto next = core.on_downstream(smoke_full_1());
  ASSERT_FALSE(next);
  // This frame names no identity of its own that differs, so the bound identity appears as both
  // found and holding.
  EXPECT_EQ(next.error(), ClientError(client_error::CatalogMismatch{{1, 0xF1006001}, {1, 0xF1006001}}));
  EXPECT_EQ(core.catalog_refusals(), 2u);
  EXPECT_EQ(core.streams(), 0u);
  // A drop frame has no catalog check.
  ASSERT_TRUE(core.on_downstream(smoke_drop()));
  // The refused full frame left no stream behind, so this one was created by the drop.
  EXPECT_EQ(core.streams(), 1u);
  core.bind_catalog(smoke_catalog());
  EXPECT_FALSE(core.catalog_mismatched());
  ASSERT_TRUE(core.on_downstream(smoke_full_2()));
}

TEST(Downstream, TextsAndSpectateDispatch) {
  ClientCore core(keyboard_bindings());
  // The text is kept although no state frame ever disclosed row 3.
  ASSERT_TRUE(core.on_downstream(row_text(5, 3, 99, "hello")));
  ASSERT_TRUE(core.on_downstream(broadcast("all")));
  ASSERT_TRUE(core.on_downstream(spectate_line(0, 1, "x")));
  ASSERT_TRUE(core.on_downstream(spectate_end()));
  ASSERT_TRUE(core.on_downstream(acknowledged(4, 5)));
  ASSERT_TRUE(core.on_downstream(dropped(4)));
  EXPECT_EQ(core.texts().row_local_id, 3u);
  EXPECT_EQ(core.texts().row_text, wire_text("hello"));
  EXPECT_EQ(core.texts().broadcast, wire_text("all"));
  EXPECT_EQ(core.texts().row_texts, 1u);
  EXPECT_EQ(core.texts().broadcasts, 1u);
  EXPECT_EQ(core.spectate().shown_count, 1u);
  EXPECT_TRUE(core.spectate().ended);
  EXPECT_EQ(core.admission_counters().acks_received, 1u);
  EXPECT_EQ(core.admission_counters().drops_received, 1u);
  const auto records = core.ring().records();
  // Record indices follow the order of the calls, since without a heartbeat no keyframe comes in
  // between.
  EXPECT_EQ(records[4].frame_tick, 5u);  // an Acknowledged frame's tick
  EXPECT_EQ(records[0].frame_tick, 0u);  // other kinds carry none
}

}  // namespace
}  // namespace downstream_test
}  // namespace sl_client_core
