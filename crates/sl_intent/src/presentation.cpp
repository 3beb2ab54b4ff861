/*
 * Builds the debug text of presentation ids and catalog identities; the stream operators print
 * that same text, so logs and strings agree.
 */
#include "sl_intent/presentation.hpp"

#include <ostream>

namespace sl_intent {

std::string debug_form(PresentationDefId id) {
  return "PresentationDefId(" + std::to_string(id.raw()) + ")";
}

std::ostream& operator<<(std::ostream& out, PresentationDefId id) { return out << debug_form(id); }

std::string debug_form(const CatalogIdentity& identity) {
  // Both numbers are written in decimal, so version 2 with hash 10 gives "CatalogIdentity {
  // version: 2, semantic_hash: 10 }".
  return "CatalogIdentity { version: " + std::to_string(identity.version) +
         ", semantic_hash: " + std::to_string(identity.semantic_hash) + " }";
}

std::ostream& operator<<(std::ostream& out, const CatalogIdentity& identity) {
  return out << debug_form(identity);
}

}  // namespace sl_intent
