#pragma once
// joined_diagnostic: the start of the `joined-diagnostic` command, everything before the window.
//
// In order, the first refusal ending it: the optional observation file is reserved (create-new;
// only for the closed sixty-second trial at an absolute path), the server kit is loaded, its
// endpoint must be loopback, the operator token file is read, and the diagnostic host connects
// (blocking). The token never appears in any output: every token-file refusal is the same
// withheld text, whatever the reader's reason.
//
//   auto started = joined_diagnostic::start({kit, token_file, 60, std::nullopt});
//   if (!started) print("Error: " + started.error().diagnostic());
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "sl_client_gpu/joined/host.hpp"
#include "sl_platform/fs.hpp"

namespace sl_client_gpu::joined_diagnostic {

struct StartOptions {
  std::string kit;
  std::string operator_credential_file;
  std::uint64_t duration_secs = 60;
  std::optional<std::string> observation_file;
};

// A refusal of the start: one of its fixed texts, or the host's connect refusal.
struct StartError {
  std::variant<std::string, joined::SessionError> value;

  // What follows "Error: " on standard error: a fixed text quoted, a session error in its
  // record form.
  std::string diagnostic() const;
  // The fixed text, or the session error's display form.
  std::string text() const;
};

// The connected host and the reserved (still empty) observation file, if one was asked for.
struct Started {
  joined::DiagnosticHost host;
  std::optional<sl_platform::fs::File> observation;
};

// Fixed refusal texts.
inline constexpr std::string_view OBSERVATION_RULE = "observation requires the closed sixty-second trial and absolute output";
inline constexpr std::string_view OBSERVATION_REFUSED = "private observation reservation refused";
inline constexpr std::string_view KIT_REFUSED = "public server kit refused: ";
inline constexpr std::string_view NOT_LOOPBACK = "joined diagnostic requires a loopback endpoint";
inline constexpr std::string_view CREDENTIAL_WITHHELD = "operator credential file refused (contents withheld)";

std::expected<Started, StartError> start(const StartOptions& options,
                                         joined::SessionEnvironment environment = joined::SessionEnvironment::standard());

}  // namespace sl_client_gpu::joined_diagnostic
