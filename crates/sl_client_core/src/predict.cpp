// The intent sequence, the prediction hook, settlement, reconciliation and the active unit.
#include "sl_client_core/predict.hpp"

#include <algorithm>
#include <limits>

#include "saturating.hpp"
#include "sl_client_core/lib.hpp"

namespace sl_client_core {
namespace {

// Holds the product of three factors before it is divided; __extension__ lets a pedantic GCC or
// Clang build accept this non-standard type.
__extension__ typedef __int128 Wide;

// Adds as unsigned, where overflow is defined, so a coordinate past the 32-bit limit wraps around.
// wrapping_sub undoes it exactly, even when the sum wrapped.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// On overflow the result clamps to the limit with the sign of the true product. Overflow needs two
// non-zero operands, so comparing their signs is enough.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

bool ClientCore::sequence_exhausted() const noexcept {
  return last_intent_seq_ == std::numeric_limits<std::uint32_t>::max();
}

// At 4294967295 the call fails and leaves both the counter and touched_ as they were, so a
// sequence number is not reused by wrapping.
CoreResult<std::uint32_t> ClientCore::advance_sequence() noexcept {
  std::uint32_t next = 0;
  if (__builtin_add_overflow(last_intent_seq_, std::uint32_t{1}, &next))
    return std::unexpected(ClientError(client_error::SequenceExhausted{}));
  last_intent_seq_ = next;
  touched_ = true;
  return next;
}

// Both movement kinds feed the same prediction, Cycle passes on the unit active at this moment,
// and other kinds change nothing here. The frame's seq is the key by which a prediction is later
// acknowledged or forgotten.
void ClientCore::prediction_hook(const sl_intent::IntentFrame& frame) {
  if (const auto* move = frame.kind.get_if<sl_intent::IntentKind::Move>()) {
    predict_movement(frame.seq, move->intent_x_mm, move->intent_z_mm, move->sprint);
  } else if (const auto* move_aim = frame.kind.get_if<sl_intent::IntentKind::MoveAim>()) {
    predict_movement(frame.seq, move_aim->intent_x_mm, move_aim->intent_z_mm, move_aim->sprint);
  } else if (frame.kind.is<sl_intent::IntentKind::Cycle>()) {
    issue_order(frame.seq, active_unit_);
  }
}

void ClientCore::predict_movement(std::uint32_t seq, std::int32_t x, std::int32_t z, bool sprint) {
  if (prediction_step_mm_ <= 0 || active_unit_ == 0) return;
  const std::int64_t speed = sprint ? static_cast<std::int64_t>(sprint_permille_) : 1000;
  // The product can exceed 64 bits with a large step and sprint factor; it is formed in 128
  // bits, and a displacement outside 32 bits becomes 0.
  auto displacement = [&](std::int32_t axis) -> std::int32_t {
    // Axis and speed are both in thousandths, hence the division by 1000000. Axis 1000 with step
    // 50 and sprint factor 1500 gives 75; without sprint it gives 50. Fractions are cut toward
    // zero.
    const Wide v = static_cast<Wide>(axis) * prediction_step_mm_ * speed / 1000000;
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return 0;
    return static_cast<std::int32_t>(v);
  };
  const std::int32_t dx = displacement(x);
  const std::int32_t dz = displacement(z);
  // A full list must also leave the position alone: a displacement without an entry could be
  // neither replayed by reconcile nor undone by forget_prediction.
  if (predictions_.size() >= MAX_PREDICTIONS) {
    sat::inc(prediction_counters_.predictions_refused);
    return;
  }
  predictions_.push_back(Prediction{seq, dx, dz, std::nullopt});
  prediction_counters_.predictions_made += 1;  // wraps
  if (predicted_position_mm_) {
    predicted_position_mm_->first = wrapping_add(predicted_position_mm_->first, dx);
    predicted_position_mm_->second = wrapping_add(predicted_position_mm_->second, dz);
  }
}

// A later call for the same seq overwrites the tick, and an unknown seq is ignored.
void ClientCore::acknowledge_prediction(std::uint32_t seq, std::uint64_t tick) noexcept {
  for (Prediction& p : predictions_) {
    if (p.seq == seq) {
      p.ack_tick = tick;
      return;
    }
  }
}

// Fills in a tick only where none is set, so it does not replace one from acknowledge_prediction.
void ClientCore::effect_prediction(std::uint32_t seq, std::uint64_t tick) noexcept {
  for (Prediction& p : predictions_) {
    if (p.seq == seq && !p.ack_tick) {
      p.ack_tick = tick;
      return;
    }
  }
}

void ClientCore::forget_prediction(std::uint32_t seq) noexcept {
  const auto it = std::find_if(predictions_.begin(), predictions_.end(),
                               [&](const Prediction& p) { return p.seq == seq; });
  if (it == predictions_.end()) return;
  // The displacement is taken back before the erase, which invalidates the iterator.
  if (predicted_position_mm_) {
    predicted_position_mm_->first = wrapping_sub(predicted_position_mm_->first, it->dx);
    predicted_position_mm_->second = wrapping_sub(predicted_position_mm_->second, it->dz);
  }
  predictions_.erase(it);
}

void ClientCore::reconcile(PositionMm position, std::uint64_t tick) {
  // Entries acknowledged at or before tick count as already contained in position; the rest are
  // replayed on top. From x 1000, with dx 50 acknowledged at tick 10 and another dx 50 pending,
  // reconciling at tick 10 gives 1050.
  std::erase_if(predictions_, [&](const Prediction& p) { return p.ack_tick && *p.ack_tick <= tick; });
  PositionMm p = position;
  for (const Prediction& pr : predictions_) {
    p.first = wrapping_add(p.first, pr.dx);
    p.second = wrapping_add(p.second, pr.dz);
  }
  sat::inc(prediction_counters_.reconciliations);
  if (predicted_position_mm_) {
    // Each coordinate difference is taken in 64 bits, so positions far apart cannot overflow.
    const PositionMm old = *predicted_position_mm_;
    const std::int64_t ex = static_cast<std::int64_t>(old.first) - p.first;
    const std::int64_t ez = static_cast<std::int64_t>(old.second) - p.second;
    const std::int64_t err = (ex < 0 ? -ex : ex) + (ez < 0 ? -ez : ez);
    const std::uint64_t elapsed = tick > last_reconcile_tick_ ? tick - last_reconcile_tick_ : 0;
    const std::int64_t ticks =
        std::max<std::int64_t>(sat::to_i64(elapsed), 1);
    // The tolerance is two steps per elapsed tick, with at least one tick counted. Step 50 over 3
    // ticks allows 300, compared with the sum of both axis errors. It affects the counters only;
    // the position is replaced either way.
    const std::int64_t allowed = saturating_mul(saturating_mul(prediction_step_mm_, 2), ticks);
    if (err > allowed) {
      sat::inc(prediction_counters_.mispredictions);
      prediction_counters_.largest_correction = std::max(prediction_counters_.largest_correction, err);
    }
  }
  last_reconcile_tick_ = tick;
  predicted_position_mm_ = p;
}

void ClientCore::active_unit_rule(std::uint8_t unit, std::uint64_t tick) noexcept {
  // A repeated unit returns early, so controlled_since_tick_ keeps the tick at which control
  // began.
  if (unit == controlled_unit_) return;
  active_unit_ = unit;
  controlled_unit_ = unit;
  controlled_since_tick_ = tick;
}

}  // namespace sl_client_core
