/*
 * Admits a diagnostics document only after a chain of checks, each with its own error. Both parse
 * overloads meet in the string_view one: size limit, parse_canonical, schema, then sound() on the
 * window if there is one. Size comes first so that oversized input is refused before it is parsed.
 */
#include "sl_client_core/bug_report/diagnostics.hpp"

#include "sl_client_core/bug_report/canonical.hpp"

namespace sl_client_core::bug_report {

bool DiagnosticWindow::sound() const noexcept {
  if (window_ms == 0 || window_ms > MAX_WINDOW_MS) return false;
  if (frames == 0 || frames > MAX_WINDOW_FRAMES) return false;
  if (frame_p50_us == 0) return false;
  // Equal neighbours pass but a falling pair does not: 8000, 16000, 15000 for p50, p95, p99 fails
  // at the p95 to p99 step.
  if (frame_p50_us > frame_p95_us) return false;
  if (frame_p95_us > frame_p99_us) return false;
  if (frame_p99_us > frame_max_us) return false;
  if (frame_max_us > MAX_FRAME_INTERVAL_US) return false;
  if (stalls > frames) return false;
  return true;
}

std::expected<SanitizedDiagnostics, InvalidReport> SanitizedDiagnostics::parse(
    std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<SanitizedDiagnostics, InvalidReport> SanitizedDiagnostics::parse(
    std::string_view bytes) {
  if (bytes.size() > MAX_DIAGNOSTICS_BYTES) return std::unexpected(InvalidReport::Capacity);
  auto doc = parse_canonical<SanitizedDiagnostics>(bytes);
  if (!doc) return doc;
  if (doc->schema != DIAGNOSTICS_SCHEMA) return std::unexpected(InvalidReport::Version);
  // value() is null for an unavailable window, which has no numbers to check and is accepted.
  if (const auto* window = doc->window.value(); window != nullptr && !window->sound()) {
    return std::unexpected(InvalidReport::Evidence);
  }
  return doc;
}

}  // namespace sl_client_core::bug_report
