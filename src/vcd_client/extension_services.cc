/*
 * Drives the extension-services and rights API by following links: a step looks up a link in a
 * document already held, sends a request to its href, and wraps the reply in a new object or
 * stores it. The algorithms are templates over a wire type, XmlWire or JsonWire, which supplies
 * records, media types, request bodies and the verbs. Factory picks the wire and starts the chain
 * with a services document or an organisation's rights. From there ServicesImpl yields ServiceImpl
 * objects, which in turn yield RightRefsImpl. Objects hold the document as last received, so what
 * they can do depends on the links in it.
 */
#include "vcd_client/extension_services.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "http/rest_client.h"
#include "vcd_client/entity_links.h"
#include "vcd_client/extension_api_factory.h"
#include "vcd_client/record_codec.h"
#include "vcd_client/records/codec.h"
#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/url_parts.h"

namespace quillmark::vcd_client {
namespace {

// The link a step follows (relation and media type) and the content type it sends.
struct Step {
  // Compared exactly, together with link_type, so a link that has the right relation but another
  // media type is passed over.
  std::string_view rel;
  std::string_view link_type;
  // Empty for the steps that read, since they send no body.
  std::string_view content_type;
};

// What differs between the two variants: records, media types, and how a verb
// travels (XML transport or REST layer). The algorithms below are shared.
struct XmlWire {
  using Records = vcd::ExtensionQueryResultRecords;
  using Service = vcd::ExtensionService;
  using RightRefs = vcd::ExtensionRightRefs;
  using Right = vcd::ExtensionRight;
  using OrgRights = vcd::RightReferences;

  static constexpr Step kQuery{"down:services", "application/vnd.vmware.vcloud.query.records+xml", ""};
  static constexpr Step kCreate{"add", "application/vnd.vmware.admin.service+xml",
                                "application/vnd.vmware.admin.service+xml"};
  static constexpr Step kEdit{"edit", "application/vnd.vmware.admin.service+xml",
                              "application/vnd.vmware.admin.service+xml"};
  static constexpr Step kRights{"rights", "application/vnd.vmware.admin.rights+xml", ""};
  static constexpr Step kAddRight{"add", "application/vnd.vmware.admin.right+xml",
                                  "application/vnd.vmware.admin.right+xml"};
  static constexpr Step kAddOrgRight{"add", "application/vnd.vmware.admin.org.rights+xml",
                                     "application/vnd.vmware.admin.org.rights+xml"};
  static constexpr std::string_view kServiceFetchFailed = "failed get ExtensionService";

  // Wires are copied into the objects they create, and the copies share this one transport.
  std::shared_ptr<const TransportFacade> transport;

  template <class R>
  core::Status Get(const std::string& url, R& reply) const {
    return transport->Get(url, XmlInto(reply));
  }
  template <class B, class R>
  core::Status Send(std::string_view method, const std::string& url, std::string_view content_type, const B& body,
                    R& reply) const {
    // Only "PUT" is told apart; another method text would be sent as a POST.
    if (method == "PUT") return transport->Put(url, std::string(content_type), XmlBodyOf(body), XmlInto(reply));
    return transport->Post(url, std::string(content_type), XmlBodyOf(body), XmlInto(reply));
  }
  // The empty handler means that no reply record is filled.
  core::Status Delete(const std::string& url) const { return transport->Delete(url, {}); }

  // The accessors hide where each variant keeps its lists. They return references into the record,
  // so the record must outlive the use of the result.
  static const auto& Links(const auto& record) { return record.Link; }
  static const auto& QueryRecords(const Records& r) { return r.AdminServiceRecord; }
  static const auto& RightEntries(const RightRefs& r) { return r.RightRefs; }
  static const auto& OrgRightEntries(const OrgRights& r) { return r.RightReference; }

