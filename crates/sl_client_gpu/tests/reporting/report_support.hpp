#pragma once
// Shared helpers of the report tests: temporary roots, drafts, evidence documents and PNG chunks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sl_client_core/bug_report.hpp"
#include "sl_client_core/bug_report/json.hpp"
#include "sl_client_gpu/reporting.hpp"

// GCC 12 reports maybe-uninitialized falsely for vectors inside the store's outcome variant when a
// reply is built in place; the report tests include this header, so the warning is off in them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace report_test {

namespace br = sl_client_core::bug_report;

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessary-report-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  std::string path_;
};

inline const std::string ID_A = "0123456789abcdef0123456789abcdef";
inline const std::string ID_B = "fedcba9876543210fedcba9876543210";

inline br::Draft draft(const std::string& id = ID_A, std::uint64_t created = 1700000000000,
                       std::string description = "The door stays shut") {
  auto d = br::Draft::create(id, created, std::move(description), br::ReportContext::unavailable(br::Platform::Linux));
  if (!d) std::abort();
  return *d;
}

inline std::vector<std::uint8_t> snapshot_bytes(std::uint64_t tick = 42) {
  br::DisclosedSnapshot s;
  s.schema = std::string(br::SNAPSHOT_SCHEMA);
  s.tick = tick;
  s.selected = br::Available<br::SelectedRow>::unknown(br::Unavailable::NoSelection);
  auto bytes = s.to_bytes();
  if (!bytes) std::abort();
  return {bytes->begin(), bytes->end()};
}

inline std::vector<std::uint8_t> diagnostics_bytes() {
  br::SanitizedDiagnostics d;
  d.schema = std::string(br::DIAGNOSTICS_SCHEMA);
  d.window = br::Available<br::DiagnosticWindow>::unknown(br::Unavailable::NotCaptured);
  const std::string text = br::write_compact(d);
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> read_all(const std::string& path);
void write_all(const std::string& path, std::span<const std::uint8_t> bytes);
void write_all(const std::string& path, std::string_view text);
std::vector<std::string> names_in(const std::string& dir);

// Inserts a chunk of `type` with `data` right after the header chunk (CRC computed).
std::vector<std::uint8_t> with_chunk(const std::vector<std::uint8_t>& png, std::string_view type,
                                     std::span<const std::uint8_t> data);

}  // namespace report_test
