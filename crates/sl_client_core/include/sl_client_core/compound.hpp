#pragma once
// sl_client_core/compound: one tick of sampled input.
//
// The owner samples its input once per tick into a `TickStep` and hands it to
// `ClientCore::replay_tick`: either `One` single action or `Held` movement with an optional
// heading (`turn`) and sprint.
//
//   core.replay_tick(TickStep::one({Action::Cycle, 0, 0}));            // Cycle { step: 0 }
//   core.replay_tick(TickStep::held({Action::MoveAxis, 0, 1000},
//                                   ScriptStep{Action::Aim, 90000, 0}, std::nullopt));  // MoveAim
#include <cstdint>
#include <optional>
#include <variant>

#include "sl_intent/bindings.hpp"

namespace sl_client_core {

// One sampled action and its two values: the world-plane deflection in thousandths for
// MoveAxis, heading and elevation in millidegrees for Aim, two values passed through for
// Primary, the step size for Cycle.
struct ScriptStep {
  sl_intent::Action action = sl_intent::Action::MoveAxis;
  std::int32_t first = 0;
  std::int32_t second = 0;
  friend constexpr bool operator==(const ScriptStep&, const ScriptStep&) = default;
};

struct TickStep {
  // A single action.
  struct One {
    ScriptStep step;
    friend constexpr bool operator==(const One&, const One&) = default;
  };
  // Held movement, optionally with a heading and sprint.
  struct Held {
    ScriptStep walk;
    std::optional<ScriptStep> turn;
    std::optional<ScriptStep> sprint;
    friend constexpr bool operator==(const Held&, const Held&) = default;
  };

  std::variant<One, Held> value;

  static constexpr TickStep one(ScriptStep step) noexcept { return TickStep{One{step}}; }
  static constexpr TickStep held(ScriptStep walk, std::optional<ScriptStep> turn,
                                 std::optional<ScriptStep> sprint) noexcept {
    return TickStep{Held{walk, turn, sprint}};
  }

  // The action of a One step, or of the walk step of a Held one.
  constexpr sl_intent::Action action() const noexcept {
    if (const auto* one = std::get_if<One>(&value)) return one->step.action;
    return std::get<Held>(value).walk.action;
  }

  friend constexpr bool operator==(const TickStep&, const TickStep&) = default;
};

}  // namespace sl_client_core
