#pragma once
// sl_client_core/predict: pending movement intents and the local position prediction.
//
// Every built movement intent may add a `Prediction` (at most 64) that is settled by the
// server's acknowledgement or outcome and reconciled against the controlled row the server
// discloses. With the construction defaults (`prediction_step_mm` 0) nothing is predicted, but
// reconciliation still runs and counts every move of the controlled row as a misprediction.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sl_client_core {

// The most predictions the core holds.
inline constexpr std::size_t MAX_PREDICTIONS = 64;

// One movement intent not yet settled.
struct Prediction {
  std::uint32_t seq = 0;  // the intent's sequence
  std::int32_t dx = 0;    // predicted displacement, millimetres
  std::int32_t dz = 0;
  std::optional<std::uint64_t> ack_tick;  // server tick of its Acknowledged / Effected frame
  friend constexpr bool operator==(const Prediction&, const Prediction&) = default;
};

// Prediction counters.
struct PredictionCounters {
  std::uint64_t predictions_made = 0;     // wrapping
  std::uint64_t predictions_refused = 0;  // saturating
  std::uint64_t reconciliations = 0;      // saturating
  std::uint64_t mispredictions = 0;       // saturating
  std::int64_t largest_correction = 0;    // the largest reconciliation error seen
  friend constexpr bool operator==(const PredictionCounters&, const PredictionCounters&) = default;
};

}  // namespace sl_client_core
