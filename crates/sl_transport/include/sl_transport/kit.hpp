#pragma once
// sl_transport/kit: the server kit file, the line-oriented text that tells a client where the
// world server listens, which identity key it must present, which world and presentation
// catalog the session binds and the world's tick timing.
//
//   auto kit = ServerKit::load("realm.kit");     // ServerKit or KitError
//   kit->endpoint.to_string();                   // "127.0.0.1:4000"
//   kit.error().display();                       // "line 3: invalid lowercase hex"
//
// The kit's `server_key` is data of the user's file: the program carries no server key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_intent/presentation.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/net.hpp"
#include "sl_transport/session.hpp"

namespace sl_transport {

inline constexpr std::size_t MAX_KIT_DEFS = 65535;
inline constexpr std::size_t MAX_KIT_BYTES = MAX_KIT_DEFS * 10 + 1024;  // 656,374
inline constexpr std::uint32_t KIT_SCHEMA_VERSION = 3;
static_assert(MAX_KIT_BYTES == 656374);

// WorldIdentity
// The world a session binds: a 16-byte instance identity and a 32-byte gameplay identity, both
// not all zero. Made only by `create`; compared as a whole. Its 48-byte wire form (instance,
// then gameplay) belongs to the control codec.
class WorldIdentity {
 public:
  using Instance = std::array<std::uint8_t, 16>;
  using Gameplay = std::array<std::uint8_t, 32>;

  // Errors: ControlError InvalidWorldIdentity when either part is all zeros.
  static std::expected<WorldIdentity, ControlError> create(const Instance& instance,
                                                           const Gameplay& gameplay) noexcept;
  Gameplay gameplay() const noexcept { return gameplay_; }
  Instance instance() const noexcept { return instance_; }

  friend bool operator==(const WorldIdentity&, const WorldIdentity&) = default;

 private:
  WorldIdentity(const Instance& instance, const Gameplay& gameplay) noexcept
      : instance_(instance), gameplay_(gameplay) {}
  Instance instance_;
  Gameplay gameplay_;
};

// KitError
// The closed set of refusals of a kit file (and of the operator token file, which reuses it).
// Fields by kind:
//   Unreadable          text = "<path>: <system text>", or "<path>: not a regular file" (the token
//                       reader: the system text only)
//   UnsupportedSchema   number = found, limit = supported
//   MissingSchemaVersion
//   UnknownKeyword      number = line, text = the keyword as written; the token reader withholds
//                       it: text empty, phrase = TOKEN_KEYWORD_WITHHELD ("withheld"), shown as
//                       "line {}: unknown keyword (withheld)"
//   Line                number = line (0 for the whole file), phrase = fixed reason
//   MissingDirective    phrase = the directive's name
//   FileTooLarge        number = bytes found, limit = 656374
// A token file's refusal never holds token text.
inline constexpr std::string_view TOKEN_KEYWORD_WITHHELD = "withheld";

struct KitError {
  enum class Kind : std::uint8_t {
    Unreadable,
    UnsupportedSchema,
    MissingSchemaVersion,
    UnknownKeyword,
    Line,
    MissingDirective,
    FileTooLarge,
  };
  Kind kind = Kind::MissingSchemaVersion;
  std::uint64_t number = 0;
  std::uint64_t limit = 0;
  std::string_view phrase;  // static storage
  std::string text;

  // "kit file unreadable: {}", "kit file schema version {}, this build reads {}", ...
  std::string display() const;
};

// ServerKit
// A loaded kit. Plain immutable data; copy it to keep it beyond the call that loaded it.
struct ServerKit {
  sl_platform::net::SocketAddress endpoint;
  Ed25519Public server_key{};
  WorldIdentity world;
  sl_intent::CatalogIdentity catalog;
  std::uint64_t tick_period_ns = 0;
  std::uint64_t ticks_per_emit = 0;
  std::vector<sl_intent::PresentationDefId> defs;  // strictly ascending

  // load
  // Reads the file whole within MAX_KIT_BYTES (the size from its metadata first, then at most
  // one byte past the bound, into a buffer of at most MAX_KIT_BYTES + 1 bytes even when the file
  // grows while it is read) and parses it. Anything but a regular file (a FIFO, a device, a
  // directory) is refused before a byte is read, as Unreadable "<path>: not a regular file".
  // Errors: Unreadable, FileTooLarge, Line (0, "kit is not UTF-8") and every refusal of `parse`.
  static std::expected<ServerKit, KitError> load(const std::filesystem::path& path);

  // parse
  // Parses kit text already in memory, with the same size bound.
  static std::expected<ServerKit, KitError> parse(std::string_view text);
};

}  // namespace sl_transport
