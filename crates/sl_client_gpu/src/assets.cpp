// The asset library: staging and committing decoded assets of one admitted pack.
#include "sl_client_gpu/assets.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "sl_client_gpu/assets/actor_idle.hpp"
#include "sl_client_gpu/assets/gltf.hpp"
#include "sl_platform/thread.hpp"

namespace sl_client_gpu {

namespace {

// Clamps at 0 where unsigned wrap-around would turn a used-up budget into a huge one: 30 - 40
// gives 0.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  // The test subtracts, so it cannot overflow itself. A sum past the maximum stays at UINT64_MAX,
  // which leaves a budget used up instead of wrapping to a small figure.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

// Poses the first primitive's stored vertices, so out needs the same vertex count. load_into sets
// idle on its exact Idle path.
Result<void> DecodedAsset::sample_idle(std::chrono::nanoseconds elapsed, std::span<Vertex> out) const {
  if (!idle) return std::unexpected(Error(ErrorCode::UnsupportedAsset, "asset has no admitted Idle"));
  return idle->sample(elapsed, primitives.front().vertices, out);
}

AssetHandle LibraryStage::asset(std::string_view id) const {
  const auto found = cache.find(id);
  return found == cache.end() ? nullptr : found->second;
}

AssetLibrary::AssetLibrary(sl_content::AdmittedPack pack, Limits limits)
    : AssetLibrary(std::move(pack), limits, actor_preview::product_pin()) {}

AssetLibrary::AssetLibrary(sl_content::AdmittedPack pack, Limits limits, actor_preview::PreviewPin pin)
    : pack_(std::move(pack)),
      limits_(limits),
      pin_(std::move(pin)),
      decode_workers_(sl_platform::thread::default_workers(MAX_DECODE_WORKERS)) {}

// What worker threads decode ahead of a stage: each requested asset's verified mesh payload,
// and every texture that its mesh decodes (kept in the shared texture cache). The stage takes
// them in its own order and does everything else itself, so it admits, charges and refuses
// exactly as without them.
struct AssetLibrary::Prefetch {
  struct Job {
    const sl_content::PackAsset* asset = nullptr;  // nullptr: nothing to decode ahead
    std::optional<std::vector<std::uint8_t>> payload;
    bool done = false;      // payload handed over
    bool finished = false;  // textures decoded ahead
  };

  Prefetch(std::size_t count, std::uint64_t texture_cap, std::size_t max_lead)
      : jobs(count), textures(texture_cap), lead(max_lead) {}

  std::vector<Job> jobs;
  TextureDecodeCache textures;
  // Workers stay at most `lead` jobs ahead of the stage, so payloads waiting to be taken stay few
  // (a few megabytes of meshes).
  std::size_t lead;
  // Number of jobs the stage has passed; with lead it forms the window of jobs that may start.
  // With lead 16 and taken 3, jobs up to index 18 may run.
  std::size_t taken = 0;
  bool cancelled = false;
  std::mutex mutex;
  std::condition_variable changed;

  // The worker side: waits until job i may start; false when the stage has gone.
  bool may_start(std::size_t i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return cancelled || i < taken + lead; });
    return !cancelled;
  }
  // The payload (empty: the stage reads it itself) is handed over as soon as it is read, so the
  // stage decodes the mesh while the worker still decodes its textures.
  void publish(std::size_t i, std::optional<std::vector<std::uint8_t>> payload) {
    std::lock_guard lock(mutex);
    jobs[i].payload = std::move(payload);
    jobs[i].done = true;
    changed.notify_all();
  }
  void finish(std::size_t i) {
    std::lock_guard lock(mutex);
    jobs[i].finished = true;
    changed.notify_all();
  }
  // The stage side: waits until job i's worker has decoded its textures.
  void wait_finished(std::size_t i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return jobs[i].finished; });
  }
  // The stage side: waits for job i and takes its payload (empty: the stage reads it itself).
  std::optional<std::vector<std::uint8_t>> take_payload(std::size_t i) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return jobs[i].done; });
    // Moving the window on under the lock and waking the workers lets job i + lead start.
    taken = i + 1;
    changed.notify_all();
    return std::move(jobs[i].payload);
  }
  // Releases workers still waiting in may_start. They leave without publishing, so the stage must
  // take no payload afterwards.
  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    changed.notify_all();
  }
};

AssetKey AssetLibrary::key(std::string_view id) const {
  return AssetKey{pack_.manifest_sha256(), std::string(id)};
}

// Stages one id and commits it, so a failed load leaves state_ as it was. The handle is fetched
// before the commit moves the stage away.
Result<AssetHandle> AssetLibrary::load(std::string_view id) {
  if (AssetHandle cached = state_.asset(id)) return cached;
  const std::string ids[] = {std::string(id)};
  auto staged = stage(ids);
  if (!staged) return std::unexpected(std::move(staged.error()));
  AssetHandle handle = staged->asset(id);
  commit(std::move(*staged));
  return handle;
}

