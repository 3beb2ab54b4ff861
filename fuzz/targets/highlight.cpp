// Highlight files: the fuzzed bytes are the recording container of a file whose magic, context,
// length and digest are right, so every input reaches the container reader, the canonical check
// and the replay. A file either opens at cursor 0 of a recording that re-encodes to the same
// bytes, or is refused with a typed error.
#include <array>
#include <vector>

#include "sl_client_gpu/joined/public/highlight.hpp"
#include "sl_platform/crypto.hpp"
#include "support.hpp"

namespace {

const sl_client_gpu::joined::HighlightReader& reader() {
  static const sl_client_gpu::joined::HighlightReader r = [] {
    sl_client_gpu::joined::highlight::PublicIdentity identity{
        sl_transport::WorldIdentity::create(std::array<std::uint8_t, 16>{1}, std::array<std::uint8_t, 32>{1}).value(),
        {},
        {},
        std::string(64, 'a'),
        std::string(64, 'b'),
        sl_intent::CatalogIdentity{7, 0xff}};
    auto doc = sl_intent::BindingDoc::parse(sl_intent::shipped_keyboard_json()).value();
    return sl_client_gpu::joined::HighlightReader(
        sl_client_gpu::joined::highlight::context_bytes(identity).value(),
        sl_client_core::CatalogBinding{{7, 0xff}, {*sl_intent::PresentationDefId::from_raw(1)}},
        sl_intent::BindingSet::from_defaults(doc));
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hl = sl_client_gpu::joined::highlight;
  std::vector<std::uint8_t> image(hl::MAGIC.begin(), hl::MAGIC.end());
  image.insert(image.end(), reader().context().begin(), reader().context().end());
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> (8 * i)));
  image.insert(image.end(), data, data + size);
  const auto digest = sl_platform::crypto::sha256(image);
  image.insert(image.end(), digest.begin(), digest.end());
  auto view = reader().verify_highlight_bytes(image);
  if (!view) {
    (void)view.error().display();
    return 0;
  }
  FUZZ_CHECK(view->cursor() == 0);
  FUZZ_CHECK(view->core().known().size() <= hl::REPLAY_KNOWN_ROW_BOUND);
  const auto again = sl_client_core::write_highlight_recording(*view->recording());
  FUZZ_CHECK(again == std::vector<std::uint8_t>(data, data + size));
  return 0;
}
