// Pack admission against plain SHA-256 of the same bytes.
//
// Packs of 127 assets (381 payloads plus a provenance file) are generated in a temporary
// directory; only the mesh size differs between them, so heap use that stays the same from the
// small pack to the 1 GiB one is independent of the pack's size. Admission should reach at least
// 0.8 of the plain hashing throughput (compare bytes_per_second of the benchmarks of one size).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "census_counters.hpp"
#include "sl_content/pack_manifest.hpp"
#include "sl_platform/crypto.hpp"
#include "sl_platform/json.hpp"

namespace admit_pack_bench {
namespace {

namespace json = sl_platform::json;
namespace crypto = sl_platform::crypto;

// Two loops in PackFiles use this count, one writing payloads and one writing the assets that name
// them, so both must cover the same numbers.
constexpr int ASSETS = 127;

// `files` and `payload_bytes` cover the payloads but not pack.json, and both file benchmarks take
// their byte total from here, so their rates compare directly. `pin` is the hex SHA-256 of
// pack.json.
struct GeneratedPack {
  std::string root;
  std::string pin;
  std::vector<std::string> files;  // every payload path, relative
  std::uint64_t payload_bytes = 0;
};

std::string hex_of(const crypto::Sha256Digest& d) { return crypto::sha256_hex(d); }

// Owns one generated pack on disk: the constructor writes the payloads and the manifest into a new
// temporary directory, and the destructor removes it.
class PackFiles {
 public:
  static const GeneratedPack& get(std::uint64_t mesh_bytes) {
    // One pack per mesh size, made on first request and reused by later benchmarks with the same
    // argument, so both read the very same files. The map is destroyed at normal process exit,
    // which removes the directories.
    static std::map<std::uint64_t, std::unique_ptr<PackFiles>> packs;
    // Indexing inserts an empty pointer for a new size, and that emptiness is the sign that the
    // pack still has to be generated.
    auto& slot = packs[mesh_bytes];
    if (!slot) slot = std::make_unique<PackFiles>(mesh_bytes);
    return slot->pack_;
  }

  explicit PackFiles(std::uint64_t mesh_bytes) {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the directory would be created at
    // the file system root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/sl_bench_pack_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    pack_.root = pattern;
    // Both directories must exist before the first payload, because opening an output stream does
    // not create missing directories.
    std::filesystem::create_directories(pack_.root + "/meshes");
    std::filesystem::create_directories(pack_.root + "/gameplay");

    json::Writer w;
    w.begin_object();
    w.member("schema", "tessary.asset_pack/1").member("pack_id", "bench.pack").member("content_id", "bench.content");
    w.member("content_revision", std::string(64, 'c')).member("profile", "compact");
    w.key("producer").begin_object().member("repository", "bench.cook").member("revision", std::string(40, 'a'));
    w.key("manifests").begin_array().value("prov.main").end_array().end_object();
    w.key("coordinates").begin_object().member("units", "metres").member("up", "+y").member("forward", "+z");
    w.member("handedness", "right").end_object();
    // This array stays open while payload() runs: each call writes a file and appends its entry to
    // the same writer, so nothing else may be written to `w` until end_array.
    w.key("payloads").begin_array();
    // The id has to match the one listed under the producer's manifests above.
    payload(w, "prov.main", "provenance.json", "provenance", "json", std::string("{\"bench\":true}"));
    std::vector<std::uint8_t> mesh(mesh_bytes);
    // A fixed start value gives the same bytes, and so the same digests, on every run. It must not
    // be zero, since shifts and xors would then yield zeros for ever. The state carries on from
    // mesh to mesh, so their contents differ.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < ASSETS; ++i) {
      for (auto& b : mesh) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<std::uint8_t>(state);
      }
      const std::string n = std::to_string(i);
      // One buffer is refilled for each mesh, so generation holds only a mesh or so in memory and
      // never the whole pack.
      payload(w, "mesh." + n, "meshes/" + n + ".glb", "mesh", "glb2",
              std::string(reinterpret_cast<const char*>(mesh.data()), mesh.size()));
      payload(w, "col." + n, "gameplay/" + n + ".collision.json", "collision", "json", "{\"c\":" + n + "}");
      payload(w, "int." + n, "gameplay/" + n + ".interaction.json", "interaction", "json", "{\"i\":" + n + "}");
    }
    w.end_array();
    w.key("assets").begin_array();
    for (int i = 0; i < ASSETS; ++i) {
      // The ids built from this number must repeat those of the payload loop: asset 5 refers to
      // "mesh.5", "col.5" and "int.5". Its level of detail also names "mat", the material declared
      // in the same asset.
      const std::string n = std::to_string(i);
      w.begin_object().member("id", "asset." + n).key("depends_on").begin_array().end_array();
      w.key("lods").begin_array().begin_object().member("level", 0).member("min_distance_mm", 0);
      w.member("mesh", "mesh." + n).key("materials").begin_array().value("mat").end_array().end_object().end_array();
      w.key("materials").begin_array().begin_object().member("id", "mat").member("model", "unlit");
      w.member("alpha_mode", "opaque").member("alpha_cutoff_permille", 500).member("metallic_permille", 0);
      w.member("roughness_permille", 1000).member("double_sided", false).key("base_color_texture").null();
      w.end_object().end_array();
      w.key("collision").begin_object().member("id", "gameplay.c" + n).member("payload", "col." + n).end_object();
      w.key("interaction").begin_object().member("id", "gameplay.i" + n).member("payload", "int." + n).end_object();
      w.end_object();
    }
    w.end_array().end_object();
    const std::string manifest = w.take();
    // Comes last because the manifest holds the digests of the payloads. The pin is taken from the
    // very string that is written, so it agrees with the bytes on disk.
    write_file("pack.json", manifest);
    pack_.pin = hex_of(crypto::sha256(manifest));
  }

