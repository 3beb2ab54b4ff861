#pragma once
// sl_client_core/spectate: spectate lines assembled into blocks.
//
// Lines arrive one frame at a time as (index, count, text). A block is published to `shown`
// once all `count` lines have arrived; the block shown before moves to `previous`.
//
//   SpectateBoard b;
//   b.collect(1, 2, text("b")); b.collect(0, 2, text("a"));   // shown = {"a", "b"}
#include <array>
#include <cstdint>

#include "sl_intent/downstream.hpp"
#include "sl_intent/social.hpp"

namespace sl_client_core {

struct SpectateBoard {
  using Lines = std::array<sl_intent::WireText, sl_intent::MAX_SPECTATE_LINES>;

  Lines shown{};               // the last complete block
  std::uint8_t shown_count = 0;
  Lines previous{};            // the block shown before it
  std::uint8_t previous_count = 0;
  Lines pending{};             // the block being collected
  std::uint8_t pending_count = 0;
  std::uint16_t pending_mask = 0;  // bit i: line i of the pending block arrived
  std::uint8_t largest_count = 0;  // the largest count of a completed block
  std::uint64_t blocks = 0;        // completed blocks, saturating
  std::uint64_t lines = 0;         // lines received, saturating
  std::uint64_t ends = 0;          // ends received, saturating
  bool ended = false;

  // Collects line `index` of a block of `count` lines. A count that differs from the pending
  // block's discards it; a count of 0 publishes an empty block at once.
  void collect(std::uint8_t index, std::uint8_t count, const sl_intent::WireText& text) noexcept;
  // Marks spectating ended; later lines are still collected.
  void end() noexcept;

  friend bool operator==(const SpectateBoard&, const SpectateBoard&) = default;
};

}  // namespace sl_client_core
