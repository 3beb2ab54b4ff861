// Provenance: hex conversions, the receipt from recorded facts, the embedded file list and the
// build step that records the workspace facts from Git.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "sl_client_gpu/provenance.hpp"
#include "sl_platform/crypto.hpp"
#include "test_paths.hpp"

namespace provenance_test {
namespace {

using namespace sl_client_gpu;
namespace json = sl_platform::json;
namespace fs = std::filesystem;

TEST(Provenance, Hex) {
  // Empty input gives an empty text, and a byte always gives two lowercase digits with its leading
  // zero kept, so 0x00, 0xAB, 0xFF reads 00abff.
  EXPECT_EQ(provenance::hex({}), "");
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(provenance::hex(bytes), "00abff");
}

TEST(Provenance, UnhexTable) {
  const std::string forty(40, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // For 20 bytes the text must be exactly 40 hex digits of either case. The last row is 38 zeros
  // and one two-byte character: it is 40 bytes long, so the length test alone would let it through
  // and the digit test has to refuse it.
  for (const Case& c : std::vector<Case>{{forty, true},
                                         {std::string(39, 'a'), false},
                                         {std::string(41, 'a'), false},
                                         {std::string(39, 'a') + "g", false},
                                         {std::string(40, 'F'), true},
                                         {"", false},
                                         {std::string(38, '0') + "\xc3\xa9", false}})
    EXPECT_EQ(provenance::unhex<20>(c.text).has_value(), c.ok) << c.text;
  // Both cases may be mixed in one text. Characters 14 and 15 are "EF" and become byte 7; writing
  // the bytes back with hex loses the capitals, so the round trip gives the lowercase form.
  const auto upper = provenance::unhex<20>("0123456789ABCDEFabcdef0123456789abcdef01");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[0], 0x01);
  EXPECT_EQ((*upper)[7], 0xEF);
  EXPECT_EQ(provenance::hex(*upper), "0123456789abcdefabcdef0123456789abcdef01");
  // The template argument counts bytes, not digits: 32 bytes take 64 digits, and the 40 digits of
  // a commit are refused.
  EXPECT_TRUE(provenance::unhex<32>(std::string(64, '9')));
  EXPECT_FALSE(provenance::unhex<32>(std::string(40, '9')));
}

TEST(Provenance, ReceiptOfAFullBuild) {
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const std::uint8_t a[] = {'a', 'b', 'c'};
  // The second file is empty on purpose: it must still be listed, with the SHA-256 of no bytes as
  // its digest. The first one holds "abc", whose digest is a published test value.
  const provenance::SourceFile files[] = {{"CMakeLists.txt", a}, {"src/main.cpp", {}}};
  const json::Value r = provenance::source_receipt({commit, "tree", "true", "digest"}, files);
  EXPECT_EQ(*r.find("compiled_base_commit"), json::Value(commit));
  EXPECT_EQ(*r.find("compiled_base_tree"), json::Value("tree"));
  // The dirty fact is recorded as text and turned into a JSON boolean in the receipt, so the text
  // "true" would not compare equal here.
  EXPECT_EQ(*r.find("compiled_scope_dirty"), json::Value(true));
  EXPECT_EQ(*r.find("compiled_scope_status_sha256"), json::Value("digest"));
  EXPECT_EQ(*r.find("note"), json::Value(provenance::NOTE));
  // The list keeps the order of the input array, which is what lets the checks below go by index.
  const auto& list = r.find("compiled_gpu_source_files")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0].find("path"), json::Value("CMakeLists.txt"));
  EXPECT_EQ(*list[0].find("bytes"), json::Value(3));
  EXPECT_EQ(*list[0].find("sha256"), json::Value("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(*list[1].find("sha256"), json::Value("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // The executable of this test is readable: its digest is 64 hex digits.
  const json::Value* exe = r.find("executable_sha256");
  // This has to stop the test on failure, since the next line dereferences the pointer and reads
  // it as a string.
  ASSERT_TRUE(exe && exe->is_string());
  EXPECT_TRUE(std::regex_match(exe->as_string(), std::regex("[0-9a-f]{64}")));
  // Sorted pretty output names the members in byte order.
  const std::string text = json::write(r, {json::Style::Pretty, json::MemberOrder::Sorted});
  EXPECT_LT(text.find("\"compiled_base_commit\""), text.find("\"compiled_base_tree\""));
  EXPECT_LT(text.find("\"bytes\""), text.find("\"path\""));
  EXPECT_LT(text.find("\"executable_sha256\""), text.find("\"note\""));
}

TEST(Provenance, ReceiptOutsideAGitCheckout) {
  // Absent facts are not all treated alike: the commit and the dirty flag become null, while the
  // tree and the status digest stay empty strings.
  const json::Value r = provenance::source_receipt({"", "", "unknown", ""}, {});
  EXPECT_TRUE(r.find("compiled_base_commit")->is_null());
  EXPECT_TRUE(r.find("compiled_scope_dirty")->is_null());
  EXPECT_EQ(*r.find("compiled_base_tree"), json::Value(""));
  EXPECT_EQ(*r.find("compiled_scope_status_sha256"), json::Value(""));
  // A recorded commit that is not 40 hex digits is no commit.
  EXPECT_TRUE(provenance::source_receipt({"HEAD", "", "false", ""}, {}).find("compiled_base_commit")->is_null());
  // A recorded "false" is a known answer and stays false even without a commit; it is the text
  // "unknown" that gives null.
  EXPECT_EQ(*provenance::source_receipt({"", "", "false", ""}, {}).find("compiled_scope_dirty"), json::Value(false));
}

TEST(Provenance, EmbeddedFilesInTheirFixedOrder) {
  const auto files = provenance::source_files();
  // The indexed reads below rely on this minimum, so a short list ends the test here.
  ASSERT_GE(files.size(), 10u);
  EXPECT_EQ(files.front().path, "CMakeLists.txt");
  EXPECT_EQ(files[1].path, "build_facts.cmake");
  EXPECT_EQ(files[2].path, "src/lib.cpp");
  std::vector<std::string> paths;
  for (const auto& f : files) paths.emplace_back(f.path);
  // A path that is not listed gives paths.size(), one past the last index. The check on
  // src/diagnostics/native.cpp below uses that value as its sign of absence.
  const auto at = [&](std::string_view p) { return std::find(paths.begin(), paths.end(), p) - paths.begin(); };
  EXPECT_LT(at("src/gpu.cpp"), at("src/mesh.vert"));
  EXPECT_LT(at("src/mesh.frag"), at("src/smoke.cpp"));
  EXPECT_LT(at("src/provenance.cpp"), at("src/main.cpp"));
  // The workspace manifest and its lock file, then the observability catalog.
  ASSERT_LT(at("../../CMakeLists.txt") + 1, static_cast<std::ptrdiff_t>(paths.size()));
  EXPECT_EQ(paths[static_cast<std::size_t>(at("../../CMakeLists.txt")) + 1], "../../scripts/install-deps");
  EXPECT_EQ(paths.back(), "../../data/v3/observability.json");
  // The diagnostics module is part of the receipt (its root; sub-modules are not listed).
  EXPECT_LT(at("src/diagnostics.cpp"), at("src/provenance.cpp"));
  EXPECT_EQ(at("src/diagnostics/native.cpp"), static_cast<std::ptrdiff_t>(paths.size()));
  // The embedded bytes are this tree's bytes.
  for (const auto& f : files) {
    // Listed paths are relative to the crate directory, including those that climb out of it with
    // "../..". Binary mode keeps line endings untouched, so the length read can equal the embedded
    // length.
    std::ifstream in(fs::path(test_paths::CLIENT_GPU_DIR) / f.path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string s = content.str();
    EXPECT_EQ(s.size(), f.bytes.size()) << f.path;
  }
  const auto facts = provenance::build_facts();
  // An empty source_ref means that no commit was recorded, as in a build outside Git, and then
  // there is nothing to check. With a commit, it must parse and the dirty fact must be one of the
  // two definite answers.
  if (!facts.source_ref.empty()) {
    EXPECT_TRUE(provenance::source_commit());
    EXPECT_TRUE(facts.dirty == "true" || facts.dirty == "false");
  }
}

// The build step, run on temporary Git work trees.
class BuildStep : public ::testing::Test {
 protected:
  // The process id and the test name keep parallel runs apart, and remove_all clears what an
  // earlier run with the same id may have left. Git does not track empty directories, so
  // crates/other is not part of the first commit.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("build_facts_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "crates/sl_intent");
    fs::create_directories(root_ / "crates/other");
    write("CMakeLists.txt", "project(x)\n");
    write("crates/sl_intent/a.cpp", "int a;\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // Runs the command inside root_ and returns the status of std::system, which is 0 on success.
  int sh(const std::string& command) {
    return std::system(("cd '" + root_.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  }
  // The identity is given on the command line, so the commit also works where Git has no
  // configured user. A failed ASSERT here leaves only this helper; the calling test goes on.
  void init_repo() {
    ASSERT_EQ(sh("git init -q . && git -c user.email=t@t -c user.name=t add -A && "
                 "git -c user.email=t@t -c user.name=t commit -qm init"),
              0);
  }
  // Runs the step; returns the four recorded texts.
  std::map<std::string, std::string> record() {
    // The header lands inside the work tree, so from the second run on it is itself an untracked
    // file. The "false" expected after a second run holds only because the header is outside the
    // scoped paths.
    const fs::path header = root_ / "facts.hpp";
    const std::string command = std::string("'") + test_paths::CMAKE_COMMAND + "' -DWORKSPACE='" + root_.string() +
                                "' -DOUTPUT='" + header.string() + "' -P '" + test_paths::BUILD_FACTS_SCRIPT + "'";
    EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0);
    std::ifstream in(header);
    std::map<std::string, std::string> facts;
    std::string line;
    // The whole line must match, so other lines of the header are skipped. A fact without such a
    // line is missing from the map, and reading it with operator[] then gives an empty string.
    const std::regex define("#define (TESSARY_GPU_BUILD_[A-Z0-9_]+) \"(.*)\"");
    std::smatch m;
    while (std::getline(in, line))
      if (std::regex_match(line, m, define)) facts[m[1]] = m[2];
    return facts;
  }

  fs::path root_;
};

// The digest of no bytes: a status digest equal to it means that the status text was empty.
constexpr const char* EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(BuildStep, OutsideGit) {
  auto facts = record();
  // These two must be empty even if a parent of the temporary directory is a work tree, so they
  // stay outside the condition below.
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_SOURCE_REF"], "");
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_BASE_TREE"], "");
  // The temporary directory is outside any work tree only when no parent is one.
  if (sh("git rev-parse --is-inside-work-tree") != 0) {
    EXPECT_EQ(facts["TESSARY_GPU_BUILD_DIRTY"], "unknown");
    EXPECT_EQ(facts["TESSARY_GPU_BUILD_STATUS_SHA256"], "");
  }
}

TEST_F(BuildStep, CleanDirtyAndOutOfScope) {
  init_repo();
  auto facts = record();
  EXPECT_TRUE(std::regex_match(facts["TESSARY_GPU_BUILD_SOURCE_REF"], std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(facts["TESSARY_GPU_BUILD_BASE_TREE"], std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_DIRTY"], "false");
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_STATUS_SHA256"], EMPTY_SHA256);

  write("crates/other/b.cpp", "int b;\n");  // outside the scoped paths
  facts = record();
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_DIRTY"], "false");

  write("crates/sl_intent/new.cpp", "int n;\n");  // an untracked file in scope
  facts = record();
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_DIRTY"], "true");
  // The hashed text is the single status line without a newline at its end. crates/other/b.cpp is
  // still untracked at this point but has no part in it, which shows that the digest covers the
  // scoped paths alone.
  EXPECT_EQ(facts["TESSARY_GPU_BUILD_STATUS_SHA256"],
            sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256("?? crates/sl_intent/new.cpp")));
}

}  // namespace
}  // namespace provenance_test
