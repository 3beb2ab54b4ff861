#pragma once
// bug_report/diagnostics: the sanitized diagnostics summary ("tessary.report_diagnostics/1"), the
// evidence of kind EvidenceKind::SanitizedDiagnostics.
//
// The module only admits such documents; the compact writer of bug_report/json writes an admitted
// one back out (`write_compact`), and admitting those bytes again gives the same bytes.
//
//   auto doc = SanitizedDiagnostics::parse(offered);  // Capacity / Malformed / Version / Evidence
//   std::string stored = write_compact(*doc);         // what evidence sanitising keeps
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sl_client_core/bug_report/context.hpp"
#include "sl_client_core/bug_report/model.hpp"

namespace sl_client_core::bug_report {

inline constexpr std::string_view DIAGNOSTICS_SCHEMA = "tessary.report_diagnostics/1";

inline constexpr std::uint64_t MAX_WINDOW_MS = 3600000;
inline constexpr std::uint64_t MAX_WINDOW_FRAMES = 1000000;
inline constexpr std::uint64_t MAX_FRAME_INTERVAL_US = 3600000000;

// DiagnosticWindow: one window of presentation-interval statistics.
struct DiagnosticWindow {
  std::uint64_t window_ms = 0;     // 1 to 3600000
  std::uint64_t frames = 0;        // 1 to 1000000
  std::uint64_t frame_p50_us = 0;  // at least 1
  std::uint64_t frame_p95_us = 0;  // at least frame_p50_us
  std::uint64_t frame_p99_us = 0;  // at least frame_p95_us
  std::uint64_t frame_max_us = 0;  // at least frame_p99_us, at most 3600000000
  std::uint64_t stalls = 0;        // at most frames

  friend bool operator==(const DiagnosticWindow&, const DiagnosticWindow&) = default;

  // sound
  // Whether every window rule holds.
  bool sound() const noexcept;
};

// SanitizedDiagnostics
struct SanitizedDiagnostics {
  std::string schema;
  RenderContext render;
  Available<DiagnosticWindow> window;

  friend bool operator==(const SanitizedDiagnostics&, const SanitizedDiagnostics&) = default;

  // parse
  // Errors, first broken rule decides: Capacity (more than 8192 bytes, before reading), Malformed
  // (canonical admission), Version (schema), Evidence (a known window that breaks a window rule).
  [[nodiscard]] static std::expected<SanitizedDiagnostics, InvalidReport> parse(
      std::string_view bytes);
  [[nodiscard]] static std::expected<SanitizedDiagnostics, InvalidReport> parse(
      std::span<const std::uint8_t> bytes);
};

}  // namespace sl_client_core::bug_report