  ~PackFiles() {
    // Errors are dropped here because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(pack_.root, ignored);
  }

 private:
  void write_file(const std::string& rel, const std::string& content) {
    // Binary mode writes the bytes unchanged, which the sizes and digests in the manifest depend
    // on. The stream closes on return, so the file is flushed before it is read.
    std::ofstream out(pack_.root + "/" + rel, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Writes, counts and hashes the same `content`, which keeps the manifest entry, the file and the
  // byte total in step.
  void payload(json::Writer& w, const std::string& id, const std::string& path, const char* kind, const char* format,
               const std::string& content) {
    write_file(path, content);
    pack_.files.push_back(path);
    pack_.payload_bytes += content.size();
    w.begin_object().member("id", id).member("path", path).member("bytes", static_cast<std::uint64_t>(content.size()));
    w.member("sha256", hex_of(crypto::sha256(content))).member("kind", kind).member("format", format).end_object();
  }

  GeneratedPack pack_;
};

// 8 MiB meshes: about 1016 MiB of payloads. 512 KiB meshes: about 64 MiB.
constexpr std::int64_t LARGE_MESH = 8 << 20;
constexpr std::int64_t SMALL_MESH = 512 << 10;

void BM_AdmitPack(benchmark::State& state) {
  const GeneratedPack& pack = PackFiles::get(static_cast<std::uint64_t>(state.range(0)));
  // Created after the pack exists, so the allocations made while generating it fall outside the
  // count.
  tessary_bench::AllocationCounter counter;
  for (auto _ : state) {
    auto admitted = sl_content::admit_pack(pack.root, "pack.json", pack.pin, sl_content::AssetProfile::Compact);
    if (!admitted) {
      state.SkipWithError(admitted.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(admitted);
  }
  counter.report(state);
  // The total for the run is the payload size times the iterations; 127 meshes of 512 KiB alone
  // make 63.5 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(pack.payload_bytes) * state.iterations());
}

// The same files read with plain read(2) into one 64 KiB buffer and hashed.
void BM_PlainSha256OfPayloadFiles(benchmark::State& state) {
  const GeneratedPack& pack = PackFiles::get(static_cast<std::uint64_t>(state.range(0)));
  std::vector<std::uint8_t> buffer(65536);
  for (auto _ : state) {
    for (const std::string& rel : pack.files) {
      const int fd = ::open((pack.root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
      // A new hasher for each file gives one digest per payload, the same number of digests the
      // manifest lists.
      crypto::Sha256 hasher;
      for (;;) {
        // A read may return less than the buffer holds, so only `n` bytes are hashed, and 0 marks
        // the end of the file. A 512 KiB mesh fills the 64 KiB buffer eight times.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      }
      ::close(fd);
      benchmark::DoNotOptimize(hasher.finish());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(pack.payload_bytes) * state.iterations());
}

// SHA-256 alone over bytes already in memory, for reference.
void BM_PlainSha256InMemory(benchmark::State& state) {
  // One repeated byte is enough here, since the work SHA-256 does depends on the length and not on
  // the content.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sha256(bytes));
  state.SetBytesProcessed(state.range(0) * state.iterations());
}

// This and the next benchmark take the same arguments so that their rates can be compared size by
// size. Wall time is used because both also wait for file reads.
BENCHMARK(BM_AdmitPack)->Arg(SMALL_MESH)->Arg(LARGE_MESH)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSha256OfPayloadFiles)->Arg(SMALL_MESH)->Arg(LARGE_MESH)->Unit(benchmark::kMillisecond)->UseRealTime();
// 64 MiB is close to the size of the small pack. No files are read, so CPU time is the fitting
// measure.
BENCHMARK(BM_PlainSha256InMemory)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace admit_pack_bench
