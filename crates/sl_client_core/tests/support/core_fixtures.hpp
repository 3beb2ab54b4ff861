#pragma once
// Builders shared by the client core's tests: binding sets, catalog bindings, and encoded
// downstream frames of every kind.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sl_client_core/lib.hpp"
#include "sl_intent/bindings.hpp"
#include "sl_intent/downstream.hpp"
#include "sl_intent/replication.hpp"

namespace core_fixtures {

using Bytes = std::vector<std::uint8_t>;

// The shipped keyboard bindings (21 bindings), built from the document record.
sl_intent::BindingSet keyboard_bindings();
// The keyboard bindings with the joined session's overrides: Cycle on "key:tab", CycleBack on
// "key:shift+tab".
sl_intent::BindingSet joined_bindings();
// The keyboard bindings plus Jump on "key:space".
sl_intent::BindingSet bindings_with_jump();

// The smoke fixture's catalog: identity {1, 0xF1006001} declaring id 1.
sl_client_core::CatalogBinding smoke_catalog();
sl_client_core::CatalogBinding catalog_with(sl_intent::CatalogIdentity identity,
                                            std::vector<std::uint16_t> ids);

sl_intent::PresentationDefId pid(std::uint16_t raw);

// A state row.
struct Row {
  std::uint16_t id = 0;
  sl_intent::Band band = sl_intent::Band::Near;
  std::optional<std::pair<std::int32_t, std::int32_t>> pos;
  std::optional<std::int16_t> facing;
  bool controlled = false;
  std::optional<std::uint8_t> unit;
  std::optional<std::uint16_t> presentation;
  std::optional<std::uint16_t> health;
};
sl_intent::StateRecord record(const Row& row);

struct Head {
  std::uint64_t handle = 1;
  std::uint32_t seq = 1;
  std::uint32_t generation = 1;
  std::uint64_t world_tick = 1;
  std::uint32_t baseline = 0;
  sl_intent::StateFamily family = sl_intent::StateFamily::Full;
};

Bytes state(const Head& head, const std::vector<Row>& rows);
Bytes drop(const Head& head, const std::vector<std::uint16_t>& ids);
Bytes heartbeat(std::uint64_t handle, std::uint64_t tick);
Bytes acknowledged(std::uint32_t seq, std::uint64_t tick);
Bytes dropped(std::uint32_t seq);
// outcome byte: 0 Effected, 1 Rejected, 2 Cancelled.
Bytes terminal(std::uint32_t seq, std::uint64_t tick, std::uint8_t outcome, std::uint8_t detail);
// reason byte: 0 Displaced, 1 Revoked, 2 Expired.
Bytes revoked(std::uint32_t unit, std::uint64_t tick, std::uint8_t reason);
Bytes catalog_frame(sl_intent::CatalogIdentity identity);
Bytes row_text(std::uint64_t handle, std::uint16_t local_id, std::uint16_t aux, std::string_view text);
Bytes broadcast(std::string_view text);
Bytes spectate_line(std::uint8_t index, std::uint8_t count, std::string_view text);
Bytes spectate_end();

sl_intent::WireText wire_text(std::string_view text);

}  // namespace core_fixtures
