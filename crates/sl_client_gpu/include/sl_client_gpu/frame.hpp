#pragma once
// frame: one drawable view prepared from a client core's disclosed scene and camera rig.
//
//   auto bindings = Bindings::create({{catalog, *PresentationDefId::from_raw(7), "town.well"}});
//   auto frame = prepare(core.scene(), *bindings, scenery,
//                        [](GroundPoint) -> std::optional<float> { return 0.0f; },
//                        Limits{}, {1280, 720});
//   frame->draws;        // scenery in the given order, then one draw per disclosed actor
//   frame->stats.actors; // actors drawn; unbound ones as MISSING_ASSET, never skipped
//
// Render space is metres, right-handed, +Y up; matrices are single precision, act on column
// vectors and are stored column by column (glm's layout). Clip depth runs from 0 at the near
// plane to 1 at the far plane. Every disclosed actor is drawn or the whole frame is refused;
// the ground under the camera target and under every actor must be known.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "sl_client_core/camera.hpp"
#include "sl_client_core/view.hpp"
#include "sl_client_gpu/lib.hpp"
#include "sl_intent/presentation.hpp"

namespace sl_client_gpu {

// The asset under which an actor without a bound appearance is drawn. The renderer keeps its
// mesh resident whatever was preloaded.
inline constexpr std::string_view MISSING_ASSET = "fixture.missing-content-marker";

// AssetId
//   An immutable asset id text shared by its copies: a frame names the same asset thousands of
//   times without allocating. Built implicitly from text (one allocation); compared by text.
class AssetId {
 public:
  AssetId() noexcept = default;
  AssetId(std::string_view text);  // NOLINT: implicit by design
  AssetId(const char* text) : AssetId(std::string_view(text)) {}
  AssetId(const std::string& text) : AssetId(std::string_view(text)) {}

  // MISSING_ASSET, without an allocation.
  static AssetId missing() noexcept;

  std::string_view view() const noexcept { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return view().empty(); }

  friend bool operator==(const AssetId& a, const AssetId& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const AssetId& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const AssetId& a, const char* b) noexcept { return a.view() == b; }
  friend bool operator==(const AssetId& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const AssetId& a, const AssetId& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  std::shared_ptr<const std::string> text_;
};

std::ostream& operator<<(std::ostream& out, const AssetId& id);

// Appearance: one binding of a (catalog, definition) pair to an asset id of 1 to 128 bytes.
struct Appearance {
  sl_intent::CatalogIdentity catalog;
  sl_intent::PresentationDefId definition;
  AssetId asset_id;
};

// Bindings
//   The appearance bindings a host builds once from its catalog resolver: at most 1024 entries,
//   no two with the same (catalog, definition). Several pairs may share an asset id. The default
//   value is empty: every actor then draws MISSING_ASSET.
class Bindings {
 public:
  static constexpr std::size_t MAX_ENTRIES = 1024;
  static constexpr std::size_t MAX_ASSET_ID_BYTES = 128;

  Bindings() = default;

  // create
  //   Checks, in this order: more than 1024 entries → Capacity "appearance binding count"; then
  //   each entry in list order: an empty or over-128-byte asset id, or a pair equal to an
  //   earlier entry's → InvalidAsset "duplicate/invalid appearance binding".
  static Result<Bindings> create(std::vector<Appearance> entries);

  std::span<const Appearance> entries() const noexcept { return entries_; }

  // The asset id bound to (catalog, definition); nullptr when either is absent or nothing is
  // bound to the pair.
  const AssetId* lookup(const std::optional<sl_intent::CatalogIdentity>& catalog,
                        const std::optional<sl_intent::PresentationDefId>& definition) const noexcept;

