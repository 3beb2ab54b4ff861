/*
 * Runs the green fixture through rule loading, admission and world preparation, and hands out the
 * resulting frame.
 */
#include "support/green_frame_fixture.hpp"

#include <stdexcept>

#include "support/green_sources.hpp"

namespace sl_content::testing {

std::shared_ptr<const PublicGreenFrame> prepared_green_frame() {
  GreenSources green;
  GreenRules rules;
  ContentPack pack = rules.load();
  auto digest = rules_sha256(pack);
  if (!digest) throw std::logic_error("green rules digest refused");
  // The digest has to be pinned before admit(), and taken before prepare() receives `pack` by
  // move.
  green.chain.pin.rules_sha256 = *digest;
  auto component = green.admit();
  if (!component) throw std::logic_error("green component refused");
  auto world = PublicGreenWorld::prepare(std::move(*component), std::move(pack));
  if (!world) throw std::logic_error("green world refused: " + to_string(world.error()));
  return world->frame_context();
}

}  // namespace sl_content::testing
