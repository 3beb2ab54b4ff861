// The key bindings document: a document or a typed refusal.
#include "sl_intent/bindings.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = sl_intent::BindingDoc::parse(fuzz::text(data, size));
  if (doc) FUZZ_CHECK(doc->schema_version == sl_intent::BindingDoc::SCHEMA_VERSION);
  return 0;
}
