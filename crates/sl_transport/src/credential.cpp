/*
 * Compares credentials and loads a 32-byte token from a small text file. The file is checked by
 * path, opened, checked again through its descriptor and read into a buffer that is wiped on every
 * exit. The text then passes a size and UTF-8 test before a line parser looks for the schema
 * version, which has to come first, and the token. Errors carry fixed reasons and numbers instead
 * of quoted lines, because a line may hold the secret.
 */
#include "sl_transport/credential.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "directive.hpp"

namespace sl_transport {

namespace crypto = sl_platform::crypto;

bool operator==(const Credential& a, const Credential& b) noexcept {
  // With equal indices the std::get below cannot throw, which matters because this function is
  // noexcept.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, Credential::OperatorProvisioned>) {
          return x.token == y.token;
        } else if constexpr (std::is_same_v<T, Credential::Opaque>) {
          return x.bytes == y.bytes;
        } else if constexpr (std::is_same_v<T, Credential::Token>) {
          return x.bytes == y.bytes;
        } else {
          // Every part is compared, whatever the first difference.
          const bool code = x.code == y.code;
          const bool verifier = x.verifier == y.verifier;
          const bool redirect = x.redirect_uri == y.redirect_uri;
          return code & verifier & redirect;
        }
      },
      a.value);
}

namespace {

using Kind = KitError::Kind;
constexpr std::string_view SIZE_RULE = "token file must be regular and at most 4096 bytes";

KitError line_error(std::uint64_t line, std::string_view reason) {
  return KitError{Kind::Line, line, 0, reason, {}};
}

KitError unreadable(int code) {
  return KitError{Kind::Unreadable, 0, 0, {},
                  std::error_code(code, std::generic_category()).message() + " (os error " +
                      std::to_string(code) + ")"};
}

// The file's bytes, zeroed when dropped: they hold the token's text.
struct WipedBuffer {
  // The extra byte tells a file of exactly the limit from a longer one: at 4096 bytes the next
  // read returns 0, while a 4097th byte makes parse_token_file refuse the size.
  std::unique_ptr<char[]> data{new char[MAX_TOKEN_FILE_BYTES + 1]};
  std::size_t size = 0;
  ~WipedBuffer() { crypto::secure_zero(data.get(), MAX_TOKEN_FILE_BYTES + 1); }
  std::string_view view() const { return {data.get(), size}; }
};

// The callback cannot return an error itself, so it stores one in `failure` and returns false. A
// repeated token line replaces the earlier one.
std::expected<crypto::SecretBytes<32>, KitError> parse_token(std::string_view text) {
  bool schema_read = false;
  std::optional<crypto::SecretBytes<32>> token;
  std::optional<KitError> failure;
  detail::for_each_line(text, [&](std::size_t number, std::string_view line) -> bool {
    // Empty lines are skipped before the schema rule applies, so they may precede schema_version.
    if (line.empty()) return true;
    const std::uint64_t n = number;
    std::array<std::string_view, 2> fields;
    const std::size_t count = detail::split_white(line, fields);
    const std::string_view keyword = fields[0];
    const std::optional<std::string_view> value = count >= 2 ? std::optional(fields[1]) : std::nullopt;
    if (!schema_read && keyword != "schema_version") {
      failure = KitError{Kind::MissingSchemaVersion, 0, 0, {}, {}};
      return false;
    }
    if (keyword == "schema_version") {
      const auto v = value ? detail::parse_unsigned(*value) : std::nullopt;
      if (!v) {
        failure = line_error(n, "schema_version needs one integer");
        return false;
      }
      if (*v != 1) {
        // `found` is a u32 in the error: larger values saturate.
        failure = KitError{Kind::UnsupportedSchema, std::min<std::uint64_t>(*v, UINT32_MAX), 1, {}, {}};
        return false;
      }
      schema_read = true;
    } else if (keyword == "token") {
      if (!value) {
        failure = line_error(n, "token needs 64 hex characters");
        return false;
      }
      crypto::SecretBytes<32> bytes;
      if (!detail::parse_hex(*value, bytes.mutable_view(), false)) {
        failure = line_error(n, "the token SHA-256 is 64 hex characters");
        return false;
      }
      token = std::move(bytes);
    } else {
      // A mistyped line can be the token itself: the keyword is withheld, never copied.
      failure = KitError{Kind::UnknownKeyword, n, 0, TOKEN_KEYWORD_WITHHELD, {}};
      return false;
    }
    return true;
  });
  // A stored failure takes precedence over the missing-directive tests. An empty text has none and
  // ends as MissingSchemaVersion.
  if (failure) return std::unexpected(std::move(*failure));
  if (!schema_read) return std::unexpected(KitError{Kind::MissingSchemaVersion, 0, 0, {}, {}});
  if (!token) return std::unexpected(line_error(0, "the token file carries no `token` directive"));
  return std::move(*token);
}

}  // namespace

std::expected<crypto::SecretBytes<32>, KitError> read_token_file_bounded(const std::filesystem::path& path) {
  struct stat st{};
  // Checked before opening because opening a device or FIFO can itself have effects or block.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(unreadable(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_TOKEN_FILE_BYTES))
    return std::unexpected(line_error(0, SIZE_RULE));
  // Non-blocking: the path may have been swapped for a FIFO since the check above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(unreadable(errno));
  // Closes the descriptor on every return below, including the error paths.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Looks at the file that was really opened, so a path replaced after the first check is judged
  // by what will be read.
  if (::fstat(fd, &st) != 0) return std::unexpected(unreadable(errno));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_TOKEN_FILE_BYTES))
    return std::unexpected(line_error(0, SIZE_RULE));

  WipedBuffer buffer;
  // read may deliver less than asked, so the loop runs until end of file or a full buffer. A file
  // that grows after fstat still cannot overrun it.
  while (buffer.size < MAX_TOKEN_FILE_BYTES + 1) {
    const ssize_t r = ::read(fd, buffer.data.get() + buffer.size, MAX_TOKEN_FILE_BYTES + 1 - buffer.size);
    if (r < 0) {
      // An interrupted call delivered nothing, so it is repeated at the same position.
      if (errno == EINTR) continue;
      return std::unexpected(unreadable(errno));
    }
    if (r == 0) break;
    buffer.size += static_cast<std::size_t>(r);
  }
  return parse_token_file(buffer.view());
}

std::expected<crypto::SecretBytes<32>, KitError> parse_token_file(std::string_view text) {
  // Applies the limit to callers that pass text directly, and also catches the extra byte read
  // from an oversized file.
  if (text.size() > MAX_TOKEN_FILE_BYTES) return std::unexpected(line_error(0, SIZE_RULE));
  if (!detail::valid_utf8(text)) return std::unexpected(line_error(0, "token file is not UTF-8"));
  return parse_token(text);
}

}  // namespace sl_transport
