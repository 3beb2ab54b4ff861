#include "sl_client_gpu/player.hpp"

#include <atomic>
#include <cstring>

#include "sl_platform/process.hpp"
#include "sl_platform/text.hpp"

namespace sl_client_gpu::player {

namespace {

void print_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace

std::string CredentialError::display() const {
  if (const auto* kind = std::get_if<sl_account::SignInError>(&error)) return std::string(sl_account::display(*kind));
  return std::get<sl_platform::net::IoError>(error).text();
}

std::string CredentialError::debug() const {
  if (const auto* kind = std::get_if<sl_account::SignInError>(&error)) return std::string(sl_account::name(*kind));
  const auto& io = std::get<sl_platform::net::IoError>(error);
  if (io.os_code == 0)
    return "Custom { kind: " + std::string(sl_platform::net::io_kind_name(io.kind)) +
           ", error: " + sl_platform::text::quoted(io.message) + " }";
  return "Os { code: " + std::to_string(io.os_code) + ", kind: " + std::string(sl_platform::net::io_kind_name(io.kind)) +
         ", message: " + sl_platform::text::quoted(std::strerror(io.os_code)) + " }";
}

std::expected<void, sl_platform::net::IoError> open_browser(const std::string& url) {
  return sl_platform::process::open_url(url);
}

std::expected<sl_transport::Credential, CredentialError> credential(std::string_view endpoint,
                                                                    std::string_view client_id, bool manual,
                                                                    std::FILE* out, const Opener& opener,
                                                                    std::chrono::nanoseconds wait) {
  auto pending = sl_account::player_signin::begin(endpoint, client_id);
  if (!pending) return std::unexpected(CredentialError{pending.error()});
  if (manual) {
    print_line(out, "Sign in on this computer: " + std::string(pending->url()));
  } else if (auto opened = opener(std::string(pending->url())); !opened) {
    // The pending sign-in goes first: its listener is closed and nothing waits.
    { auto dropped = std::move(*pending); }
    return std::unexpected(CredentialError{opened.error()});
  }
  print_line(out, "Finish signing in in your browser. Close this command to cancel.");
  const std::atomic<bool> cancel = false;
  auto authorization = sl_account::player_signin::wait(std::move(*pending), cancel, wait);
  if (!authorization) return std::unexpected(CredentialError{authorization.error()});
  return sl_transport::Credential{sl_transport::Credential::BrowserAuthorization{
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->code)),
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->verifier)),
      sl_platform::crypto::SecretBuffer(std::string_view(authorization->redirect_uri))}};
}

std::expected<void, CredentialError> sign_in(std::string_view endpoint, std::string_view client_id, bool manual,
                                             std::FILE* out, const Opener& opener, std::chrono::nanoseconds wait) {
  auto obtained = credential(endpoint, client_id, manual, out, opener, wait);
  if (!obtained) return std::unexpected(std::move(obtained.error()));
  // The credential is dropped here: nothing is stored, printed or sent.
  print_line(out, "Browser authorization received. This command has no selected realm connection.");
  return {};
}

}  // namespace sl_client_gpu::player
