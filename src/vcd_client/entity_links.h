#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/rest_client.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/transport.h"

namespace quillmark::vcd_client {

// The first link with exactly this relation and media type (both case-sensitive;
// an empty type matches a link without one), or null.
template <class L>
const L* FindLink(const std::vector<L>& links, std::string_view rel, std::string_view type) {
  for (const L& link : links) {
    if (link.Rel == rel && link.Type == type) return &link;
  }
  return nullptr;
}

// The first "alternate" link of exactly that type. None:
// "alternate link with type <type> not found".
core::Result<vcd::Link> XmlAlternateLink(const std::vector<vcd::Link>& links, std::string_view type);
core::Result<vcd_json::Link> JsonAlternateLink(const std::vector<vcd_json::Link>& links, std::string_view type);

// GETs the entity <resolver_url><id> (nothing added between them) and gives its
// alternate link of `type`. Failures: "failed to get entity with ID <id>: failed
// to get entity with ID <id>: failed to get entity: <cause>", and "failed to get
// link for entity with ID <id>: <cause>".
core::Result<vcd::Link> RelatedEntityLinkXml(const TransportFacade& transport, const std::string& resolver_url,
                                             const std::string& id, std::string_view type);
core::Result<vcd_json::Link> RelatedEntityLinkJson(const http::RestClient& rest, const std::string& resolver_url,
                                                   const std::string& id, std::string_view type);

}  // namespace quillmark::vcd_client
