// Admission of a large zone asset document: the bounded read, the decoding and every name test of
// the document, on generated documents of 1, 4 and 16 MiB (the last one just under the cap).
//
// Counters: `doc_mib` (the document's size), `allocs_per_iter` / `bytes_per_iter` (counting
// allocator) and `peak_rss_mib` (the process's resident high-water mark after the run; run this
// benchmark alone, --benchmark_filter=BM_AdmitZoneAssets/16, for the figure of one admission).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "census_counters.hpp"
#include "sl_content/asset.hpp"

namespace zone_assets_bench {
namespace {

// A valid document of about `target` bytes: assets with their own and borrowed clips, a library
// that binds every clip once, a map with placements. White space fills it up to `target` exactly.
std::string zone_document(std::size_t target) {
  std::string assets;
  std::string clips;
  std::size_t count = 0;
  const std::size_t budget = target - 4096;
  while (assets.size() + clips.size() < budget) {
    const std::string id = "asset_" + std::to_string(count);
    if (count > 0) {
      assets += ',';
      clips += ',';
    }
    assets += R"({"id":")" + id + R"(","kind":"prop","pack":"town","member":")" + id +
              R"(","clips":["idle","walk","run","wave"],"borrowed_clips":[{"pack":"town","member":"rig",)"
              R"("clips":["sit","sleep"],"why":"shared rig"}],"binds_to":["ground"],"material_operation":"none",)"
              R"("why":"generated"})";
    for (const char* clip : {"idle", "walk", "run", "wave", "sit", "sleep"}) {
      if (clip[0] != 'i') clips += ',';
      clips += R"({"asset":")" + id + R"(","clip":")" + id + "." + clip + R"("})";
    }
    ++count;
  }
  std::string text = R"({"schema_version":6,"zone":"green","_note":"generated","library":{"ground":"asset_0","clips":[)" +
                     clips + R"(]},"fog":{"colour_rgb":0,"why":"none"},"camera":{"rig":"orbit","why":"default"},)"
                     R"("assets":[)" + assets +
                     R"(],"map":{"_note":"m","layers":1,"portals":[],"spawn_point":{"x_mm":0,"z_mm":0},)"
                     R"("recovery_ticks":10,"placements":[{"asset":"asset_1","layer":0,"x_mm":0,"z_mm":0,)"
                     R"("yaw_millideg":0}]}})";
  if (text.size() > target) throw std::logic_error("generated document too large");
  text.resize(target, ' ');
  return text;
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zone_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    path_ = dir_ + "/green.json";
    std::ofstream(path_, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_AdmitZoneAssets(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::size_t target = size == sl_content::MAX_ZONE_DOCUMENT_BYTES ? size - 1 : size;
  const TempFile file(zone_document(target));
  const tessary_bench::AllocationCounter counter;
  for (auto _ : state) {
    auto admitted = sl_content::admit_zone_assets(file.path());
    if (!admitted) {
      state.SkipWithError(admitted.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(admitted->library.clips.size());
  }
  counter.report(state);
  state.counters["doc_mib"] = static_cast<double>(target) / (1 << 20);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(target));
}
BENCHMARK(BM_AdmitZoneAssets)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zone_assets_bench
