#pragma once
// sl_client_core/surfaces: the slot map of the core's UI field table.
//
// The core rewrites slots 0 to 39 (except 26) at construction, after every downstream frame and
// after a rebuild from a keyframe; slots 43 and 44 are written once at construction; slots 26
// and 40 to 42 are never written.
#include <cstddef>

namespace sl_client_core::slots {

// Unit slots 0..2 (the rows of the three smallest unit numbers, ascending).
inline constexpr std::size_t UNIT = 0;       // 0, 1, 2: Int unit (0 when empty)
inline constexpr std::size_t BAND = 3;       // 3, 4, 5: Key band
inline constexpr std::size_t HEALTH = 6;     // 6, 7, 8: Int health or Key unknown
inline constexpr std::size_t PRESENCE = 9;   // 9, 10, 11: Key presence
inline constexpr std::size_t LIVE_ROWS = 12;
inline constexpr std::size_t KNOWN_ROWS = 13;
inline constexpr std::size_t ORDER_STATUS = 14;
inline constexpr std::size_t ORDER_PROGRESS = 15;
inline constexpr std::size_t ORDER_ACK_TICK = 16;
inline constexpr std::size_t LAST_OUTCOME = 17;
inline constexpr std::size_t NOTICE = 18;
inline constexpr std::size_t NOTICE_COUNT = 19;
inline constexpr std::size_t BROADCAST_TEXT = 20;
inline constexpr std::size_t BROADCAST_COUNT = 21;
inline constexpr std::size_t ROW_TEXT = 22;
inline constexpr std::size_t ROW_TEXT_LOCAL_ID = 23;
inline constexpr std::size_t ROW_TEXT_COUNT = 24;
inline constexpr std::size_t CLIENT_TICK = 25;
inline constexpr std::size_t ACTIVE_STREAM = 27;
inline constexpr std::size_t ACTIVE_STREAM_CHANGES = 28;
inline constexpr std::size_t ACTIVE_EAST = 29;
inline constexpr std::size_t ACTIVE_HEIGHT = 30;
inline constexpr std::size_t ACTIVE_SOUTH = 31;
inline constexpr std::size_t ACTIVE_HEADING = 32;
inline constexpr std::size_t TEXT_SCALE = 33;
inline constexpr std::size_t PALETTE = 34;
inline constexpr std::size_t CHORD_MOVE_AXIS = 35;
inline constexpr std::size_t CHORD_AIM = 36;
inline constexpr std::size_t CHORD_CYCLE = 37;
inline constexpr std::size_t CHORD_PRIMARY = 38;
inline constexpr std::size_t CHORD_PERSPECTIVE = 39;
inline constexpr std::size_t PERSISTENT_KEY = 43;   // Key "ui.value.off", written once
inline constexpr std::size_t PERSISTENT_TEXT = 44;  // the empty text, written once

}  // namespace sl_client_core::slots