  // Registers the service as enabled from the start, with the queue name as its routing key and
  // the URL pattern as its single filter.
  static vcd::ExtensionServiceToRegister NewServiceBody(const NewExtensionService& in) {
    vcd::ExtensionServiceToRegister body;
    body.Name = in.Name;
    body.Namespace = in.Namespace;
    body.Enabled = true;
    body.RoutingKey = in.Queue;
    body.Exchange = in.Exchange;
    body.ApiFilters.push_back({in.UrlPattern});
    return body;
  }
  // Fills a separate edit record field by field, so a new field that must survive a disable has to
  // be copied here as well. The ID must be carried over, because Update compares it with the held
  // record.
  static vcd::ExtensionServiceToEdit DisabledBody(const Service& held) {
    vcd::ExtensionServiceToEdit body;
    body.ID = held.ID;
    body.Name = held.Name;
    body.Namespace = held.Namespace;
    body.Enabled = false;
    body.RoutingKey = held.RoutingKey;
    body.Exchange = held.Exchange;
    // Carries the filters over in their order, with the pattern as the content of each.
    for (const auto& filter : held.ApiFilters) body.ApiFilters.push_back({filter.UrlPattern});
    return body;
  }
  static vcd::ExtensionRightToRegister NewRightBody(const ExtensionRightToRegister& in) {
    vcd::ExtensionRightToRegister body;
    body.Name = in.Name;
    body.Description = in.Description;
    body.Category = in.Category;
    body.BundleKey = in.BundleKey;
    body.ServiceNamespace = in.ServiceNamespace;
    return body;
  }
  static vcd::RightReferencesToAdd AddOrgRightBody(std::string_view href) {
    vcd::RightReferencesToAdd body;
    // The right is named by its href alone; the two fields before it stay empty.
    body.RightReference.push_back({"", "", std::string(href)});
    return body;
  }
};

// Offers the same static names as XmlWire, since the templates below are compiled against both. A
// step, alias or accessor added to one is needed in the other as soon as a template uses it.
struct JsonWire {
  using Records = vcd_json::ExtensionQueryResultRecords;
  using Service = vcd_json::ExtensionService;
  using RightRefs = vcd_json::ExtensionRightRefs;
  using Right = vcd_json::ExtensionRight;
  using OrgRights = vcd_json::RightRefs;

  static constexpr Step kQuery{"down:services", "application/vnd.vmware.vcloud.query.records+json", ""};
  static constexpr Step kCreate{"add", "application/vnd.vmware.admin.service+json",
                                "application/vnd.vmware.admin.service+json"};
  // Cloud Director names the edit and the organisation-rights links with their
  // XML types in the JSON documents too.
  static constexpr Step kEdit{"edit", "application/vnd.vmware.admin.service+xml",
                              "application/vnd.vmware.admin.service+json"};
  static constexpr Step kRights{"rights", "application/vnd.vmware.admin.rights+json", ""};
  static constexpr Step kAddRight{"add", "application/vnd.vmware.admin.right+json",
                                  "application/vnd.vmware.admin.right+json"};
  static constexpr Step kAddOrgRight{"add", "application/vnd.vmware.admin.org.rights+xml",
                                     "application/vnd.vmware.admin.org.rights+json"};
  static constexpr std::string_view kServiceFetchFailed = "failed to get ExtensionService";

  std::shared_ptr<const http::RestClient> rest;

  template <class R>
  core::Status Get(const std::string& url, R& reply) const {
    return JsonGet(*rest, url, reply);
  }
  template <class B, class R>
  core::Status Send(std::string_view method, const std::string& url, std::string_view content_type, const B& body,
                    R& reply) const {
    http::RestRequest request;
    request.method = std::string(method);
    request.url = url;
    request.header.Set("Content-Type", std::string(content_type));
    // The record's own JSON form, indented as the JSON layer indents.
    std::string encoded;
    // The body is encoded before the request goes out, so a record that cannot be encoded fails
    // without reaching the server.
    if (!http::AppendIndented(encoded, vcd_records::EncodeStored(body), 0)) {
      return core::Fail("failed to marshal json request body");
    }
    request.encoded_body = std::move(encoded);
    auto response = rest->Do(std::move(request));
    // Passed on without context, because the calling method adds the name of its operation.
    if (!response) return std::unexpected(response.error());
    // A 204 carries no body, and decoding an empty text would turn a success into a parse error.
    // The reply then stays as the caller passed it in.
    if (response->status_code == 204) return core::Ok();
    if (auto st = vcd_records::DecodeJsonInto(response->body, reply); !st) {
      return core::Wrapf("rest parse body failed", st.error());
    }
    return core::Ok();
  }
  core::Status Delete(const std::string& url) const {
    http::RestRequest request;
    request.method = "DELETE";
    request.url = url;
    auto response = rest->Do(std::move(request));
    if (!response) return std::unexpected(response.error());
    return core::Ok();
  }

  static const auto& Links(const auto& record) { return record.Link; }
  static const auto& QueryRecords(const Records& r) { return r.Record; }
  static const auto& RightEntries(const RightRefs& r) { return r.RightRefs; }
  static const auto& OrgRightEntries(const OrgRights& r) { return r.RightReference; }

