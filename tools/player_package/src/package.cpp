/*
 * Builds the package directory in one pass: content trees first, then the realm kit, the stripped
 * program and last the package document. write_package drives the sequence, and package_document
 * walks the finished directory and hashes what is on disk, so anything added after that call would
 * go unlisted. Each step reports failure as a message in std::expected, and the first failure ends
 * the run. What was written by then stays in place, so another run needs that directory removed or
 * a different output.
 */
#include "player_package/package.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "content_release/release.hpp"
#include "sl_client_gpu/player/package.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/fs.hpp"
#include "sl_platform/json.hpp"

extern char** environ;

namespace player_package {

namespace fs = std::filesystem;
namespace json = sl_platform::json;

namespace {

// The explicit size keeps zero bytes inside binary files, which matters because package_document
// hashes the returned string.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  auto bytes = sl_platform::fs::read_file(path.string());
  if (!bytes) return std::unexpected("cannot read " + path.string());
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The parent directory must exist already, since opening the stream creates none.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return std::unexpected("cannot write " + path.string());
  return {};
}

// Only the first occurrence is replaced, and a text without the placeholder stays as it was, with
// no error.
void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// Copies the program without its debug information (binutils' objcopy), so the package carries,
// and `play` hashes, only what runs.
std::expected<void, std::string> copy_stripped(const fs::path& from, const fs::path& to) {
  // These named strings keep the pointers in argv valid through the spawn. No shell is involved,
  // so spaces in either path need no quoting.
  const std::string source = from.string(), target = to.string();
  const char* argv[] = {"objcopy", "--strip-debug", source.c_str(), target.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "objcopy", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return std::unexpected("cannot strip the program: objcopy did not start");
  int status = 0;
  pid_t waited = 0;
  // A signal can interrupt the wait while objcopy is still running, so EINTR means waiting again,
  // not failure.
  do waited = ::waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  // WEXITSTATUS has meaning only after a normal exit, hence the order of the tests; a child killed
  // by a signal counts as failed.
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("cannot strip the program: objcopy failed on " + source);
  return {};
}

}  // namespace

std::expected<std::string, std::string> package_document(const std::string& root_text, const PackageOptions& o) {
  const fs::path root(root_text);
  std::vector<std::string> paths;
  std::error_code ec;
  // An error in opening or advancing the iterator ends the loop, so ec is checked once behind it
  // and a partial listing is never used.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The document cannot hold its own hash, so it is left out. Directories are skipped too, which
    // leaves an empty one unrecorded.
    if (it->is_regular_file() && it->path() != root / sl_client_gpu::player::package::DOCUMENT_NAME)
      paths.push_back(it->path().lexically_relative(root).generic_string());
  }
  if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
  // Directory iteration has no specified order; sorting makes the list depend on the paths alone,
  // with "geometry/..." ahead of "realm.kit".
  std::ranges::sort(paths);
  json::Value files = json::Value::array();
  for (const std::string& path : paths) {
    auto bytes = read_file(root / path);
    if (!bytes) return std::unexpected(bytes.error());
    json::Value file = json::Value::object();
    file.insert("path", json::Value(path));
    file.insert("bytes", json::Value(static_cast<std::uint64_t>(bytes->size())));
    file.insert("sha256", json::Value(sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(*bytes))));
    files.push(std::move(file));
  }
  auto visual = read_file(root / VISUAL / content_release::PACK_MANIFEST);
  if (!visual) return std::unexpected(visual.error());
  json::Value doc = json::Value::object();
  // The presence of discovery_host picks the schema, even if its text is empty. The same test adds
  // the member further down, so the two must change together.
  doc.insert("schema", json::Value(std::string(o.discovery_host ? sl_client_gpu::player::package::SCHEMA_V2
                                                                : sl_client_gpu::player::package::SCHEMA_V1)));
  doc.insert("release", json::Value(o.release));
  doc.insert("platform", json::Value(std::string(sl_client_gpu::player::package::PLATFORM)));
  doc.insert("profile", json::Value("standard"));
  doc.insert("authorize_endpoint", json::Value(o.authorize_endpoint));
  doc.insert("client_id", json::Value(o.client_id));
  doc.insert("visual_sha256", json::Value(sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(*visual))));
  doc.insert("files", std::move(files));
  if (o.discovery_host) doc.insert("discovery_host", json::Value(*o.discovery_host));
  return json::write(doc, {json::Style::Pretty, json::MemberOrder::Document}) + "\n";
}

std::expected<void, std::string> write_package(const PackageOptions& o) {
  namespace cr = content_release;
  const fs::path release(o.release_dir);
  const fs::path root(o.output);
  std::error_code ec;
  // Even an empty directory is refused, as is a path that cannot be examined, so no leftover file
  // can end up in the document.
  if (fs::exists(root, ec) || ec) return std::unexpected("package directory exists already: " + root.string());
  fs::create_directories(root, ec);
  if (ec) return std::unexpected("cannot create " + root.string() + ": " + ec.message());

  // The content, as `play` names it for `public-joined`.
  const auto copy_tree = [&](std::string_view from, std::string_view to) {
    fs::copy(release / from, root / to, fs::copy_options::recursive, ec);
    return !ec;
  };
  const auto copy_one = [&](std::string_view from, const fs::path& to) {
    fs::copy_file(release / from, root / to, ec);
    return !ec;
  };
  // The trees go first because they create the directories that the single files land in.
  // copy_file refuses an existing target, so a pack that already holds, say, scene.json stops the
  // run. The chain ends at the first failure, which leaves its cause in the shared ec for the
  // message.
  const bool copied = copy_tree(cr::STANDARD_PACK_DIR, STANDARD) && copy_tree(cr::VISUAL_PACK_DIR, VISUAL) &&
                      copy_tree(cr::GREEN_DIR, GEOMETRY) && copy_tree(cr::RULES_DIR, RULES) &&
                      copy_one(cr::WORLD_LAYOUT, fs::path(STANDARD) / "world_layout.json") &&
                      copy_one(cr::STANDARD_SCOPE, fs::path(STANDARD) / "semantic_scope.json") &&
                      copy_one(cr::PUBLIC_SCENE, fs::path(STANDARD) / "scene.json") &&
                      copy_one(cr::VISUAL_SCOPE, fs::path(VISUAL) / "semantic_scope.json") &&
                      copy_one(cr::PUBLIC_SCENE, fs::path(VISUAL) / "scene.json");
  if (!copied) return std::unexpected("cannot copy the content release: " + ec.message());

  // The realm's kit: the shared-household world, aimed at the realm.
  auto kit = read_file(release / cr::SERVER_KIT_SHARED_TEMPLATE);
  if (!kit) return std::unexpected(kit.error());
  replace_once(*kit, cr::KIT_ENDPOINT, o.endpoint);
  replace_once(*kit, cr::KIT_SERVER_KEY, o.server_key);
  if (auto written = write_file(root / KIT, *kit); !written) return written;

  // The program under its packaged name, without debug information.
  if (auto copied_program = copy_stripped(o.executable, root / sl_client_gpu::player::package::EXECUTABLE_NAME);
      !copied_program)
    return copied_program;

  auto document = package_document(root.string(), o);
  if (!document) return std::unexpected(document.error());
  return write_file(root / sl_client_gpu::player::package::DOCUMENT_NAME, *document);
}

}  // namespace player_package
