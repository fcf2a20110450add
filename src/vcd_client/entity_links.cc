/*
 * Resolves an entity ID to one of the entity's "alternate" links, for the XML and the JSON records
 * alike. The RelatedEntityLink functions fetch the entity document, and LinkOfEntity then searches
 * its links through AlternateLink. The templates hold the shared search and error texts, while the
 * public functions fix the record type and the way the document is fetched.
 */
#include "vcd_client/entity_links.h"

#include <utility>

#include "vcd_client/record_codec.h"

namespace quillmark::vcd_client {
namespace {

template <class L>
core::Result<L> AlternateLink(const std::vector<L>& links, std::string_view type) {
  // Returns a copy, because FindLink points into the vector, which for the callers below belongs
  // to a local entity.
  if (const L* link = FindLink(links, "alternate", type)) return *link;
  return core::Fail("alternate link with type " + std::string(type) + " not found");
}

// Wraps from the inside out, so the cause ends up last in the text, after the context with the ID
// given twice.
core::Error EntityFetchError(const std::string& id, core::Error cause) {
  const std::string context = "failed to get entity with ID " + id;
  return core::Error::Wrap(context, core::Error::Wrap(context, core::Error::Wrap("failed to get entity", std::move(cause))));
}

template <class L>
core::Result<L> LinkOfEntity(const std::vector<L>& links, const std::string& id, std::string_view type) {
  auto link = AlternateLink(links, type);
  if (!link) return core::Wrapf("failed to get link for entity with ID " + id, std::move(link.error()));
  return link;
}

}  // namespace

core::Result<vcd::Link> XmlAlternateLink(const std::vector<vcd::Link>& links, std::string_view type) {
  return AlternateLink(links, type);
}

core::Result<vcd_json::Link> JsonAlternateLink(const std::vector<vcd_json::Link>& links, std::string_view type) {
  return AlternateLink(links, type);
}

core::Result<vcd::Link> RelatedEntityLinkXml(const TransportFacade& transport, const std::string& resolver_url,
                                             const std::string& id, std::string_view type) {
  vcd::Entity entity;
  // The ID is appended as it stands, so the resolver URL must bring its own separator:
  // ".../entity/" and "x" give ".../entity/x".
  if (auto st = transport.Get(resolver_url + id, XmlInto(entity)); !st) {
    return core::Fail(EntityFetchError(id, std::move(st.error())));
  }
  return LinkOfEntity(entity.Link, id, type);
}

core::Result<vcd_json::Link> RelatedEntityLinkJson(const http::RestClient& rest, const std::string& resolver_url,
                                                   const std::string& id, std::string_view type) {
  vcd_json::Entity entity;
  if (auto st = JsonGet(rest, resolver_url + id, entity); !st) {
    return core::Fail(EntityFetchError(id, std::move(st.error())));
  }
  return LinkOfEntity(entity.Link, id, type);
}

}  // namespace quillmark::vcd_client
