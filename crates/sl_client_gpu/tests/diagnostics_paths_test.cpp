/*
 * Pins down which diagnostics output paths destination accepts and the exact detail text of its
 * refusals. A test builds a Fixture with a diag directory beside a reports tree, then passes an
 * output path and the report root to destination. An accepted path comes back in normalised form,
 * and a refused one is reduced by refusal to its detail for comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "sl_client_gpu/diagnostics.hpp"
#include "support/scratch_dir.hpp"

namespace sl_client_gpu::diagnostics {
namespace diagnostics_paths_test {
namespace {

using test_support::ScratchDir;

// Folds both outcomes into one string, so a path that is wrongly accepted shows up in the failure
// message as "accepted " plus the path, which cannot equal an expected detail.
std::string refusal(const Result<std::string>& r) { return r ? "accepted " + *r : r.error().detail; }

// The order of the members matters: reports is built from dir, so dir has to be declared first.
struct Fixture {
  ScratchDir dir;
  std::string reports = dir / "reports";
  Fixture() {
    dir.make_dir("diag");
    dir.make_dir("reports/drafts");
  }
};

TEST(DiagnosticsPaths, AcceptsAPlainFileOutsideTheReports) {
  Fixture f;
  EXPECT_EQ(destination(f.dir / "diag/run.jsonl", f.reports), f.dir / "diag/run.jsonl");
  // Empty and "." components are dropped as the path parser yields them.
  EXPECT_EQ(destination(f.dir.path() + "//diag/./run.jsonl", f.reports), f.dir / "diag/run.jsonl");
  // A report root that does not exist yet is compared by its deepest existing ancestor.
  EXPECT_EQ(destination(f.dir / "diag/run.jsonl", f.dir / "not/yet/reports"), f.dir / "diag/run.jsonl");
  // The missing names are appended to the canonical ancestor.
  EXPECT_EQ(resolved(f.dir / "diag/a/b.jsonl"), f.dir / "diag/a/b.jsonl");
}

// One refused destination for every rule.
TEST(DiagnosticsPaths, EveryRuleRefuses) {
  Fixture f;
  // This file serves the acceptance check after the loop, while plain-file puts a regular file
  // where a path needs a directory.
  f.dir.write("diag/existing.jsonl", "");
  f.dir.write("plain-file", "");
  // A path through this link is spelled under diag but leads into the reports, so only a
  // comparison of resolved paths can refuse it.
  std::filesystem::create_symlink(f.reports, f.dir / "diag/into-reports");
  struct Case {
    std::string output;
    std::string root;
    std::string detail;
  };
  // Containment is refused in both directions: the output may not lie in the report root, equal
  // it, or be a directory above it, as the f.dir.path() case shows. With "/" as the root, every
  // absolute output is inside.
  const Case cases[] = {
      {"diag/run.jsonl", f.reports, "diagnostic/report path must be absolute"},
      {f.dir / "diag/run.jsonl", "reports", "diagnostic/report path must be absolute"},
      {f.dir / "diag/../run.jsonl", f.reports, "path alias refused"},
      {f.dir / "diag/run\xff.jsonl", f.reports, "non-Unicode output name"},
      {f.dir / "diag/run.jsonl.", f.reports, "nonportable output name"},
      {f.dir / "diag/run.jsonl ", f.reports, "nonportable output name"},
      {f.dir / "diag/run.jsonl:extra", f.reports, "nonportable output name"},
      {f.dir / "diag/run\x01.jsonl", f.reports, "nonportable output name"},
      {f.dir / "diag/run\xc2\x85.jsonl", f.reports, "nonportable output name"},
      {f.dir / "diag/a*b", f.reports, "nonportable output name"},
      {f.dir / "diag/a?b", f.reports, "nonportable output name"},
      {f.dir / "CON/run.jsonl", f.reports, "nonportable output name"},  // directory names too
      {f.dir / "plain-file/run.jsonl", f.reports, "output ancestor unavailable"},
      {f.reports + "/run.jsonl", f.reports, "diagnostics must be outside the report/draft directory"},
      {f.reports, f.reports, "diagnostics must be outside the report/draft directory"},
      {f.reports + "/", f.reports, "diagnostics must be outside the report/draft directory"},
      {f.dir.path(), f.reports, "diagnostics must be outside the report/draft directory"},
      {f.dir / "diag/into-reports/run.jsonl", f.reports, "diagnostics must be outside the report/draft directory"},
      {f.dir / "diag/run.jsonl", "/", "diagnostics must be outside the report/draft directory"},
      {f.dir / "diag/missing/run.jsonl", f.reports, "diagnostics parent must already exist"},
      {f.dir / "plain-file2/x", f.reports, "diagnostics parent must already exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + " under " + c.root);
    EXPECT_EQ(refusal(destination(c.output, c.root)), c.detail);
  }
  // An existing file passes the path rules; creating it new is what refuses it.
  EXPECT_TRUE(destination(f.dir / "diag/existing.jsonl", f.reports));
  // A sibling whose name merely begins with the root's name is outside it.
  f.dir.make_dir("reports-old");
  EXPECT_TRUE(destination(f.dir / "reports-old/run.jsonl", f.reports));
}

TEST(DiagnosticsPaths, DeviceNames) {
  Fixture f;
  // A device name matches in either letter case and with extensions after it: aux.json.bak is
  // refused for its aux.
  for (const char* name : {"con", "CON.txt", "aux.json.bak", "nul", "com1.log", "LPT9", "prn"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal(destination(f.dir / "diag" + "/" + name, f.reports)), "nonportable output name");
  }
  // These come close to device names without being one: a longer word, a port number of 0 or 10,
  // no number, or nothing before the dot.
  for (const char* name : {"console", "com0", "COM10", "lpt", "lpt0.txt", ".jsonl"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(destination(f.dir / "diag" + "/" + name, f.reports));
  }
}

}  // namespace
}  // namespace diagnostics_paths_test
}  // namespace sl_client_gpu::diagnostics
