#pragma once
// The public visual check: a visual pack may stand in for the authority pack when it declares the
// same schema, content and coordinates, has the standard profile, and carries the ten scenery mesh
// assets of the green byte-identical (asset records and every payload record they name).
#include <array>
#include <string_view>

#include "sl_content/ground_source/error.hpp"

namespace sl_content {
class AdmittedPack;
}

namespace sl_content::ground_source {

inline constexpr std::array<std::string_view, 10> VISUAL_MESH_IDS = {
    "thistlecombe.mesh.thistlecombe.ground.0.0.instance.0.d5ba89d71aac",
    "thistlecombe.mesh.thistlecombe.ground.n16.0.instance.0.077e419073a8",
    "thistlecombe.mesh.thistlecombe.notice_board.green.0.426c1387192b",
    "thistlecombe.mesh.thistlecombe.ground.0.16.instance.0.51065306e719",
    "thistlecombe.mesh.thistlecombe.ground.n16.16.instance.0.827b22b8f488",
    "thistlecombe.mesh.thistlecombe.ground.0.n16.instance.0.aaea251549ba",
    "thistlecombe.mesh.thistlecombe.ground.n16.n16.instance.0.af0bf21f5e12",
    "thistlecombe.mesh.thistlecombe.temple.main.0.5bf6df5e2b4f",
    "thistlecombe.mesh.thistlecombe.oak_tree.green_west.0.92faab523aa4",
    "thistlecombe.mesh.thistlecombe.prop.bay1.market_bay.0.de5bfa6f361c",
};

// Pin when the visual pack differs, Reference when an asset or payload is missing from either.
GroundResult<void> check_visual_instances(const AdmittedPack& authority, const AdmittedPack& visual);

}  // namespace sl_content::ground_source
