// The bug report's diagnostics document: a document whose compact form is admitted again as the same
// document and the same bytes, or a typed refusal.
#include "sl_client_core/bug_report/json.hpp"
#include "sl_client_core/bug_report/diagnostics.hpp"
#include "support.hpp"

namespace report = sl_client_core::bug_report;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto document = report::SanitizedDiagnostics::parse(fuzz::text(data, size));
  if (!document) return 0;
  const std::string compact = report::write_compact(*document);
  auto again = report::SanitizedDiagnostics::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *document);
  FUZZ_CHECK(report::write_compact(*again) == compact);
  return 0;
}
