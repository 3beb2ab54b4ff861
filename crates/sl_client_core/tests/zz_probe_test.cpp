// TEMPORARY review probe (to be deleted).
#include <gtest/gtest.h>

#include "sl_client_core/lib.hpp"
#include "support/core_fixtures.hpp"

namespace sl_client_core {
namespace {

using namespace core_fixtures;
using sl_intent::Action;
using sl_intent::StateFamily;

// The parts of a core's state that are compared between the live run and a replay. It holds
// copies, so it stays as it was while the core moves on.
struct Snap {
  std::vector<KnownRow> rows;
  CameraRig rig;
  std::uint64_t tick = 0;
  std::uint32_t active = 0, controlled = 0;
  std::uint64_t since = 0;
  std::vector<Order> orders;
  std::vector<StreamState> streams;
  std::size_t acks = 0;
};
Snap snap(const ClientCore& c) {
  Snap s;
  s.rows.assign(c.known().begin(), c.known().end());
  // The movement fields are cleared, as is touched in the streams below, so a difference in them
  // does not count as a mismatch between live and replayed state.
  for (auto& r : s.rows) r.moved_tick = r.step_mm = r.step_ticks = 0;
  s.rig = c.rig();
  s.tick = c.client_tick();
  s.active = c.active_unit();
  s.controlled = c.controlled_unit();
  s.since = c.controlled_since_tick();
  s.orders.assign(c.orders().begin(), c.orders().end());
  s.streams.assign(c.stream_states().begin(), c.stream_states().end());
  for (auto& st : s.streams) st.touched = 0;
  return s;
}

// Drives one core with random messages and local steps, keeping a snapshot for each ring record.
// Afterwards it exports from each keyframe, sends the export through the stored format, and
// reopens it at every cursor. Each reopened core must equal the live snapshot taken for the same
// record. The first mismatch ends the test.
TEST(Probe, RandomReplayEquality) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Seeds are fixed and named in failure messages, so a failing run can be found again. The
    // product wraps modulo 2^64, which is well defined for unsigned values.
    std::uint64_t lcg = seed * 0x9E3779B97F4A7C15ULL;
    auto rnd = [&](std::uint64_t n) {
      lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
      // The low bits of such a generator repeat after short periods, so the upper 31 are used. n
      // must not be 0.
      return (lcg >> 33) % n;
    };
    const CatalogBinding cat = catalog_with({3, 77}, {1, 2, 3});
    ClientCore live(joined_bindings());
    live.bind_catalog(cat);
    std::vector<Snap> snaps;
    // Fills snaps until it is as long as the ring, so that snaps[i] belongs to record i. When one
    // step adds several records, they all get the same snapshot, taken after the whole step. The
    // pairing holds only while the ring still has its earliest records.
    auto settle = [&] {
      while (snaps.size() < live.ring().record_count()) snaps.push_back(snap(live));
    };
    std::uint64_t tick = 5;
    std::map<std::uint64_t, std::uint32_t> seqs, gens;
    for (int step = 0; step < 400; ++step) {
      const auto what = rnd(14);
      if (what < 2) {
        tick += rnd(60);
        // About one heartbeat in twenty goes back in time. The min keeps the unsigned tick from
        // wrapping: at tick 12 it takes off 12, not 30.
        if (rnd(20) == 0) tick -= std::min<std::uint64_t>(tick, 30);
        (void)live.on_downstream(heartbeat(1 + rnd(3), tick));
      } else if (what < 7) {
        const std::uint64_t h = 1 + rnd(4);
        if (rnd(15) == 0) gens[h] += 1;
        const bool full = rnd(3) == 0;
        std::uint32_t seq = seqs[h] + 1;
        // About one message in ten repeats the stream's last sequence number, so duplicates are
        // part of the mix. Results are discarded throughout, and a refused message does not stop
        // the run.
        if (rnd(10) == 0) seq = seqs[h];
        seqs[h] = std::max(seqs[h], seq);
        const std::uint32_t base = full ? 0 : (rnd(4) == 0 ? 0 : (seq > 1 + static_cast<std::uint32_t>(rnd(3)) ? seq - 1 - static_cast<std::uint32_t>(rnd(3)) : 0));
        std::vector<Row> rows;
        const auto n = rnd(5);
        for (std::uint64_t i = 0; i < n; ++i) {
          Row r;
          // Up to four rows draw from six ids, so one message may carry the same id twice.
          r.id = static_cast<std::uint16_t>(1 + rnd(6));
          r.band = static_cast<sl_intent::Band>(rnd(3));
          if (rnd(2)) r.pos = {{static_cast<std::int32_t>(rnd(20000)) - 10000, static_cast<std::int32_t>(rnd(20000)) - 10000}};
          // Facings reach 7199 tenths of a degree, almost two full turns, so values beyond one
          // turn occur as well.
          if (rnd(2)) r.facing = static_cast<std::int16_t>(rnd(7200)) ;
          r.controlled = rnd(4) == 0;
          // Units come from a small range shared by the four streams, so rows of different streams
          // often claim the same unit and displace one another.
          if (rnd(2)) r.unit = static_cast<std::uint8_t>(rnd(6));
          if (rnd(2)) r.presentation = static_cast<std::uint16_t>(1 + rnd(3));
          if (rnd(2) && r.band == sl_intent::Band::Near) r.health = static_cast<std::uint16_t>(rnd(100));
          rows.push_back(r);
        }
        (void)live.on_downstream(state({.handle = h, .seq = seq, .generation = gens[h], .world_tick = tick + rnd(3),
                                        .baseline = base, .family = full ? StateFamily::Full : StateFamily::Delta},
                                       rows));
      } else if (what == 7) {
        const std::uint64_t h = 1 + rnd(4);
        // A drop takes the next sequence number. Its id can be 7, which no state message uses, so
        // ghosts of unknown rows appear too.
        std::uint32_t seq = ++seqs[h];
        (void)live.on_downstream(drop({.handle = h, .seq = seq, .generation = gens[h], .world_tick = tick,
                                       .baseline = 0},
                                      {static_cast<std::uint16_t>(1 + rnd(7))}));
      } else if (what == 8) {
        // Picks one of the last four intent numbers. The min stops at 0: with a last number of 2
        // and a draw of 3, the result is 0 rather than a wrapped value.
        const std::uint32_t s = live.last_intent_seq() - static_cast<std::uint32_t>(std::min<std::uint64_t>(rnd(4), live.last_intent_seq()));
        switch (rnd(5)) {
          case 0: (void)live.on_downstream(acknowledged(s, tick + 2)); break;
          case 1: (void)live.on_downstream(dropped(s)); break;
          default: (void)live.on_downstream(terminal(s, tick + 1, static_cast<std::uint8_t>(rnd(3)), 1)); break;
        }
      } else if (what == 9) {
        (void)live.on_downstream(revoked(static_cast<std::uint32_t>(rnd(6)), tick - std::min<std::uint64_t>(tick, rnd(10)),
                                         static_cast<std::uint8_t>(rnd(3))));
      } else if (what == 10) {
        (void)live.take_ack();
      } else if (what == 11) {
        (void)live.replay_tick(TickStep::one({Action::Cycle, 1, 0}));
      } else if (what == 12) {
        (void)live.replay_tick(TickStep::held({Action::MoveAxis, 0, 1000}, std::nullopt, std::nullopt));
      } else {
        const CameraRig rig{rnd(2) ? RigAttachment::point(static_cast<std::int32_t>(rnd(100)), 3)
                                   : RigAttachment::entity(sl_intent::SubscriptionHandle::from_raw(1), 2),
                            static_cast<std::uint32_t>(rnd(9000)), -1, 2};
        live.set_rig(rig);
        (void)live.record_camera(CameraSample::of(tick, CameraRig{RigAttachment::point(1, 2), rig.distance_mm, -1, 2}, false, std::nullopt));
        // The recorded sample is attached to the point (1, 2), while the live rig may have been
        // attached to an entity. Setting the same rig here, before settle() runs, lets the
        // snapshot agree with what a replay restores from the sample.
        live.set_rig(CameraRig{RigAttachment::point(1, 2), rig.distance_mm, -1, 2});
      }
      settle();
    }
    const auto all = live.ring().records();
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (all[k].kind != RecordKind::Keyframe) continue;
      const auto from = live.ring().export_from(all[k].tick, live.ring_context());
      ASSERT_TRUE(from);
      // Ticks can go back or repeat, so the export may begin at another keyframe than the one
      // asked for. It is skipped when the ticks differ.
      if (from->records.front().tick != all[k].tick) continue;
      const auto stored = read_highlight_recording(write_highlight_recording(*from));
      ASSERT_TRUE(stored);
      // Only check records from this keyframe (export picks the newest keyframe at or before).
      std::size_t offset = all.size() - from->records.size();
      // The export runs to the end of the ring, so its first record sits at offset: with 500
      // records in the ring and 120 exported, cursor 0 belongs to snaps[380].
      for (std::size_t cursor = 0; cursor < stored->records.size(); ++cursor) {
        // The replay needs the same catalog and bindings as the live core, or the rebuilt state
        // could differ for reasons outside the recording.
        const auto replay = open_recording(*stored, cursor, cat, joined_bindings());
        if (!replay) {
          ADD_FAILURE() << "seed " << seed << " kf " << k << " cursor " << cursor << " " << replay.error().message();
          return;
        }
        const Snap a = snaps[offset + cursor];
        const Snap b = snap(*replay);
        if (!(a.rows == b.rows && a.tick == b.tick && a.active == b.active && a.controlled == b.controlled &&
              a.since == b.since && a.orders == b.orders && a.streams == b.streams && a.rig == b.rig)) {
          ADD_FAILURE() << "seed " << seed << " kf " << k << " cursor " << cursor << " rows " << (a.rows == b.rows)
                        << " tick " << (a.tick == b.tick) << " active " << (a.active == b.active) << " orders "
                        << (a.orders == b.orders) << " streams " << (a.streams == b.streams) << " rig " << (a.rig == b.rig)
                        << " since " << (a.since == b.since);
          // Prints each row on one line for comparison by eye. A dash marks an absent optional
          // value, w is 1 for a withdrawn row, and p shows only the first coordinate.
          auto dump = [](const std::vector<KnownRow>& rs) {
            std::string o;
            for (const auto& r : rs) o += "(" + std::to_string(r.key.stream) + "," + std::to_string(r.key.local_id) + " t" + std::to_string(r.tick) + " w" + std::to_string(r.withdrawn) + " u" + (r.unit ? std::to_string(*r.unit) : "-") + " p" + std::to_string(r.position_mm.first) + " f" + std::to_string(r.facing_ddeg) + " b" + std::to_string(static_cast<int>(r.band)) + " h" + (r.health ? std::to_string(*r.health) : "-") + " pr" + (r.presentation ? std::to_string(r.presentation->raw()) : "-") + ") ";
            return o;
          };
          ADD_FAILURE() << "live   " << dump(a.rows) << "\nreplay " << dump(b.rows);
          return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace sl_client_core
