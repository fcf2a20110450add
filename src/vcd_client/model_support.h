#pragma once

// Shared machinery of the two entity-model variants (internal).

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "vcd_client/entity_links.h"
#include "vcd_client/extension_api.h"
#include "vcd_client/record_codec.h"

namespace quillmark::vcd_client::model {

// What every object of the XML variant shares.
struct XmlApi {
  std::shared_ptr<const TransportFacade> transport;
  std::shared_ptr<const ExtensionApiFactory> extensions;

  template <class R>
  core::Status Get(const std::string& url, R& record) const {
    return transport->Get(url, XmlInto(record));
  }
  std::shared_ptr<ExtensionServices> ExtensionServicesOver(vcd::ExtensionServices services) const {
    return extensions->XmlExtensionServices(transport, std::move(services));
  }
  std::shared_ptr<RightReferences> RightReferencesOver(vcd::RightReferences rights) const {
    return extensions->XmlRightReferences(transport, std::move(rights));
  }
  core::Result<vcd::Link> RelatedEntityLink(const std::string& url, const std::string& id,
                                            std::string_view type) const {
    return RelatedEntityLinkXml(*transport, url, id, type);
  }
};

// What every object of the JSON variant shares.
struct JsonApi {
  std::shared_ptr<const http::RestClient> rest;
  std::shared_ptr<const ExtensionApiFactory> extensions;

  template <class R>
  core::Status Get(const std::string& url, R& record) const {
    return JsonGet(*rest, url, record);
  }
  std::shared_ptr<ExtensionServices> ExtensionServicesOver(vcd_json::ExtensionServices services) const {
    return extensions->JsonExtensionServices(rest, std::move(services));
  }
  std::shared_ptr<RightReferences> RightReferencesOver(vcd_json::RightRefs rights) const {
    return extensions->JsonRightReferences(rest, std::move(rights));
  }
  core::Result<vcd_json::Link> RelatedEntityLink(const std::string& url, const std::string& id,
                                                 std::string_view type) const {
    return RelatedEntityLinkJson(*rest, url, id, type);
  }
};

inline core::Error NoExtensionApi() { return core::Error("extension services API is not available"); }

// GETs `url` into a new record; a failure is wrapped in `context` unless it is empty.
template <class R, class Api>
core::Result<R> Fetch(const Api& api, const std::string& url, std::string_view context) {
  R record;
  if (auto st = api.Get(url, record); !st) {
    if (context.empty()) return std::unexpected(std::move(st.error()));
    return core::Wrapf(context, std::move(st.error()));
  }
  return record;
}

// GETs `url` as the record R and builds the object O over it.
template <class O, class R, class Api>
core::Result<std::shared_ptr<const O>> FetchObject(const std::shared_ptr<const Api>& api, const std::string& url,
                                                   std::string_view context) {
  auto record = Fetch<R>(*api, url, context);
  if (!record) return std::unexpected(std::move(record.error()));
  if constexpr (std::is_constructible_v<O, std::shared_ptr<const Api>, R>) {
    return std::make_shared<const O>(api, std::move(*record));
  } else {
    return std::make_shared<const O>(std::move(*record));
  }
}

// Follows the first link of `rel` and `type` as the record R into the object O.
template <class O, class R, class Api, class L>
core::Result<std::shared_ptr<const O>> Follow(const std::shared_ptr<const Api>& api, const std::vector<L>& links,
                                              std::string_view rel, std::string_view type, std::string_view missing,
                                              std::string_view context) {
  const L* link = FindLink(links, rel, type);
  if (link == nullptr) return core::Fail(std::string(missing));
  return FetchObject<O, R>(api, link->Href, context);
}

// A reference that GETs its href as the record R and gives the object O.
template <class Interface, class Target, class O, class R, class Api>
class Ref final : public Interface {
 public:
  using Base = Interface;

  Ref(std::shared_ptr<const Api> api, std::string href, std::string_view context)
      : api_(std::move(api)), href_(std::move(href)), context_(context) {}

  core::Result<std::shared_ptr<const Target>> Get() const override { return FetchObject<O, R>(api_, href_, context_); }

 private:
  const std::shared_ptr<const Api> api_;
  const std::string href_;
  const std::string_view context_;  // a literal
};

// One reference object per entry of `entries` (anything with an Href).
template <class RefType, class Api, class Entries>
std::vector<std::shared_ptr<const typename RefType::Base>> RefsOf(const std::shared_ptr<const Api>& api,
                                                                  const Entries& entries, std::string_view context) {
  std::vector<std::shared_ptr<const typename RefType::Base>> refs;
  for (const auto& entry : entries) refs.push_back(std::make_shared<const RefType>(api, entry.Href, context));
  return refs;
}

}  // namespace quillmark::vcd_client::model
