// The diagnostics' view of this build: provenance and the smoke fixture's identity.
#include "sl_client_gpu/diagnostics.hpp"
#include "sl_client_gpu/provenance.hpp"
#include "sl_client_gpu/smoke.hpp"
#include "sl_platform/crypto.hpp"

namespace sl_client_gpu::diagnostics {

namespace {
// The smoke fixture unit, as the provenance receipt embeds it.
constexpr std::string_view SMOKE_UNIT = "src/smoke.cpp";
}  // namespace

Provenance build_provenance() {
  Provenance p;
  p.source_commit = provenance::source_commit();
  p.executable_sha256 = [] { return provenance::executable_sha256(); };
  p.source_receipt = [] { return provenance::source_receipt(); };
  return p;
}

FixtureIdentity smoke_fixture() {
  FixtureIdentity fixture{smoke::CATALOG, {}};
  for (const provenance::SourceFile& file : provenance::source_files())
    if (file.path == SMOKE_UNIT)
      fixture.fixture_source_sha256 = sl_platform::crypto::sha256_hex(sl_platform::crypto::sha256(file.bytes));
  return fixture;
}

Result<NativeDiagnostics> NativeDiagnostics::start(const std::string& path, const sl_content::AdmittedPack& pack,
                                                   std::string_view asset, bool consent) {
  NativeInputs in;
  in.path = path;
  in.manifest_sha256 = pack.manifest_sha256();
  in.profile = pack.manifest().profile;
  in.asset = std::string(asset);
  in.consent = consent;
  // Without consent nothing of the build is read.
  if (consent) {
    in.provenance = build_provenance();
    in.fixture = smoke_fixture();
  }
  return start(std::move(in));
}

}  // namespace sl_client_gpu::diagnostics