  static vcd_json::ExtensionServiceToRegister NewServiceBody(const NewExtensionService& in) {
    vcd_json::ExtensionServiceToRegister body;
    body.Name = in.Name;
    body.Namespace = in.Namespace;
    body.Enabled = true;
    body.RoutingKey = in.Queue;
    body.Exchange = in.Exchange;
    // The filter list sits one level deeper here than in the XML record.
    body.ApiFilters.ApiFilter.push_back({in.UrlPattern});
    return body;
  }
  // Sends back the whole held record with one field changed, unlike the XML variant, which copies
  // chosen fields. The ID and the filters therefore come along by themselves.
  static Service DisabledBody(const Service& held) {
    Service body = held;
    body.Enabled = false;
    return body;
  }
  static vcd_json::ExtensionRightToRegister NewRightBody(const ExtensionRightToRegister& in) {
    vcd_json::ExtensionRightToRegister body;
    body.Name = in.Name;
    body.Description = in.Description;
    body.Category = in.Category;
    body.BundleKey = in.BundleKey;
    body.ServiceNamespace = in.ServiceNamespace;
    return body;
  }
  static vcd_json::RightReferencesToAdd AddOrgRightBody(std::string_view href) {
    vcd_json::RightReferencesToAdd body;
    body.RightReference.push_back({std::string(href)});
    return body;
  }
};

// The href of the first link of `step`, or `missing` as the error.
template <class Links>
core::Result<std::string> LinkOf(const Links& links, const Step& step, std::string_view missing) {
  // Takes the first match if several links qualify. The pointer refers into the links.
  const auto* link = FindLink(links, step.rel, step.link_type);
  if (link == nullptr) return core::Fail(std::string(missing));
  // The href is returned as its own string, so callers may pass links of a temporary record.
  return link->Href;
}

// Works on the rights list as it was fetched, and the list never changes afterwards. A right made
// by CreateRight is therefore not found by FindRightWithName on the same object; that takes a
// newly fetched list.
template <class W>
class RightRefsImpl final : public ExtensionRightRefs {
 public:
  RightRefsImpl(W wire, typename W::RightRefs record) : wire_(std::move(wire)), record_(std::move(record)) {}

  core::Result<ExtensionRight> CreateRight(const ExtensionRightToRegister& right) override {
    // The link is looked up in the list document, so without an "add" link there the call fails
    // before a request is sent.
    auto href = LinkOf(W::Links(record_), W::kAddRight, "add extension right link is not found");
    if (!href) return std::unexpected(href.error());
    typename W::Right reply;
    if (auto st = wire_.Send("POST", *href, W::kAddRight.content_type, W::NewRightBody(right), reply); !st) {
      return core::Wrapf("failed to create extension right", st.error());
    }
    return ExtensionRight{reply.ID, reply.Name, reply.Href};
  }

  // Searches the held list by exact name and then fetches the full right through the entry's href,
  // because the result is built from the right's own document. An unknown name gives an empty
  // optional without a request, while a failed fetch is an error, so callers can tell the two
  // apart.
  core::Result<std::optional<ExtensionRight>> FindRightWithName(std::string_view name) override {
    const auto& entries = W::RightEntries(record_);
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Name == name; });
    if (entry == entries.end()) return std::nullopt;
    typename W::Right reply;
    if (auto st = wire_.Get(entry->Href, reply); !st) return core::Wrapf("failed to get extension right", st.error());
    return ExtensionRight{reply.ID, reply.Name, reply.Href};
  }

 private:
  const W wire_;
  const typename W::RightRefs record_;
};

// Shared by ServiceImpl::GetRightRefs, which finds the URL in a link, and
// GetXmlExtensionRightRefs, which is given one. The result gets its own copy of the wire and does
// not depend on the caller's.
template <class W>
core::Result<std::unique_ptr<ExtensionRightRefs>> FetchRightRefs(const W& wire, const std::string& url) {
  typename W::RightRefs record;
  if (auto st = wire.Get(url, record); !st) return core::Wrapf("failed to get extension right refs", st.error());
  return std::make_unique<RightRefsImpl<W>>(wire, std::move(record));
}

// Represents one registered service. Its record is replaced after each successful update, so
// access to it goes through the mutex. Requests are sent without holding the lock, and a slow
// server does not block Namespace in another thread.
template <class W>
class ServiceImpl final : public ExtensionService {
 public:
  ServiceImpl(W wire, typename W::Service record) : wire_(std::move(wire)), record_(std::move(record)) {}

