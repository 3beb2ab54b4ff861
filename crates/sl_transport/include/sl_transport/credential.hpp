#pragma once
// sl_transport/credential: what a client offers the world server to prove itself, and the
// reader of the operator token file.
//
//   auto token = read_token_file_bounded("operator.token");   // 32 bytes or KitError
//   if (!token) report("operator credential file refused (contents withheld)");
//   Credential credential{Credential::OperatorProvisioned{*token}};
//
// Credentials have no display form. Their bytes are zeroed when dropped, and they leave the
// process only inside the sealed authentication message.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <variant>

#include "sl_platform/crypto.hpp"
#include "sl_transport/kit.hpp"

namespace sl_transport {

inline constexpr std::size_t MAX_TOKEN_FILE_BYTES = 4096;

// Credential
// The four kinds, in wire-kind order (1 to 4).
struct Credential {
  struct OperatorProvisioned {  // 1: the token of an operator token file
    sl_platform::crypto::SecretBytes<32> token;
  };
  struct Opaque {  // 2: one byte string (the codec refuses more than 900 bytes)
    sl_platform::crypto::SecretBuffer bytes;
  };
  struct Token {  // 3: 32 bytes
    sl_platform::crypto::SecretBytes<32> bytes;
  };
  struct BrowserAuthorization {  // 4: the results of a browser sign-in
    sl_platform::crypto::SecretBuffer code;
    sl_platform::crypto::SecretBuffer verifier;
    sl_platform::crypto::SecretBuffer redirect_uri;
  };
  using Value = std::variant<OperatorProvisioned, Opaque, Token, BrowserAuthorization>;
  Value value;

  // The wire kind byte, 1 to 4.
  std::uint8_t wire_kind() const noexcept { return static_cast<std::uint8_t>(value.index() + 1); }
};

// Constant-time equality of two credentials of the same kind.
bool operator==(const Credential& a, const Credential& b) noexcept;

// read_token_file_bounded
// Reads the operator token file at `path` (symbolic links followed): a regular file of at most
// 4096 bytes of UTF-8 text with `schema_version 1` first and a `token` of 64 hexadecimal digits
// (either case; the last `token` line counts). Returns the 32 token bytes.
// Errors (KitError): Unreadable (the system's text only), Line with "token file must be regular
// and at most 4096 bytes", "token file is not UTF-8", "schema_version needs one integer",
// "token needs 64 hex characters", "the token SHA-256 is 64 hex characters" or "the token file
// carries no `token` directive", UnsupportedSchema (supported 1), MissingSchemaVersion,
// UnknownKeyword. The buffer that held the file's text is zeroed before returning.
// The error never holds file text: an unknown keyword is withheld (text empty, phrase
// TOKEN_KEYWORD_WITHHELD, shown as "line 2: unknown keyword (withheld)"), since a mistyped line
// can be the token itself.
std::expected<sl_platform::crypto::SecretBytes<32>, KitError> read_token_file_bounded(
    const std::filesystem::path& path);

// parse_token_file
// The token file's text already in memory, with the same bounds and refusals as
// read_token_file_bounded (more than 4096 bytes or not UTF-8 are Line refusals).
std::expected<sl_platform::crypto::SecretBytes<32>, KitError> parse_token_file(std::string_view text);

}  // namespace sl_transport