Result<LibraryStage> AssetLibrary::stage(std::span<const std::string> ids) const {
  if (ids.size() > limits_.instances) return std::unexpected(Error(ErrorCode::Capacity, "asset request count"));
  if (decode_workers_ > 1 && ids.size() > 1) return stage_ahead(ids);
  // Works on a copy: an error drops it with everything loaded so far, and state_ stays unchanged.
  LibraryStage staged = state_;
  for (const std::string& id : ids)
    if (auto st = load_into(staged, id); !st) return std::unexpected(std::move(st.error()));
  return staged;
}

Result<LibraryStage> AssetLibrary::stage_ahead(std::span<const std::string> ids) const {
  LibraryStage staged = state_;
  // Budget at the start of the stage: with a limit of 100 and 30 in use, 70. It caps the texture
  // cache and each decode ahead, while load_into works out its own, shrinking budget.
  const std::uint64_t remaining = saturating_sub(limits_.decoded_bytes, state_.bytes);
  Prefetch prefetch(ids.size(), remaining, 8 * decode_workers_);
  {
    std::vector<std::string_view> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Ids already cached or repeated keep a null asset, so workers do not decode them again.
      // Their jobs still exist, because the stage takes one per index.
      if (staged.cache.contains(ids[i]) || std::find(seen.begin(), seen.end(), ids[i]) != seen.end()) continue;
      seen.push_back(ids[i]);
      const auto& assets = pack_.manifest().assets;
      const auto asset = std::find_if(assets.begin(), assets.end(),
                                      [&](const sl_content::PackAsset& a) { return a.id == ids[i]; });
      if (asset != assets.end() && !asset->lods.empty()) prefetch.jobs[i].asset = &*asset;
    }
  }
  const auto decode_ahead = [&](std::size_t i) {
    if (!prefetch.may_start(i)) return;
    bool published = false;
    if (const sl_content::PackAsset* asset = prefetch.jobs[i].asset) {
      try {
        const auto& payloads = pack_.manifest().payloads;
        const auto entry = std::find_if(payloads.begin(), payloads.end(), [&](const sl_content::PackPayload& p) {
          return p.id == asset->lods.front().mesh;
        });
        // The worker reports no error: an oversized or unreadable payload is handed over as empty,
        // and the stage then meets the same condition itself.
        if (entry != payloads.end() && entry->bytes <= limits_.source_bytes) {
          if (auto bytes = pack_.read_payload(entry->id)) {
            prefetch.publish(i, std::vector<std::uint8_t>(*bytes));
            published = true;
            // The decoded mesh is thrown away: only its textures, left in the cache, are kept.
            Limits lowered = limits_;
            lowered.decoded_bytes = static_cast<std::size_t>(remaining);
            TexturePool pool;
            pool.set_decode_cache(&prefetch.textures, true);
            const bool exact = exact_trinity_bind_pose_ && asset->id == actor_preview::ASSET;
            (void)decode_glb(*bytes, *asset, pack_, lowered, limits_.decoded_bytes, pool, exact);
          }
        }
      } catch (...) {
        // Out of memory ahead of the stage: the stage decodes what is missing itself.
      }
    }
    // Every job that started has to publish something, or the stage would wait in take_payload for
    // ever.
    if (!published) prefetch.publish(i, std::nullopt);
    prefetch.finish(i);
  };
  // Declared after prefetch and decode_ahead, so it is destroyed before the state that its threads
  // use.
  sl_platform::thread::WorkerPool workers("tessary-asset-decode", decode_workers_, ids.size(), decode_ahead);
  // Without running workers nobody would publish, so the stage then gets no prefetch and reads
  // each payload itself.
  Prefetch* ahead = workers.started() ? &prefetch : nullptr;
  staged.textures.set_decode_cache(ahead ? &prefetch.textures : nullptr);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Renewed for each job, since the textures the stage may wait for belong to the asset it is
    // loading now.
    if (ahead) prefetch.textures.set_wait_ahead([&prefetch, i] { prefetch.wait_finished(i); });
    if (auto st = load_into(staged, ids[i], ahead, i); !st) {
      // Wakes workers held back by the window before the pool is stopped; with no more payloads
      // taken, nothing else would let them go.
      prefetch.cancel();
      workers.stop();
      staged.textures.set_decode_cache(nullptr);
      return std::unexpected(std::move(st.error()));
    }
  }
  // The cache lives in prefetch, which ends with this function, so the returned stage must not
  // keep a pointer to it.
  staged.textures.set_decode_cache(nullptr);
  return staged;
}

// Replaces the whole state rather than merging, so the stage has to be built from the current one;
// assets committed in between are not in it.
void AssetLibrary::commit(LibraryStage stage) noexcept { state_ = std::move(stage); }

