#pragma once
// The text of an asset pack manifest ("tessary.asset_pack/1") from its typed form, so tools and
// tests write a manifest by changing typed fields.
#include <string>

#include "sl_content/pack_manifest.hpp"

namespace content_builders {

// The manifest as JSON objects with every key in declaration order, pretty printed (a material
// without texture writes null).
std::string manifest_json(const sl_content::DesktopPackManifest& manifest);

}  // namespace content_builders