  core::Status Delete() override {
    // Matches a "remove" link that has no media type; one with a type would not be found. The
    // temporary copy from Held lives until LinkOf has returned the href as a string of its own.
    auto href = LinkOf(W::Links(Held()), Step{"remove", "", ""}, "remove extension service link is not found");
    if (!href) return std::unexpected(href.error());
    if (auto st = wire_.Delete(*href); !st) return core::Wrapf("failed to delete ExtensionService", st.error());
    return core::Ok();
  }

  // Builds the body from one snapshot of the record, and Update takes another for the ID check and
  // the link.
  core::Status Disable() override { return Update(W::DisabledBody(Held())); }

  core::Result<std::unique_ptr<ExtensionRightRefs>> GetRightRefs() override {
    auto href = LinkOf(W::Links(Held()), W::kRights, "get extension rights link not found");
    if (!href) return std::unexpected(href.error());
    return FetchRightRefs(wire_, *href);
  }

  std::string Namespace() const override { return Held().Namespace; }

 private:
  // Returns a copy made under the lock, so that callers can read links and fields while another
  // thread stores a new record. A reference would escape the lock.
  typename W::Service Held() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  template <class Body>
  core::Status Update(const Body& body) {
    // One snapshot serves both the ID check and the link lookup, so the two belong to the same
    // state of the record.
    const typename W::Service held = Held();
    // Stops a body made for another service from being sent to this service's edit link: a body
    // with ID "a" against a held "b" fails before any request.
    if (body.ID != held.ID) return core::Fail("cannot update another's extension definition");
    auto href = LinkOf(W::Links(held), W::kEdit, "edit extension service link is not found");
    if (!href) return std::unexpected(href.error());
    typename W::Service reply;
    if (auto st = wire_.Send("PUT", *href, W::kEdit.content_type, body, reply); !st) {
      return core::Wrapf("failed to update ExtensionService", st.error());
    }
    // Locked just for the exchange, after the request is done. If the request fails, this point is
    // not reached and the old record stays.
    std::lock_guard lock(mutex_);
    // The reply becomes the record, so later calls follow the links that the server gave with the
    // new state.
    record_ = std::move(reply);
    return core::Ok();
  }

  const W wire_;
  // Mutable because Held and Namespace are const and still have to lock. It guards record_ alone;
  // wire_ is const and needs no lock.
  mutable std::mutex mutex_;
  typename W::Service record_;
};

// Keeps just the links of the services document. The container is a template parameter because the
// XML links come in a std::vector and the JSON links in a vcd_json::List.
template <class W, class Links>
class ServicesImpl final : public ExtensionServices {
 public:
  ServicesImpl(W wire, Links links) : wire_(std::move(wire)), links_(std::move(links)) {}

  core::Result<std::unique_ptr<ExtensionService>> CreateService(const NewExtensionService& service) override {
    auto href = LinkOf(links_, W::kCreate, "add extension service link is not found");
    if (!href) return std::unexpected(href.error());
    typename W::Service reply;
    if (auto st = wire_.Send("POST", *href, W::kCreate.content_type, W::NewServiceBody(service), reply); !st) {
      return core::Wrapf("failed to create ExtensionService", st.error());
    }
    // The created service starts from the reply, whose links later serve Delete, Disable and
    // GetRightRefs.
    return std::make_unique<ServiceImpl<W>>(wire_, std::move(reply));
  }

  // Runs one query and then one GET for each record found, so three matches cost four requests.
  // The query records are used for their hrefs alone; the service objects need the full documents
  // with their links. The first failed fetch ends the call with an error, and the services
  // gathered so far are dropped. No match gives an empty vector, not an error.
  core::Result<std::vector<std::unique_ptr<ExtensionService>>> Query(
      const QueryExtensionServicesParameters& parameters) override {
    auto href = LinkOf(links_, W::kQuery, "ExtensionQueryResultRecords link is not found");
    if (!href) return std::unexpected(href.error());
    const std::string query = QueryExtensionServicesText(parameters);
    typename W::Records records;
    // An empty query text leaves the link's href untouched, without a trailing "?". Otherwise the
    // text is joined with "?", which expects an href that has no query of its own.
    if (auto st = wire_.Get(query.empty() ? *href : *href + "?" + query, records); !st) {
      return core::Wrapf("failed to get ExtensionQueryResultRecords", st.error());
    }
    std::vector<std::unique_ptr<ExtensionService>> services;
    for (const auto& entry : W::QueryRecords(records)) {
      typename W::Service record;
      if (auto st = wire_.Get(entry.Href, record); !st) return core::Wrapf(W::kServiceFetchFailed, st.error());
      services.push_back(std::make_unique<ServiceImpl<W>>(wire_, std::move(record)));
    }
    return services;
  }

