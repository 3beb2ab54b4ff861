/*
 * Prepares what a public start needs from a shipped release: the directory layout, the kit text
 * and the command line. The layout function copies files, the kit function returns text without
 * writing it, and the argument function only composes paths. A caller therefore has to store the
 * kit as realm.kit in the package directory itself.
 */
#include "support/public_release.hpp"

#include <fstream>
#include <iterator>

namespace test_support {

namespace fs = std::filesystem;

PublicLayout lay_out_public_release(const fs::path& release, const fs::path& root) {
  PublicLayout out{root / "standard", root / "geometry", root / "rules", root / "visual"};
  // The trees come first because they create the directories that the single files below are
  // copied into. Those copies throw if a target already exists, so the root should not hold an
  // earlier layout.
  fs::copy(release / "standard", out.standard, fs::copy_options::recursive);
  fs::copy(release / "visual", out.visual, fs::copy_options::recursive);
  fs::copy(release / "green", out.geometry, fs::copy_options::recursive);
  fs::copy(release / "rules", out.rules, fs::copy_options::recursive);
  fs::copy_file(release / "world/world_layout.json", out.standard / "world_layout.json");
  fs::copy_file(release / "world/standard_scope.json", out.standard / "semantic_scope.json");
  // Both packs get the same scene, but each has its own semantic scope.
  fs::copy_file(release / "world/public_scene.json", out.standard / "scene.json");
  fs::copy_file(release / "world/visual_scope.json", out.visual / "semantic_scope.json");
  fs::copy_file(release / "world/public_scene.json", out.visual / "scene.json");
  return out;
}

std::string public_kit_text(const fs::path& release, std::string_view endpoint, std::string_view name) {
  std::ifstream in(release / name);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The counts 10 and 12 are the placeholders' lengths. Only the first occurrence is replaced, and
  // a template lacking one, or an unreadable file that yields empty text, makes replace throw
  // std::out_of_range.
  text.replace(text.find("@ENDPOINT@"), 10, endpoint);
  text.replace(text.find("@SERVER_KEY@"), 12, TEST_SERVER_KEY);
  return text;
}

std::vector<std::string> public_joined_args(const fs::path& package, std::string_view visual_sha256,
                                            const fs::path& token_file, const fs::path& report_dir,
                                            const std::vector<std::string>& more) {
  std::vector<std::string> args = {"public-joined", "--shared-households", "--profile", "standard",
                                   "--standard-root", package / "standard", "--geometry-inputs", package / "geometry",
                                   "--rules-root", package / "rules", "--kit", package / "realm.kit",
                                   "--pack-root", package / "visual", "--sha256", std::string(visual_sha256),
                                   "--operator-credential-file", token_file, "--report-dir", report_dir};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace test_support
