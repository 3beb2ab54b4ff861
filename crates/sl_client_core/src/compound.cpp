// One tick of input: resolution through the bindings, local actions and intent building.
#include "sl_client_core/compound.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "sl_client_core/aim.hpp"
#include "sl_client_core/lib.hpp"
#include "sl_intent/math.hpp"

namespace sl_client_core {

using sl_intent::Action;
using sl_intent::IntentKind;

namespace {

constexpr std::int32_t ELEVATION_LIMIT = 90000;

// Elevation stops at either limit, so 95000 becomes 90000, whereas the first aim value goes
// through wrap_millideg.
std::int32_t clamp_elevation(std::int32_t v) noexcept {
  return std::clamp(v, -ELEVATION_LIMIT, ELEVATION_LIMIT);
}

}  // namespace

// Goes from the action to its chord and back to an action through the bindings, so the result is
// what that chord triggers and can differ from the request. Callers must act on the returned
// action.
CoreResult<Action> ClientCore::resolve(Action requested) const {
  const auto chord = bindings_.chord_for(requested);
  if (!chord) return std::unexpected(ClientError(client_error::NoChordForAction{}));
  const auto action = bindings_.action_for(*chord);
  if (!action) return std::unexpected(ClientError(client_error::Unbound{}));
  return *action;
}

// Stamps the frame with the current client tick, runs the prediction hook, then records the
// encoded bytes. If the encoder or the ring refuses, the frame is still returned and only the
// record is absent.
sl_intent::IntentFrame ClientCore::finish_frame(IntentKind kind, std::uint32_t seq) {
  sl_intent::IntentFrame frame{kind, client_tick_, seq};
  prediction_hook(frame);
  std::array<std::uint8_t, sl_intent::MAX_FRAME_BYTES> buffer{};
  if (auto n = sl_intent::encode_intent_frame(frame, buffer)) {
    (void)ring_.push(RecordKind::Intent, std::span<const std::uint8_t>(buffer.data(), *n),
                     client_tick_, 0, client_tick_);
  }
  return frame;
}

// Spends a sequence number before looking at the action, so replay_tick makes its refusals before
// calling this.
CoreResult<sl_intent::IntentFrame> ClientCore::build_single(Action action, std::int32_t first,
                                                            std::int32_t second) {
  auto seq = advance_sequence();
  if (!seq) return std::unexpected(seq.error());
  IntentKind kind;
  switch (action) {
    case Action::MoveAxis: {
      const auto [x, z] = sl_intent::clamp_axis_permille(first, second);
      kind = IntentKind::Move{x, z, false};
      break;
    }
    case Action::Aim:
      kind = IntentKind::Aim{wrap_millideg(first), clamp_elevation(second)};
      break;
    case Action::Primary:
      kind = IntentKind::Primary{primary_code_, first, second, primary_mode_};
      break;
    case Action::Cycle: {
      // The magnitude is taken in 64 bits: the most negative 32-bit value has no 32-bit magnitude.
      const std::int64_t magnitude = std::llabs(static_cast<std::int64_t>(first));
      // The field is one byte, so larger magnitudes are capped: -3 gives 3 and 300 gives 255.
      kind = IntentKind::Cycle{static_cast<std::uint8_t>(std::min<std::int64_t>(magnitude, 255))};
      break;
    }
    case Action::CycleBack:
      kind = IntentKind::Cycle{255};
      break;
    default:
      kind = IntentKind::Cycle{0};
      break;
  }
  return finish_frame(kind, *seq);
}

// Takes either one scripted step or a held walk with an optional turn and sprint, and yields at
// most one frame. Resolution and the action checks come before a sequence number is spent, so a
// refused step leaves no gap in the numbering.
CoreResult<sl_intent::IntentFrame> ClientCore::replay_tick(const TickStep& step) {
  touched_ = true;

  if (const auto* one = std::get_if<TickStep::One>(&step.value)) {
    const ScriptStep& s = one->step;
    auto resolved = resolve(s.action);
    if (!resolved) return std::unexpected(resolved.error());
    // From here on the resolved action decides, not the one named in the script.
    const Action a = *resolved;
    if (const auto tag = sl_intent::deferred_by(a))
      return std::unexpected(ClientError(client_error::NotBuilt{a, *tag}));
    switch (a) {
      case Action::Primary:
        if (sheathed()) return std::unexpected(ClientError(client_error::OffHash{a}));
        break;
      case Action::Perspective:
        // The bit flips even though the call returns OffHash; that result tells the caller that no
        // intent frame was built. Repeating the step flips the bit back.
        toggles_ ^= TOGGLE_PERSPECTIVE;
        return std::unexpected(ClientError(client_error::OffHash{a}));
      case Action::Sheathe:
        toggles_ ^= TOGGLE_SHEATHED;
        return std::unexpected(ClientError(client_error::OffHash{a}));
      case Action::Sprint:
      case Action::SaveHighlight:
        return std::unexpected(ClientError(client_error::OffHash{a}));
      default:
        break;
    }
    return build_single(a, s.first, s.second);
  }

  const auto& held = std::get<TickStep::Held>(step.value);
  auto walk = resolve(held.walk.action);
  if (!walk) return std::unexpected(walk.error());
  std::optional<Action> turn;
  if (held.turn) {
    auto t = resolve(held.turn->action);
    if (!t) return std::unexpected(t.error());
    turn = *t;
  }
  // The walk must resolve to MoveAxis and a turn, if held, to Aim. Without a turn the error still
  // needs a value for it, so a lone wrong walk reports Aim.
  if (*walk != Action::MoveAxis || (turn && *turn != Action::Aim))
    return std::unexpected(ClientError(client_error::NotCompound{*walk, turn.value_or(Action::Aim)}));
  if (held.sprint) {
    auto s = resolve(held.sprint->action);
    if (!s) return std::unexpected(s.error());
    if (*s != Action::Sprint) return std::unexpected(ClientError(client_error::NotSprint{*s}));
  }
  // Every held part has resolved to its expected action by now, so a sequence number can be spent.
  auto seq = advance_sequence();
  if (!seq) return std::unexpected(seq.error());
  const auto [x, z] = sl_intent::clamp_axis_permille(held.walk.first, held.walk.second);
  const bool sprint = held.sprint.has_value();
  IntentKind kind;
  // Walk and turn merge into one MoveAim frame, so both share a single tick and sequence number.
  if (held.turn) {
    kind = IntentKind::MoveAim{x, z, wrap_millideg(held.turn->first),
                               clamp_elevation(held.turn->second), sprint};
  } else {
    kind = IntentKind::Move{x, z, sprint};
  }
  return finish_frame(kind, *seq);
}

CoreResult<std::size_t> ClientCore::encode(const sl_intent::IntentFrame& frame,
                                           std::span<std::uint8_t> out) const noexcept {
  auto n = sl_intent::encode_intent_frame(frame, out);
  if (!n) return std::unexpected(ClientError(client_error::Wire{n.error()}));
  return *n;
}

}  // namespace sl_client_core
