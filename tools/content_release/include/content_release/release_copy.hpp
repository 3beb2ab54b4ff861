#pragma once
// A fresh copy of the content release in its own temporary directory, removed with everything in
// it on destruction. For tests that change one file of the release and admit the rest.
//
//   content_release::ReleaseCopy copy;                 // written anew, same bytes as the build's
//   copy.write(content_release::GREEN_TOWN, edited);   // one-fault fixture
//   auto pack = sl_content::admit_pack(copy.path(content_release::STANDARD_PACK_DIR), "pack.json",
//                                      copy.pins().standard_manifest_sha256, AssetProfile::Standard);
#include <string>
#include <string_view>

#include "content_release/release.hpp"

namespace content_release {

class ReleaseCopy {
 public:
  // Writes the release under a new directory of $TMPDIR (or /tmp); aborts the program when that
  // fails (a fixture fault).
  ReleaseCopy();
  // Copies the release already written under `source` (every file but the build's stamp), whose
  // pins are `pins`: a cheaper fixture than writing the release anew. Aborts when that fails.
  ReleaseCopy(const std::string& source, Pins pins);
  ~ReleaseCopy();
  ReleaseCopy(const ReleaseCopy&) = delete;
  ReleaseCopy& operator=(const ReleaseCopy&) = delete;

  const std::string& root() const { return root_; }
  const Pins& pins() const { return pins_; }
  // root + "/" + relative.
  std::string path(std::string_view relative) const;
  // The bytes of a file of the copy.
  std::string read(std::string_view relative) const;
  // Replaces (or creates) a file of the copy.
  void write(std::string_view relative, std::string_view bytes) const;

 private:
  std::string root_;
  Pins pins_;
};

}  // namespace content_release
