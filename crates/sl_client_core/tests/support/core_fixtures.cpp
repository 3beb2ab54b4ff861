/*
 * Builds the inputs that the client core tests feed in: binding sets, catalog bindings and
 * downstream frames. State and drop frames go through the sl_intent encoders, and an encoder error
 * becomes an exception. The other frames are written by hand: start puts the kind byte, then
 * put_be adds big-endian numbers and put_text adds length-prefixed text. The builders share no
 * state, so tests may call them in whatever order they like.
 */
#include "support/core_fixtures.hpp"

#include <array>
#include <stdexcept>

namespace core_fixtures {

using sl_intent::Action;
using sl_intent::Binding;
using sl_intent::Scope;

namespace {

// Appends the low width bytes of value, highest first: 0x0102 with width 2 gives 01 02. The loop
// test decrements i before the body runs, so i goes from width - 1 down to 0 without the unsigned
// counter wrapping inside the loop. Width must not exceed 8, since a shift of 64 or more is
// undefined.
void put_be(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The length takes one byte, so text must stay within 255 bytes; at 256 the prefix would read 0
// while the bytes still followed.
void put_text(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

Bytes start(std::uint8_t kind) {
  Bytes out;
  out.reserve(96);
  out.push_back(kind);
  return out;
}

}  // namespace

// The array size must match the list. With too few entries, the spare elements would be
// value-initialised and carry a null chord pointer.
sl_intent::BindingSet keyboard_bindings() {
  sl_intent::BindingDoc doc;
  doc.device = "keyboard";
  const std::array<std::pair<Action, const char*>, 21> list = {{
      {Action::MoveAxis, "key:wasd"},    {Action::Aim, "key:qe"},
      {Action::Primary, "mouse:left"},   {Action::Secondary, "mouse:right"},
      {Action::SkillOne, "key:r"},       {Action::SkillTwo, "key:z"},
      {Action::Quickslot1, "key:1"},     {Action::Quickslot2, "key:2"},
      {Action::Quickslot3, "key:3"},     {Action::Quickslot4, "key:4"},
      {Action::Interact, "key:f"},       {Action::Sheathe, "key:x"},
      {Action::Sprint, "key:shift"},     {Action::Cycle, "key:c"},
      {Action::Perspective, "key:v"},    {Action::Inventory, "key:i"},
      {Action::Menu, "key:escape"},      {Action::Emote, "key:t"},
      {Action::Rest, "key:g"},           {Action::Target, "key:tab"},
      {Action::CycleBack, "key:shift+c"},
  }};
  for (const auto& [action, chord] : list) {
    const Scope scope =
        action == Action::Inventory || action == Action::Menu ? Scope::Shared : Scope::World;
    doc.bindings.push_back(Binding{action, chord, scope});
  }
  return sl_intent::BindingSet::from_defaults(doc);
}

// Cycle takes key:tab, which the base set gives to Target in the same World scope, so the result
// depends on how with_override treats a chord already in use.
sl_intent::BindingSet joined_bindings() {
  const std::array<Binding, 2> overrides = {{
      {Action::Cycle, "key:tab", Scope::World},
      {Action::CycleBack, "key:shift+tab", Scope::World},
  }};
  return keyboard_bindings().with_override(overrides);
}

sl_intent::BindingSet bindings_with_jump() {
  const std::array<Binding, 1> overrides = {{{Action::Jump, "key:space", Scope::World}}};
  return keyboard_bindings().with_override(overrides);
}

// Unwraps the optional id and throws when from_raw refuses the value, so a bad id stops the test
// where the fixture is built.
sl_intent::PresentationDefId pid(std::uint16_t raw) {
  const auto id = sl_intent::PresentationDefId::from_raw(raw);
  if (!id) throw std::invalid_argument("presentation id 0");
  return *id;
}

// Ids keep the given order and duplicates; one refused by pid throws out of here.
sl_client_core::CatalogBinding catalog_with(sl_intent::CatalogIdentity identity,
                                            std::vector<std::uint16_t> ids) {
  sl_client_core::CatalogBinding binding;
  binding.identity = identity;
  for (std::uint16_t id : ids) binding.ids.push_back(pid(id));
  return binding;
}

sl_client_core::CatalogBinding smoke_catalog() {
  return catalog_with(sl_intent::CatalogIdentity{1, 0xF1006001}, {1});
}

sl_intent::StateRecord record(const Row& row) {
  sl_intent::StateRecord r;
  r.local_id = row.id;
  r.band = row.band;
  r.position_mm = row.pos;
  r.facing_ddeg = row.facing;
  r.controlled = row.controlled;
  r.unit = row.unit;
  // The optional must be tested first, because pid takes a plain number and dereferencing an empty
  // optional is undefined.
  if (row.presentation) r.presentation = pid(*row.presentation);
  r.health = row.health;
  return r;
}

Bytes state(const Head& head, const std::vector<Row>& rows) {
  sl_intent::StateHead h;
  h.family = head.family;
  h.handle = sl_intent::SubscriptionHandle::from_raw(head.handle);
  h.seq = head.seq;
  h.generation = head.generation;
  h.world_tick = head.world_tick;
  h.baseline_seq = head.baseline;
  std::vector<sl_intent::StateRecord> records;
  for (const Row& row : rows) records.push_back(record(row));
  // The buffer is sized, not just reserved, because the encoder writes into existing elements. The
  // resize below then cuts it to the encoded length, so no unused tail is sent as part of the
  // frame.
  Bytes out(sl_intent::MAX_DOWNSTREAM_BYTES);
  auto n = sl_intent::encode_state_frame(h, records, out);
  if (!n) throw std::runtime_error("state frame: " + sl_intent::to_string(n.error()));
  out.resize(*n);
  return out;
}

// Does not copy head.family, so setting it on a drop has no effect.
Bytes drop(const Head& head, const std::vector<std::uint16_t>& ids) {
  sl_intent::StateHead h;
  h.handle = sl_intent::SubscriptionHandle::from_raw(head.handle);
  h.seq = head.seq;
  h.generation = head.generation;
  h.world_tick = head.world_tick;
  h.baseline_seq = head.baseline;
  Bytes out(sl_intent::MAX_DOWNSTREAM_BYTES);
  auto n = sl_intent::encode_drop_frame(h, ids, out);
  if (!n) throw std::runtime_error("drop frame: " + sl_intent::to_string(n.error()));
  out.resize(*n);
  return out;
}

Bytes heartbeat(std::uint64_t handle, std::uint64_t tick) {
  Bytes out = start(3);
  put_be(out, handle, 8);
  put_be(out, tick, 8);
  return out;
}

Bytes acknowledged(std::uint32_t seq, std::uint64_t tick) {
  Bytes out = start(1);
  put_be(out, seq, 4);
  put_be(out, tick, 8);
  return out;
}

Bytes dropped(std::uint32_t seq) {
  Bytes out = start(2);
  put_be(out, seq, 4);
  return out;
}

// Neither outcome nor detail is range-checked, so a test can also encode values outside the known
// ones.
Bytes terminal(std::uint32_t seq, std::uint64_t tick, std::uint8_t outcome, std::uint8_t detail) {
  Bytes out = start(7);
  put_be(out, seq, 4);
  put_be(out, tick, 8);
  out.push_back(outcome);
  out.push_back(detail);
  return out;
}

Bytes revoked(std::uint32_t unit, std::uint64_t tick, std::uint8_t reason) {
  Bytes out = start(8);
  put_be(out, unit, 4);
  put_be(out, tick, 8);
  out.push_back(reason);
  return out;
}

Bytes catalog_frame(sl_intent::CatalogIdentity identity) {
  Bytes out = start(9);
  const auto form = identity.to_be_bytes();
  out.insert(out.end(), form.begin(), form.end());
  return out;
}

Bytes row_text(std::uint64_t handle, std::uint16_t local_id, std::uint16_t aux, std::string_view text) {
  Bytes out = start(10);
  put_be(out, handle, 8);
  put_be(out, local_id, 2);
  put_be(out, aux, 2);
  put_text(out, text);
  return out;
}

Bytes broadcast(std::string_view text) {
  Bytes out = start(11);
  put_text(out, text);
  return out;
}

// With count 0 the frame ends after the count byte: text is ignored and not even a zero length is
// written.
Bytes spectate_line(std::uint8_t index, std::uint8_t count, std::string_view text) {
  Bytes out = start(12);
  out.push_back(index);
  out.push_back(count);
  if (count != 0) put_text(out, text);
  return out;
}

Bytes spectate_end() { return start(13); }

sl_intent::WireText wire_text(std::string_view text) { return sl_intent::WireText::clipped(text, 64); }

}  // namespace core_fixtures