// Adds one asset to the stage or returns an error. Limits are checked against stage, not state_,
// so assets earlier in the same request count. index is the place in the request and matters only
// with a prefetch.
Result<void> AssetLibrary::load_into(LibraryStage& stage, std::string_view id, Prefetch* prefetch,
                                     std::size_t index) const {
  std::optional<std::vector<std::uint8_t>> prefetched;
  // Taken before the cache test, because cached and repeated ids must move the window too. If a
  // run of lead ids were skipped, the next worker would wait for the stage and the stage for that
  // worker.
  if (prefetch != nullptr) prefetched = prefetch->take_payload(index);
  if (stage.cache.contains(id)) return {};
  if (stage.cache.size() >= limits_.assets)
    return std::unexpected(Error(ErrorCode::Capacity, "decoded asset cache full"));
  const auto& manifest = pack_.manifest();
  const auto asset = std::find_if(manifest.assets.begin(), manifest.assets.end(),
                                  [&](const sl_content::PackAsset& a) { return a.id == id; });
  if (asset == manifest.assets.end()) return std::unexpected(Error(ErrorCode::MissingAsset, id));
  const auto payload =
      asset->lods.empty()
          ? manifest.payloads.end()
          : std::find_if(manifest.payloads.begin(), manifest.payloads.end(),
                         [&](const sl_content::PackPayload& p) { return p.id == asset->lods.front().mesh; });
  if (payload == manifest.payloads.end()) return std::unexpected(Error(ErrorCode::MissingAsset, "LOD0 payload"));
  if (payload->bytes > limits_.source_bytes)
    return std::unexpected(Error(ErrorCode::Capacity, "GLB source byte bound"));
  auto bytes = prefetched ? sl_content::AdmissionResult<std::vector<std::uint8_t>>(std::move(*prefetched))
                         : pack_.read_payload(payload->id);
  if (!bytes) return std::unexpected(from_admission(bytes.error()));

  const bool exact = exact_trinity_bind_pose_ && id == actor_preview::ASSET;
  // The pin is checked on the very bytes that get decoded, before any parsing, whether a worker or
  // this function read them.
  if (exact && !actor_preview::matches(*asset, *bytes, pin_))
    return std::unexpected(Error(ErrorCode::UnsupportedAsset, "exact Trinity bind-pose bytes/material required"));

  Limits lowered = limits_;
  // What the stage has left: a limit of 100 less 30 staged leaves 70 for this asset.
  lowered.decoded_bytes = static_cast<std::size_t>(saturating_sub(limits_.decoded_bytes, stage.bytes));
  // Pool size before decoding; the later difference is what this asset added. A pool going from 40
  // to 55 charges 15.
  const std::uint64_t pool_mark = stage.textures.bytes();
  auto decoded = decode_glb(*bytes, *asset, pack_, lowered, limits_.decoded_bytes, stage.textures, exact);
  if (!decoded) return std::unexpected(std::move(decoded.error()));

  if (exact && exact_trinity_idle_) {
    auto glb = gltf::parse_glb(*bytes);
    if (!glb) return std::unexpected(std::move(glb.error()));
    if (!glb->bin) return std::unexpected(Error(ErrorCode::InvalidAsset, "Idle BIN absent"));
    // Mesh and new textures come off first: with 70 left, 20 of geometry and 15 of textures, Idle
    // may use 35.
    const std::uint64_t occupied = geometry_bytes(*decoded) + saturating_sub(stage.textures.bytes(), pool_mark);
    auto idle = Idle::decode(glb->document, *glb->bin, saturating_sub(lowered.decoded_bytes, occupied));
    if (!idle) return std::unexpected(std::move(idle.error()));
    decoded->idle = std::make_shared<const Idle>(std::move(*idle));
    decoded->bytes = saturating_add(decoded->bytes, Idle::CPU_BYTES);
  }

  stage.bytes = saturating_add(stage.bytes, cpu_bytes(*decoded) + saturating_sub(stage.textures.bytes(), pool_mark));
  stage.cache.emplace(std::string(id), std::make_shared<const DecodedAsset>(std::move(*decoded)));
  return {};
}

Result<AssetLibrary> AssetLibrary::with_trinity_bind_pose(AssetLibrary library) {
  // load returns a cached asset without looking at its bytes, so a copy loaded earlier would never
  // meet the exact check.
  if (library.state_.cache.contains(actor_preview::ASSET))
    return std::unexpected(Error(ErrorCode::UnsupportedAsset, "preview actor must not be preloaded as scenery"));
  library.exact_trinity_bind_pose_ = true;
  if (auto loaded = library.load(actor_preview::ASSET); !loaded) return std::unexpected(std::move(loaded.error()));
  return library;
}

// Same path as the bind pose, plus the flag that makes load_into decode the clip. Both flags are
// needed, as Idle is decoded only for an exact asset, and both must be set before load.
Result<AssetLibrary> AssetLibrary::with_trinity_idle(AssetLibrary library) {
  if (library.state_.cache.contains(actor_preview::ASSET))
    return std::unexpected(Error(ErrorCode::UnsupportedAsset, "Idle actor must not be preloaded as scenery"));
  library.exact_trinity_bind_pose_ = true;
  library.exact_trinity_idle_ = true;
  if (auto loaded = library.load(actor_preview::ASSET); !loaded) return std::unexpected(std::move(loaded.error()));
  return library;
}

}  // namespace sl_client_gpu
