#pragma once
// joined/public: the presentation side of the public town session ("Green").
//
// Three stages keep all slow work before a credential is offered: `prepare` admits and decodes
// the public visuals (no session, no device), `preload` uploads them, and `bind` binds them to
// the authenticated host (no file or GPU work). The bound `PublicJoinedFrame` never owns the
// session or its core: the DiagnosticHost stays their sole owner, and every call that takes the
// host first checks that it is still the world, frame and catalog the visuals were bound to.
//
//   auto prepared = PreparedPublicJoined::prepare(frame, std::move(visual), scene, catalog);
//   prepared->preload(renderer);
//   auto ready = PreparedPublicJoined::bind(std::move(*prepared), host);
//   auto [library, presentation, ids] = std::move(*ready).into_parts();
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sl_client_gpu/assets.hpp"
#include "sl_client_gpu/diagnostics/public.hpp"
#include "sl_client_gpu/frame.hpp"
#include "sl_client_gpu/gpu.hpp"
#include "sl_client_gpu/joined/host.hpp"
#include "sl_client_gpu/joined/public/highlight.hpp"
#include "sl_content/presentation.hpp"
#include "sl_content/world_import/public_green.hpp"

namespace sl_client_gpu::joined {

inline constexpr std::string_view LABEL = "THISTLECOMBE GREEN: temple, market bays, oak and notice board";

// The 188 highlight context bytes of a bound public presentation.
sl_client_gpu::Result<highlight::Context> public_context_bytes(const sl_transport::WorldIdentity& world,
                                                               const sl_content::PublicGreenFrame& frame,
                                                               const sl_content::AdmittedPack& pack,
                                                               const sl_client_core::CatalogBinding& catalog);

class PublicJoinedFrame {
 public:
  sl_client_gpu::Result<std::optional<Frame>> prepare_frame(const DiagnosticHost& host, std::uint32_t width,
                                                            std::uint32_t height) const;
  sl_client_gpu::Result<void> record_presented_camera(DiagnosticHost& host) const;
  sl_client_gpu::Result<HighlightReader> highlight_reader(const DiagnosticHost& host) const;
  sl_client_gpu::Result<std::pair<HighlightReader, sl_client_core::Recording>> capture_highlight(
      const DiagnosticHost& host) const;
  sl_client_gpu::Result<std::optional<Frame>> prepare_highlight(const DiagnosticHost& host, const LocalHighlight& view,
                                                                std::uint32_t width, std::uint32_t height) const;

 private:
  // The host's world, the frame's gameplay identity and the host core's catalog, as bound.
  sl_client_gpu::Result<void> validate_host(const DiagnosticHost& host) const;
  friend class PreparedPublicJoined;
  friend class ReadyPublicJoined;
  PublicJoinedFrame(std::shared_ptr<const sl_content::PublicGreenFrame> context, sl_transport::WorldIdentity world,
                    sl_client_core::CatalogBinding catalog, HighlightReader highlight, Bindings bindings,
                    std::vector<StaticPlacement> scenery)
      : context_(std::move(context)),
        world_(world),
        catalog_(std::move(catalog)),
        highlight_(std::move(highlight)),
        bindings_(std::move(bindings)),
        scenery_(std::move(scenery)) {}
  sl_client_gpu::Result<std::optional<Frame>> prepare_over(const sl_client_core::SceneView& scene, std::uint32_t width,
                                                           std::uint32_t height) const;

  std::shared_ptr<const sl_content::PublicGreenFrame> context_;
  sl_transport::WorldIdentity world_;
  sl_client_core::CatalogBinding catalog_;
  HighlightReader highlight_;
  Bindings bindings_;
  std::vector<StaticPlacement> scenery_;
};

class ReadyPublicJoined {
 public:
  sl_client_gpu::Result<void> validate_host(const DiagnosticHost& host) const { return presentation_.validate_host(host); }
  // The sorted JSON context of the public diagnostics; nothing for a foreign host.
  sl_client_gpu::Result<diagnostics::public_::Context> diagnostic_context(const DiagnosticHost& host) const;
  std::tuple<AssetLibrary, PublicJoinedFrame, std::vector<std::string>> into_parts() &&;

 private:
  friend class PreparedPublicJoined;
  ReadyPublicJoined(AssetLibrary library, PublicJoinedFrame presentation, std::vector<std::string> asset_ids)
      : library_(std::move(library)), presentation_(std::move(presentation)), asset_ids_(std::move(asset_ids)) {}
  AssetLibrary library_;
  PublicJoinedFrame presentation_;
  std::vector<std::string> asset_ids_;
};

class PreparedPublicJoined {
 public:
  static sl_client_gpu::Result<PreparedPublicJoined> prepare(std::shared_ptr<const sl_content::PublicGreenFrame> context,
                                                             sl_content::AdmittedPack visual,
                                                             const sl_content::AdmittedScene& visual_scene,
                                                             const sl_content::PresentationCatalog& catalog);
  const sl_content::AdmittedPack& pack() const noexcept { return library_.pack(); }
  sl_client_gpu::Result<void> preload(Renderer& renderer);
  static sl_client_gpu::Result<ReadyPublicJoined> bind(PreparedPublicJoined prepared, const DiagnosticHost& host);
  const std::vector<std::string>& asset_ids() const noexcept { return asset_ids_; }
  const Bindings& bindings() const noexcept { return bindings_; }
  std::span<const StaticPlacement> scenery() const noexcept { return scenery_; }

 private:
  PreparedPublicJoined(AssetLibrary library, std::shared_ptr<const sl_content::PublicGreenFrame> context,
                       sl_client_core::CatalogBinding catalog, Bindings bindings, std::vector<StaticPlacement> scenery,
                       std::vector<std::string> asset_ids)
      : library_(std::move(library)),
        context_(std::move(context)),
        catalog_(std::move(catalog)),
        bindings_(std::move(bindings)),
        scenery_(std::move(scenery)),
        asset_ids_(std::move(asset_ids)) {}
  AssetLibrary library_;
  std::shared_ptr<const sl_content::PublicGreenFrame> context_;
  sl_client_core::CatalogBinding catalog_;
  Bindings bindings_;
  std::vector<StaticPlacement> scenery_;
  std::vector<std::string> asset_ids_;
};

}  // namespace sl_client_gpu::joined