 private:
  const W wire_;
  const Links links_;
};

// An immutable view of the organisation's rights. AddRight returns a new object built from the
// reply and leaves this one as it was, so HasRight shows an added right only on the returned
// object.
template <class W>
class OrgRightsImpl final : public RightReferences {
 public:
  OrgRightsImpl(W wire, typename W::OrgRights record) : wire_(std::move(wire)), record_(std::move(record)) {}

  core::Result<std::unique_ptr<RightReferences>> AddRight(std::string_view href) override {
    auto add = LinkOf(W::Links(record_), W::kAddOrgRight, "add org right references link is not found");
    if (!add) return std::unexpected(add.error());
    typename W::OrgRights reply;
    // Two addresses meet here: *add is where the request goes, and href names the right to be
    // added in the body.
    if (auto st = wire_.Send("POST", *add, W::kAddOrgRight.content_type, W::AddOrgRightBody(href), reply); !st) {
      return core::Wrapf("failed to add org right references", st.error());
    }
    return std::make_unique<OrgRightsImpl<W>>(wire_, std::move(reply));
  }

  // Answers from the held document without a request, comparing the name exactly; an empty list
  // gives false.
  bool HasRight(std::string_view name) const override {
    const auto& entries = W::OrgRightEntries(record_);
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.Name == name; });
  }

 private:
  const W wire_;
  const typename W::OrgRights record_;
};

// Holds no state. It binds the transport or REST layer to the matching wire, and from there on the
// templates no longer care which variant they serve.
class Factory final : public ExtensionApiFactory {
 public:
  std::shared_ptr<ExtensionServices> XmlExtensionServices(std::shared_ptr<const TransportFacade> transport,
                                                          vcd::ExtensionServices services) const override {
    // Only the links are taken out of the document; the rest is discarded with the parameter.
    return std::make_shared<ServicesImpl<XmlWire, std::vector<vcd::Link>>>(XmlWire{std::move(transport)},
                                                                           std::move(services.Link));
  }
  std::shared_ptr<ExtensionServices> JsonExtensionServices(std::shared_ptr<const http::RestClient> rest,
                                                           vcd_json::ExtensionServices services) const override {
    return std::make_shared<ServicesImpl<JsonWire, vcd_json::List<vcd_json::Link>>>(JsonWire{std::move(rest)},
                                                                                    std::move(services.Link));
  }
  std::shared_ptr<RightReferences> XmlRightReferences(std::shared_ptr<const TransportFacade> transport,
                                                      vcd::RightReferences rights) const override {
    // Takes the whole document, unlike the services above, because HasRight reads the entries and
    // AddRight the links.
    return std::make_shared<OrgRightsImpl<XmlWire>>(XmlWire{std::move(transport)}, std::move(rights));
  }
  std::shared_ptr<RightReferences> JsonRightReferences(std::shared_ptr<const http::RestClient> rest,
                                                       vcd_json::RightRefs rights) const override {
    return std::make_shared<OrgRightsImpl<JsonWire>>(JsonWire{std::move(rest)}, std::move(rights));
  }
};

}  // namespace

// Name "a" and namespace "b" give the filter "name==a;namespace==b", which then passes through
// EncodeQuery. With FilterEncoded the two values go through EncodeFilterValue first, and the flag
// is added as a parameter of its own. Encoding the values separately leaves the "==" and ";" of
// the filter itself alone.
std::string QueryExtensionServicesText(const QueryExtensionServicesParameters& parameters) {
  http::QueryParams params;
  if (parameters.Filter) {
    const auto& f = *parameters.Filter;
    params["filter"] = {parameters.FilterEncoded
                            ? "name==" + EncodeFilterValue(f.Name) + ";namespace==" + EncodeFilterValue(f.Namespace)
                            : "name==" + f.Name + ";namespace==" + f.Namespace};
  }
  // Depends on the flag alone, so it is sent even when no filter is set.
  if (parameters.FilterEncoded) params["filterEncoded"] = {"true"};
  return http::EncodeQuery(params);
}

std::shared_ptr<const ExtensionApiFactory> NewExtensionApiFactory() { return std::make_shared<const Factory>(); }

core::Result<std::unique_ptr<ExtensionRightRefs>> GetXmlExtensionRightRefs(
    std::shared_ptr<const TransportFacade> transport, const std::string& url) {
  return FetchRightRefs(XmlWire{std::move(transport)}, url);
}

}  // namespace quillmark::vcd_client
