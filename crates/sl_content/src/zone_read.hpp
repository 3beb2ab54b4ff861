#pragma once
// The JSON readers of the zone map's records, shared by the zone map and the zone asset document
// that holds it. Found by argument-dependent lookup.
#include "sl_content/zone.hpp"
#include "sl_platform/json.hpp"

namespace sl_content {

sl_platform::json::Status json_read(const sl_platform::json::Value& v, ZoneMap& out);

}  // namespace sl_content
