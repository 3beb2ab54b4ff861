/*
 * Starts a joined diagnostic session from its options and gives its refusals their text. Control
 * runs in one line: the observation file is reserved, the kit loaded and tested for a loopback
 * endpoint, the credential read, the host connected, and the first refusal ends the start. On
 * success the connected host and the optional reserved file pass to the caller together. A
 * StartError holds either a fixed text or a session error, and both text forms choose by which of
 * the two it holds.
 */
#include "sl_client_gpu/joined_diagnostic.hpp"

#include "sl_platform/text.hpp"
#include "sl_transport/credential.hpp"

namespace sl_client_gpu::joined_diagnostic {

namespace fs = sl_platform::fs;

std::string StartError::diagnostic() const {
  // Quoted here because this form goes into diagnostic output; text() returns the same words
  // unquoted.
  if (const auto* text_value = std::get_if<std::string>(&value)) return sl_platform::text::quoted(*text_value);
  return std::get<joined::SessionError>(value).debug();
}

std::string StartError::text() const {
  if (const auto* text_value = std::get_if<std::string>(&value)) return *text_value;
  return std::get<joined::SessionError>(value).display();
}

namespace {

StartError refusal(std::string_view text) { return StartError{std::string(text)}; }

// An absolute path with no ".." component. Empty components and "." components between others
// are dropped by splitting, as path splitting does.
bool closed_trial_path(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto next = path.find('/', at);
    const auto end = next == std::string::npos ? path.size() : next;
    // The whole component is compared: "/a/../b" splits into "", "a", ".." and is refused at the
    // third, while "/a/..b" passes.
    if (path.compare(at, end - at, "..") == 0 && end - at == 2) return false;
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return true;
}

std::expected<fs::File, StartError> reserve_observation(const std::string& path) {
  // The path has already passed closed_trial_path, so it starts with a slash and rfind finds one.
  // "/run/x.json" gives "/run" and "x.json"; "/x.json" gives "/" and "x.json"; a trailing slash
  // gives an empty name, refused below.
  const auto slash = path.rfind('/');
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == ".") return std::unexpected(refusal(OBSERVATION_REFUSED));
  auto dir = fs::Dir::open(directory);
  if (!dir) return std::unexpected(refusal(OBSERVATION_REFUSED));
  auto file = dir->create_new(name);
  if (!file) return std::unexpected(refusal(OBSERVATION_REFUSED));
  return std::move(*file);
}

}  // namespace

std::expected<Started, StartError> start(const StartOptions& options, joined::SessionEnvironment environment) {
  std::optional<fs::File> observation;
  if (options.observation_file) {
    // Checked and reserved before the kit and the credential are read, so an unusable path ends
    // the start before any connection is tried.
    if (options.duration_secs != 60 || !closed_trial_path(*options.observation_file))
      return std::unexpected(refusal(OBSERVATION_RULE));
    auto reserved = reserve_observation(*options.observation_file);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    observation = std::move(*reserved);
  }

  auto kit = sl_transport::ServerKit::load(options.kit);
  if (!kit) return std::unexpected(refusal(std::string(KIT_REFUSED) + kit.error().display()));
  if (!joined::is_loopback(kit->endpoint)) return std::unexpected(refusal(NOT_LOOPBACK));

  // The reader's own error may hold file text: it is dropped unread.
  auto token = sl_transport::read_token_file_bounded(options.operator_credential_file);
  if (!token) return std::unexpected(refusal(CREDENTIAL_WITHHELD));
  const sl_transport::Credential credential{sl_transport::Credential::OperatorProvisioned{std::move(*token)}};

  // The duration is bounded by the command line (1 to 600 s); larger values are refused by the
  // host's own check rather than wrapped.
  const auto seconds = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(options.duration_secs, 1'000'000)));
  auto host = joined::DiagnosticHost::connect(*kit, credential, seconds, std::move(environment));
  if (!host) return std::unexpected(StartError{std::move(host.error())});
  return Started{std::move(*host), std::move(observation)};
}

}  // namespace sl_client_gpu::joined_diagnostic
