#pragma once
// The runtime of the public green: a two-cell world run bound to the green's movement context, the
// frame identity of its coordinate conventions, the execution identity of its component and rules,
// and the shared, immutable PublicGreenFrame that presentation, sessions and diagnostics hold.
//
//   auto world = PublicGreenWorld::prepare(std::move(component), std::move(rules));
//   if (!world) return fail(to_string(world.error()));   // "world import refused: ..."
//   std::shared_ptr<const PublicGreenFrame> frame = world->frame_context();
//   frame->render_height({-15000, 2500});                 // 42000
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "sl_content/ground_source/component.hpp"
#include "sl_content/pack.hpp"
#include "sl_content/public_green_context.hpp"
#include "sl_content/world_import.hpp"

namespace sl_content {

inline constexpr std::string_view PUBLIC_GREEN_FRAME_DOMAIN = std::string_view("tessary.public-green-frame/1\0", 29);
inline constexpr std::string_view PUBLIC_GREEN_FRAME_TEXT =
    "source:EUS;runtime:EN;render:E,U,-N;absolute-Up;source-muster-before-reflect";
inline constexpr std::string_view PUBLIC_GREEN_EXECUTION_DOMAIN =
    std::string_view("tessary.public-green-execution/1\0", 33);
inline constexpr std::string_view PUBLIC_GREEN_EXECUTION_TEXT =
    "full796x2200x796;closed193;straight-sweep;no-cell-transition;roster3;source-tile-supercover-first";
inline constexpr std::string_view PUBLIC_GREEN_SHARED_MUSTER_TEXT =
    ";muster:shared-rally/1;source-East:0,2000,4000;source-South:8000;nonexclusive;route:0,0;units150;"
    "birth3-new-owner";
inline constexpr std::uint16_t PUBLIC_GREEN_CELLS = 2;
static_assert(PUBLIC_GREEN_FRAME_TEXT.size() == 76);
static_assert(PUBLIC_GREEN_EXECUTION_TEXT.size() == 97);
static_assert(PUBLIC_GREEN_SHARED_MUSTER_TEXT.size() == 113);

// SHA-256 of the 115-byte frame message for half-extent h.
Digest32 public_green_frame_identity(std::int32_t half_extent_mm);
// SHA-256 of the execution message (198 bytes, 311 with the shared-muster terms).
Digest32 public_green_execution_identity(const Digest32& component_identity, const Digest32& frame_identity,
                                         bool shared_muster);

class PublicGreenFrame {
 public:
  PublicGreenFrame(const Digest32& gameplay_identity, const Digest32& movement_identity, PublicGreenContext context);

  // 42000 when the point lies in the ground frame and on the green; Outside or NoGround otherwise.
  std::expected<std::int32_t, GroundError> render_height(RuntimeGroundMm point) const noexcept {
    return context_.render_height(point, point);
  }
  Digest32 gameplay_identity() const noexcept { return gameplay_identity_; }
  Digest32 movement_identity() const noexcept { return movement_identity_; }
  Digest32 frame_identity() const noexcept { return context_.frame_digest(); }
  const PublicGreenComponent& component() const noexcept { return context_.component(); }
  const PublicGreenContext& context() const noexcept { return context_; }
  // The visual pack against the component's authority pack; InvalidDocument for any difference.
  std::expected<void, WorldImportError> check_public_visual(const AdmittedPack& visual) const;

 private:
  Digest32 gameplay_identity_;
  Digest32 movement_identity_;
  PublicGreenContext context_;
};

class PublicGreenWorld {
 public:
  static std::expected<PublicGreenWorld, WorldImportError> prepare(PublicGreenComponent component, ContentPack rules);
  static std::expected<PublicGreenWorld, WorldImportError> prepare_shared_muster(PublicGreenComponent component,
                                                                                ContentPack rules);

  std::shared_ptr<const PublicGreenFrame> frame_context() const noexcept { return frame_; }
  const WorldRun& run() const noexcept { return run_; }

 private:
  PublicGreenWorld(WorldRun run, std::shared_ptr<const PublicGreenFrame> frame)
      : run_(std::move(run)), frame_(std::move(frame)) {}
  static std::expected<PublicGreenWorld, WorldImportError> prepare_with(PublicGreenComponent component,
                                                                       ContentPack rules, bool shared_muster);

  WorldRun run_;
  std::shared_ptr<const PublicGreenFrame> frame_;
};

}  // namespace sl_content