 private:
  std::vector<Appearance> entries_;
  std::vector<std::uint32_t> order_;  // entry indices sorted by (catalog, definition)
};

// StaticPlacement: one piece of static scenery in cooked +Y-up metres.
struct StaticPlacement {
  AssetId asset_id;
  glm::mat4 transform{1.0f};
};

// Draw: one instance to draw; `actor` is the disclosed row it shows, none for scenery.
struct Draw {
  AssetId asset_id;
  glm::mat4 transform{1.0f};
  std::optional<sl_client_core::RowKey> actor;
};

// FrameStats: what one prepared frame holds and what it had to substitute.
struct FrameStats {
  std::size_t actors = 0;
  std::size_t scenery = 0;
  std::size_t missing_bindings = 0;  // actors drawn as MISSING_ASSET
  std::size_t unknown_facings = 0;   // actors drawn with yaw 0
  bool rig_clamped = false;          // clamping the rig to rig_ranges() changed something

  friend bool operator==(const FrameStats&, const FrameStats&) = default;
};

// Frame: a plain value owned by whoever prepared it; callers may replace its fields before
// drawing it.
struct Frame {
  std::uint64_t tick = 0;
  glm::mat4 view_projection{1.0f};  // projection x view
  glm::vec3 eye{0.0f};              // render metres
  std::vector<Draw> draws;          // scenery first, then actors in the scene view's order
  FrameStats stats;
};

// A point of the ground plane: east millimetres, then the along-ground axis.
using GroundPoint = sl_client_core::PositionMm;

// GroundFn
//   A borrowed read-only ground lookup: a height in render metres, or none where the ground is
//   unknown (a non-finite height counts as unknown). Binds any callable taking a GroundPoint
//   without copying or allocating; the callable must outlive the call it is passed to.
class GroundFn {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, GroundFn> &&
             std::is_invocable_r_v<std::optional<float>, const F&, GroundPoint>)
  GroundFn(const F& f) noexcept  // NOLINT: implicit by design
      : object_(static_cast<const void*>(&f)), call_(&invoke<F>) {}

  std::optional<float> operator()(GroundPoint point) const { return call_(object_, point); }

 private:
  template <class F>
  static std::optional<float> invoke(const void* object, GroundPoint point) {
    return (*static_cast<const F*>(object))(point);
  }

  const void* object_;
  std::optional<float> (*call_)(const void*, GroundPoint);
};

// Target dimensions in pixels.
struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Frame dimensions are accepted from 1 to this, on both axes.
inline constexpr std::uint32_t MAX_FRAME_DIMENSION = 8192;

// The camera 1.2 m above the ground at the camera attachment.
inline constexpr float EYE_OFFSET_M = 1.2f;

// rig_ranges
//   The camera rig ranges frame preparation draws: renderer "sl_client_gpu", distance 0 to
//   250,000 mm, pitch -89,000 to 89,000 millidegrees, yaw 0 to 359,999 (wrapping, no step, so
//   it clamps), both attachment kinds.
sl_client_core::RigRanges rig_ranges() noexcept;

// prepare
//   A frame of `scene` in the legacy basis (ground point (first, second) is render
//   (first, up, second) in metres). The checks run in this order, the first failure ending the
//   call with no frame:
//     Capacity "frame dimensions outside 1..8192";
//     MissingCamera "camera target was not disclosed";
//     MissingGround "camera ground is unknown";
//     Capacity "scenery capacity" (more placements than limits.instances);
//     InvalidAsset "scenery transform" (non-finite element or determinant, or determinant 0);
//     per actor: Capacity "disclosed actor capacity; entire frame refused" when the draw list
//     already holds limits.instances draws, then MissingGround "disclosed actor ground is
//     unknown".
//   The draw list is the only allocation of the call; draws share the ids of `bindings` and
//   `scenery`. `ground` is called for the camera attachment, then once per actor in order.
Result<Frame> prepare(const sl_client_core::SceneView& scene, const Bindings& bindings,
                      std::span<const StaticPlacement> scenery, GroundFn ground, const Limits& limits,
                      Dimensions dimensions);

}  // namespace sl_client_gpu
