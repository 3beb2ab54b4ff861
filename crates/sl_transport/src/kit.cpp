/*
 * Turns a kit file into a ServerKit. Loading opens the path, takes only a regular file, reads a
 * bounded number of bytes and hands them to the parser. The parser walks the lines, stores each
 * directive in an optional that also reveals duplicates, and stops at the first error. Only after
 * the last line does it check that the required values are present and consistent, so directives
 * may come in any order after the schema version.
 */
#include "sl_transport/kit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "directive.hpp"
#include "kit_read.hpp"

namespace sl_transport {

namespace {

using Kind = KitError::Kind;

KitError line_error(std::uint64_t line, std::string_view reason) {
  return KitError{Kind::Line, line, 0, reason, {}};
}

std::string os_text(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::expected<WorldIdentity, ControlError> WorldIdentity::create(const Instance& instance,
                                                                 const Gameplay& gameplay) noexcept {
  const bool zero_instance = std::all_of(instance.begin(), instance.end(), [](std::uint8_t b) { return b == 0; });
  const bool zero_gameplay = std::all_of(gameplay.begin(), gameplay.end(), [](std::uint8_t b) { return b == 0; });
  // Either half being all zero is enough to refuse the identity, so a WorldIdentity made here has
  // both parts set.
  if (zero_instance || zero_gameplay)
    return std::unexpected(ControlError::simple(ControlError::Kind::InvalidWorldIdentity));
  return WorldIdentity(instance, gameplay);
}

std::string KitError::display() const {
  using std::to_string;
  // `number` changes meaning with the kind: a line, a schema version or a byte count. `limit` is
  // used only by the two kinds that compare against a bound or a supported version.
  switch (kind) {
    case Kind::Unreadable: return "kit file unreadable: " + text;
    case Kind::UnsupportedSchema:
      return "kit file schema version " + to_string(number) + ", this build reads " + to_string(limit);
    case Kind::MissingSchemaVersion: return "kit file declares no schema_version as its first directive";
    case Kind::UnknownKeyword:
      // An unknown keyword normally travels in `text`; the phrase is shown only when `text` is
      // empty.
      if (text.empty() && !phrase.empty()) return "line " + to_string(number) + ": unknown keyword (" + std::string(phrase) + ")";
      return "line " + to_string(number) + ": unknown keyword `" + text + "`";
    case Kind::Line: return "line " + to_string(number) + ": " + std::string(phrase);
    case Kind::MissingDirective: return "the kit file carries no `" + std::string(phrase) + "` directive";
    case Kind::FileTooLarge: return "kit bytes " + to_string(number) + " exceed " + to_string(limit);
  }
  return {};
}

std::expected<ServerKit, KitError> ServerKit::parse(std::string_view text) {
  // Checked first, so the UTF-8 scan and the line loop below run over a bounded amount of text.
  if (text.size() > MAX_KIT_BYTES) return std::unexpected(KitError{Kind::FileTooLarge, text.size(), MAX_KIT_BYTES, {}, {}});
  // Must come before the line loop, because trimming and splitting decode without bounds checks
  // and could read past the end of a truncated sequence.
  if (!detail::valid_utf8(text)) return std::unexpected(line_error(0, "kit is not UTF-8"));

  bool schema_read = false;
  std::optional<sl_platform::net::SocketAddress> endpoint;
  std::optional<Ed25519Public> server_key;
  std::optional<WorldIdentity::Instance> instance;
  std::optional<WorldIdentity::Gameplay> gameplay;
  std::optional<sl_intent::CatalogIdentity> catalog;
  std::optional<std::uint64_t> tick_period_ns;
  std::optional<std::uint64_t> ticks_per_emit;
  std::vector<sl_intent::PresentationDefId> defs;
  // The visitor can only return whether to go on, so the error leaves the loop through this
  // variable.
  std::optional<KitError> failure;

  detail::for_each_line(text, [&](std::size_t number, std::string_view line) -> bool {
    if (line.empty()) return true;
    const std::uint64_t n = number;
    // One more than the longest directive needs: `catalog a b c d` fills all four, and the count
    // of 4 then fails the check against 3.
    std::array<std::string_view, 4> fields;
    const std::size_t count = detail::split_white(line, fields);
    const std::string_view keyword = fields[0];
    auto fail = [&](KitError e) {
      failure = std::move(e);
      return false;
    };
    // Until the version is accepted no other directive is looked at, so a kit with another schema
    // is reported as such and not by some keyword unknown here.
    if (!schema_read && keyword != "schema_version") return fail(KitError{Kind::MissingSchemaVersion, 0, 0, {}, {}});
    const std::size_t required = keyword == "catalog" ? 3 : 2;
    // This runs before the keyword is recognised, so `foo 1 2` is reported for its field count and
    // `foo 1` as an unknown keyword.
    if (count != required) return fail(line_error(n, "wrong number of directive fields"));
    const std::string_view value = fields[1];

    // Called after the value has been read, so a malformed repeat is reported as malformed and not
    // as a duplicate.
    auto duplicate = [&](bool set) { return set ? std::optional(line_error(n, "duplicate directive")) : std::nullopt; };
    auto hex = [&](std::span<std::uint8_t> out) { return detail::parse_hex(value, out, true); };

    if (keyword == "schema_version") {
      const auto v = detail::parse_unsigned(value);
      if (!v) return fail(line_error(n, "invalid unsigned integer"));
      if (*v > UINT32_MAX) return fail(line_error(n, "version exceeds u32"));
      // Tested before the duplicate check: a second schema_version line with another number is
      // reported as unsupported.
      if (*v != KIT_SCHEMA_VERSION) return fail(KitError{Kind::UnsupportedSchema, *v, KIT_SCHEMA_VERSION, {}, {}});
      if (schema_read) return fail(line_error(n, "duplicate schema_version"));
      schema_read = true;
    } else if (keyword == "endpoint") {
      const auto a = sl_platform::net::SocketAddress::parse(value);
      if (!a) return fail(line_error(n, "invalid endpoint"));
      if (auto d = duplicate(endpoint.has_value())) return fail(*d);
      endpoint = *a;
    } else if (keyword == "server_key") {
      Ed25519Public key{};
      if (!hex(key)) return fail(line_error(n, "invalid lowercase hex"));
      if (auto d = duplicate(server_key.has_value())) return fail(*d);
      server_key = key;
    } else if (keyword == "world_instance") {
      WorldIdentity::Instance v{};
      if (!hex(v)) return fail(line_error(n, "invalid lowercase hex"));
      if (auto d = duplicate(instance.has_value())) return fail(*d);
      instance = v;
    } else if (keyword == "gameplay_sha256") {
      WorldIdentity::Gameplay v{};
      if (!hex(v)) return fail(line_error(n, "invalid lowercase hex"));
      if (auto d = duplicate(gameplay.has_value())) return fail(*d);
      gameplay = v;
    } else if (keyword == "catalog") {
      const auto version = detail::parse_unsigned(value);
      if (!version) return fail(line_error(n, "invalid unsigned integer"));
      if (*version > UINT32_MAX) return fail(line_error(n, "catalog version exceeds u32"));
      std::array<std::uint8_t, 8> hash{};
      if (!detail::parse_hex(fields[2], hash, true)) return fail(line_error(n, "invalid lowercase hex"));
      if (auto d = duplicate(catalog.has_value())) return fail(*d);
      std::uint64_t h = 0;
      // The first byte ends up most significant, so the hex text reads as the number itself:
      // 0000000000000102 becomes 0x102, which is 258.
      for (std::uint8_t b : hash) h = (h << 8) | b;
      catalog = sl_intent::CatalogIdentity{static_cast<std::uint32_t>(*version), h};
    } else if (keyword == "tick_period_ns" || keyword == "ticks_per_emit") {
      const auto v = detail::parse_unsigned(value);
      if (!v) return fail(line_error(n, "invalid unsigned integer"));
      // Both keywords share the number check, but each has its own slot, so one does not count as
      // a duplicate of the other.
      auto& slot = keyword == "tick_period_ns" ? tick_period_ns : ticks_per_emit;
      if (auto d = duplicate(slot.has_value())) return fail(*d);
      slot = *v;
    } else if (keyword == "def") {
      // The bound is checked before the push, so the vector cannot grow past MAX_KIT_DEFS; a
      // repeated id still takes up a place here.
      if (defs.size() >= MAX_KIT_DEFS) return fail(line_error(n, "too many definitions"));
      const auto v = detail::parse_unsigned(value);
      if (!v) return fail(line_error(n, "invalid unsigned integer"));
      if (*v > UINT16_MAX) return fail(line_error(n, "definition exceeds u16"));
      const auto id = sl_intent::PresentationDefId::from_raw(static_cast<std::uint16_t>(*v));
      if (!id) return fail(line_error(n, "definition zero reserved"));
      defs.push_back(*id);
    } else {
      // The keyword is copied because it points into the caller's text, which load frees before
      // its own caller sees the error.
      return fail(KitError{Kind::UnknownKeyword, n, 0, {}, std::string(keyword)});
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));

  auto missing = [](std::string_view name) {
    return std::unexpected(KitError{Kind::MissingDirective, 0, 0, name, {}});
  };
  if (!schema_read) return std::unexpected(KitError{Kind::MissingSchemaVersion, 0, 0, {}, {}});
  // The file may list ids in any order. Sorting puts equal ids side by side, which the duplicate
  // test further down relies on.
  std::sort(defs.begin(), defs.end());
  if (!instance) return missing("world_instance");
  if (!gameplay) return missing("gameplay_sha256");
  const auto world = WorldIdentity::create(*instance, *gameplay);
  if (!world) return std::unexpected(line_error(0, "absent world identity"));
  if (!endpoint) return missing("endpoint");
  if (!server_key) return missing("server_key");
  if (!catalog) return missing("catalog");
  if (!tick_period_ns) return missing("tick_period_ns");
  if (!ticks_per_emit) return missing("ticks_per_emit");
  // Zero parses as a valid unsigned integer above, so it has to be refused separately here.
  if (*tick_period_ns == 0 || *ticks_per_emit == 0) return std::unexpected(line_error(0, "world timing must be positive"));
  // After sorting, !(a < b) on neighbours means they are equal: 7, 3, 7 becomes 3, 7, 7 and is
  // refused. An empty list passes, so `def` is optional.
  if (defs.size() > MAX_KIT_DEFS || std::adjacent_find(defs.begin(), defs.end(), [](auto a, auto b) { return !(a < b); }) != defs.end())
    return std::unexpected(line_error(0, "definition ids must be bounded, unique and sorted"));
  return ServerKit{*endpoint, *server_key, *world, *catalog, *tick_period_ns, *ticks_per_emit, std::move(defs)};
}

namespace detail {

std::expected<KitBytes, int> read_kit_bytes(int fd, std::size_t stated) {
  constexpr std::size_t BOUND = MAX_KIT_BYTES + 1;
  // Allocated at exactly the sizes asked for: a container's own growth could round a request up
  // past the bound.
  std::size_t capacity = std::min(stated, MAX_KIT_BYTES) + 1;
  KitBytes out{std::make_unique_for_overwrite<char[]>(capacity), 0};
  for (;;) {
    // A full buffer must grow before the next read: asking for zero bytes would return 0 and look
    // like the end of the file.
    if (out.size == capacity) {
      // Stopping with MAX_KIT_BYTES + 1 bytes held is not an error here; the caller recognises the
      // excess by the size.
      if (capacity == BOUND) break;
      const std::size_t larger = std::min(2 * capacity, BOUND);
      auto data = std::make_unique_for_overwrite<char[]>(larger);
      std::memcpy(data.get(), out.data.get(), out.size);
      out.data = std::move(data);
      capacity = larger;
    }
    // With a stated size of 100 the buffer has 101 bytes: a first read of 100 leaves one free, and
    // the next read returns 0 if the file did not grow.
    const ssize_t r = ::read(fd, out.data.get() + out.size, capacity - out.size);
    if (r < 0) {
      // A signal that interrupts the read loses nothing, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    out.size += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace detail

std::expected<ServerKit, KitError> ServerKit::load(const std::filesystem::path& path) {
  auto unreadable = [&](int code) {
    return std::unexpected(KitError{Kind::Unreadable, 0, 0, {}, path.string() + ": " + os_text(code)});
  };
  // Non-blocking, so a FIFO in place of the kit cannot stall the caller; regular files ignore it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable(errno);
  // Closes the descriptor on each return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return unreadable(errno);
  // A FIFO or a device has no length of its own: refused before a byte is read.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(KitError{Kind::Unreadable, 0, 0, {}, path.string() + ": not a regular file"});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_KIT_BYTES) return std::unexpected(KitError{Kind::FileTooLarge, size, MAX_KIT_BYTES, {}, {}});
  auto bytes = detail::read_kit_bytes(fd, static_cast<std::size_t>(size));
  if (!bytes) return unreadable(bytes.error());
  // The size check before the read used the length from fstat; this one covers a file that grew
  // since, and reports at most MAX_KIT_BYTES + 1.
  if (bytes->size > MAX_KIT_BYTES)
    return std::unexpected(KitError{Kind::FileTooLarge, bytes->size, MAX_KIT_BYTES, {}, {}});
  return parse(bytes->text());
}

}  // namespace sl_transport
