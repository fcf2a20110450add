/*
 * Sends the cloud API requests behind OpenAPI and turns the replies into records or wrapped
 * errors. Methods for one object build a request, hand it to the REST client and return the
 * decoded reply. Filtered and paged listings go through GetAllPages, which reads page 1, checks
 * its claimed page count and only then asks for the rest; DecodeValues then decodes raw values one
 * by one, while the tenants listing decodes whole pages directly. The client's only state is its
 * constant config, and version and identifier checks come before a request is sent.
 */
#include "vcd_client/open_api.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/strings.h"
#include "vcd_client/extension_api_factory.h"
#include "vcd_client/header_links.h"
#include "vcd_client/url_parts.h"

namespace quillmark::vcd_client {
namespace {

using http::Json;
using http::PeerJson;

// Each path starts with a slash because Url() appends it directly to a base address that has no
// trailing one.
constexpr std::string_view kUIPluginsPath = "/cloudapi/extensions/ui";
constexpr std::string_view kExtensionsPath = "/cloudapi/extensions/api";
constexpr std::string_view kStoragePoliciesPath = "/cloudapi/1.0.0/orgVdcStoragePolicies";
constexpr std::string_view kApiFiltersPath = "/cloudapi/1.0.0/apiFilters";
constexpr std::string_view kTokensPath = "/cloudapi/1.0.0/tokens";

// A page of a listing, its values kept undecoded until every page is read.
struct PageResult {
  // Stays empty when the reply gives no total; CheckPageCount then skips its comparison with the
  // total and applies only the page limit.
  std::optional<std::int64_t> ResultTotal;
  std::int64_t PageCount = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  // Raw values let DecodeValues quote the one value that failed instead of reporting a whole page.
  std::vector<PeerJson> Values;
};

// The unnamed pointer only selects the overload by type and is never read.
constexpr auto JsonMembersOf(const PageResult*) {
  using R = PageResult;
  return std::tuple{http::Member("resultTotal", &R::ResultTotal), http::Member("pageCount", &R::PageCount),
                    http::Member("page", &R::Page), http::Member("pageSize", &R::PageSize),
                    http::Member("values", &R::Values)};
}

struct ListingFilter {
  std::string filter;          // "filter"
  std::string filter_encoded;  // "filterEncoded"
};

// The terms are joined with ";" and compared with "==". Only the caller's values pass through
// EncodeFilterValue, one at a time, so the operators stay as written; the "true" in the second
// field goes out as filterEncoded to tell the server about that encoding.
ListingFilter OrgVdcStoragePolicyFilter(bool is_enabled, std::string_view org_vdc_ref,
                                        std::string_view entity_type_name) {
  return {fmt::format("isEnabled=={};orgVdcRef.id=={};entityTypeName=={}", core::FormatBool(is_enabled),
                      EncodeFilterValue(org_vdc_ref), EncodeFilterValue(entity_type_name)),
          "true"};
}

// Sizing listings pass true and false here, placement listings false and false, so the first flag
// alone separates the two kinds.
ListingFilter ComputePolicyFilter(bool is_sizing_only, bool is_vgpu_policy, std::string_view policy_type) {
  return {fmt::format("isSizingOnly=={};isVgpuPolicy=={};policyType=={}", core::FormatBool(is_sizing_only),
                      core::FormatBool(is_vgpu_policy), EncodeFilterValue(policy_type)),
          "true"};
}

// Without `body` the request's body stays unset, which differs from sending an empty JSON value.
http::RestRequest MakeRequest(std::string method, std::string url, http::QueryParams params = {},
                              std::optional<Json> body = std::nullopt) {
  http::RestRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.params = std::move(params);
  request.body = std::move(body);
  return request;
}

// `page_size` 0 leaves the page size to Cloud Director.
http::QueryParams PageParams(std::int64_t page, std::int64_t page_size, const ListingFilter* filter) {
  http::QueryParams params{{"page", {std::to_string(page)}}};
  if (page_size > 0) params["pageSize"] = {std::to_string(page_size)};
  // Both parameters go out together or not at all: the filter's values are encoded, so the
  // expression must not travel without its flag.
  if (filter != nullptr) {
    params["filterEncoded"] = {filter->filter_encoded};
    params["filter"] = {filter->filter};
  }
  return params;
}

// A first page may claim any count. A count that the result total cannot fill,
// or one beyond the listing limit, fails instead of sending that many requests.
core::Status CheckPageCount(std::int64_t page_count, std::int64_t reply_page_size, std::int64_t asked_page_size,
                            std::optional<std::int64_t> result_total) {
  // Counts of 1, 0 or below need no check, since page 1 is already read and the loop in
  // GetAllPages starts at 2.
  if (page_count <= 1) return core::Ok();
  // The size stated in the reply wins over the one asked for, since a server may use smaller pages
  // than requested. If neither is positive, the comparison with the total is skipped, which also
  // avoids a division by zero.
  const std::int64_t per_page = reply_page_size > 0 ? reply_page_size : asked_page_size;
  if (result_total && per_page > 0) {
    // A negative total counts as 0, and even an empty listing fills one page.
    const std::int64_t total = std::max<std::int64_t>(0, *result_total);
    // Rounds up: 250 results at 100 per page give 2 + 1 = 3 pages, so a claim of 3 passes and 4 is
    // refused. Adding the remainder as a separate step, rather than adding per_page - 1 to the
    // total first, cannot overflow for a huge total.
    const std::int64_t needed = std::max<std::int64_t>(1, total / per_page + (total % per_page != 0 ? 1 : 0));
    if (page_count > needed) {
      return core::Fail(fmt::format("implausible page count {}: {} results of {} per page fill {} pages", page_count,
                                    total, per_page, needed));
    }
  }
  // Applies even when the total agrees or is absent, so the number of requests stays bounded in
  // each case.
  if (page_count > kMaxListingPages) {
    return core::Fail(
        fmt::format("implausible page count {}: a listing reads at most {} pages", page_count, kMaxListingPages));
  }
  return core::Ok();
}

// Pages 1 to the page count of page 1, in order. Page 1 is asked for with
// `first_params` (page and size, or nothing for a listing that is normally one
// page); later pages with the page size of page 1. The first failing page ends it.
template <class Page>
core::Result<std::vector<Page>> GetAllPages(const http::RestClient& rest, const std::string& url,
                                            std::int64_t page_size, const ListingFilter* filter,
                                            bool first_page_plain = false) {
  // Starts with one default-constructed page, so that page 1 is decoded in place.
  std::vector<Page> pages(1);
  http::RestRequest first = MakeRequest("GET", url);
  // A plain first request carries no query at all, so a filter passed along with
  // `first_page_plain` would reach only the later pages.
  if (!first_page_plain) first.params = PageParams(1, page_size, filter);
  if (auto r = rest.Do(std::move(first), pages[0]); !r) return std::unexpected(r.error());
  const Page& head = pages[0];
  // Later pages must be cut at the same size as page 1, or entries would be skipped or repeated.
  // If page 1 used 25 by default, page 2 is asked for with pageSize 25 and starts at entry 26.
  if (first_page_plain && head.PageSize > 0) page_size = head.PageSize;
  if (auto st = CheckPageCount(head.PageCount, head.PageSize, page_size, head.ResultTotal); !st) {
    return std::unexpected(st.error());
  }
  // Copied out because `head` refers into `pages`, and the push_back below may reallocate the
  // vector and leave that reference dangling.
  const std::int64_t page_count = head.PageCount;
  for (std::int64_t page = 2; page <= page_count; ++page) {
    // A new record for each page, so nothing from the previous page can remain in it.
    Page next;
    if (auto r = rest.Do(MakeRequest("GET", url, PageParams(page, page_size, filter)), next); !r) {
      // Pages read so far are dropped; callers get the whole listing or an error, never a part of
      // it.
      return std::unexpected(r.error());
    }
    pages.push_back(std::move(next));
  }
  return pages;
}

// Every raw value of every page decoded on its own into a fresh record.
template <class T>
core::Result<std::vector<T>> DecodeValues(const std::vector<PageResult>& pages) {
  std::vector<T> out;
  for (const auto& page : pages) {
    for (const auto& raw : page.Values) {
      // Value-initialized for each entry, so a member left out of one value cannot inherit what
      // the previous one held.
      T value{};
      try {
        // Reports a mismatch by throwing; the catch turns that into a Result, so one bad value
        // fails the whole listing.
        http::GetValue(raw, value);
      } catch (const std::exception& e) {
        const core::Error cause(http::JsonErrorText(e));
        return core::Fail(core::Error::WrapFull(
            fmt::format("failed to unmarshal argument {}, error: {}", core::Excerpt(raw.dump()), cause.Text()), cause));
      }
      out.push_back(std::move(value));
    }
  }
  return out;
}

// Decoding starts only after the last page has arrived, so a failed request on a late page is
// reported ahead of a malformed value on page 1.
template <class T>
core::Result<std::vector<T>> GetAllValues(const http::RestClient& rest, const std::string& url,
                                          std::int64_t page_size, const ListingFilter* filter,
                                          bool first_page_plain = false) {
  auto pages = GetAllPages<PageResult>(rest, url, page_size, filter, first_page_plain);
  if (!pages) return std::unexpected(pages.error());
  return DecodeValues<T>(*pages);
}

// `config_.rest` is dereferenced without a check, so it must not be null. The XML transport is
// used just for the rights list of an extension.
class OpenAPIImpl final : public OpenAPI {
 public:
  explicit OpenAPIImpl(OpenAPIConfig config) : config_(std::move(config)) {}

  core::Result<ApiFilter> CreateApiFilter(const ApiFilterRequest& request) override {
    if (auto st = RequireVersion39("CreateApiFilter"); !st) return std::unexpected(st.error());
    ApiFilter out;
    auto r = config_.rest->Do(Post(Url(kApiFiltersPath), Json(request)), out);
    if (!r) return core::Wrapf("CreateApiFilter failed", r.error());
    return out;
  }

  core::Result<ApiExtension> CreateExtension(const ExtensionCreateRequest& request) override {
    if (auto st = RequireVersion39("CreateExtension"); !st) return std::unexpected(st.error());
    ApiExtension out;
    auto r = config_.rest->Do(Post(Url(kExtensionsPath), Json(request)), out);
    if (!r) return core::Wrapf("CreateExtension failed", r.error());
    return out;
  }

  core::Result<ExtensionToken> CreateExtensionToken(const ExtensionTokenRequest& request) override {
    if (auto st = RequireVersion39("CreateExtensionToken"); !st) return std::unexpected(st.error());
    http::RestRequest post = Post(Url(kTokensPath), Json(request));
    // Must be set before the request is handed over, because the reply will carry the token.
    post.secret_bodies = true;
    // Decoded here, not by the REST layer: a parser's message may quote the body.
    auto r = config_.rest->Do(std::move(post));
    if (!r) return core::Wrapf("CreateExtensionToken failed", r.error());
    ExtensionToken out;
    // A 204 reply has no body to parse and yields a default-constructed token. For other replies a
    // failed parse gives a fixed text, so no part of the body reaches the error.
    if (r->status_code != 204 && !r->Parse(out)) {
      return core::Fail("CreateExtensionToken failed: the token reply cannot be decoded");
    }
    return out;
  }

  core::Status DeleteExtensionById(std::string_view id) override {
    if (auto st = RequireVersion39("DeleteExtensionById"); !st) return st;
    // An empty id has to stop here: the URL would otherwise end in "/cloudapi/extensions/api/" and
    // name no single extension.
    auto url = ExtensionUrl(id);
    if (!url) return core::Wrapf("DeleteExtensionById failed", url.error());
    auto r = config_.rest->Do(MakeRequest("DELETE", std::move(*url)));
    if (!r) return core::Wrapf("DeleteExtensionById failed", r.error());
    return core::Ok();
  }

  // Works in two steps over two transports: the REST client GETs the extension just for its reply
  // headers, whose link then gives the URL that the XML transport reads. The extension's body is
  // not decoded.
  core::Result<std::unique_ptr<ExtensionRightRefs>> GetExtensionRightRefsById(std::string_view id) override {
    auto url = ExtensionUrl(id);
    if (!url) return core::Wrapf(fmt::format("getExtensionRightsURL: cannot fetch extension {}", core::Quote(id)), url.error());
    auto extension = config_.rest->Do(MakeRequest("GET", std::move(*url)));
    if (!extension) {
      return core::Wrapf(fmt::format("getExtensionRightsURL: cannot fetch extension {}", core::Quote(id)),
                         extension.error());
    }
    auto rights_url = FindAdminRightsLinkFromHeaders(extension->header);
    if (!rights_url) return core::Wrapf("getExtensionRightsURL", rights_url.error());
    return GetXmlExtensionRightRefs(config_.xml, *rights_url);
  }

  core::Result<std::vector<OrgVdcStoragePolicy>> GetOrgVdcStoragePoliciesApplicableToVM(
      std::string_view vdc_id) override {
    // The VDC id goes into the filter rather than the path, so it is encoded by EncodeFilterValue
    // and not by PathSegment.
    const ListingFilter filter = OrgVdcStoragePolicyFilter(true, vdc_id, "urn:vcloud:type:vmware:vm");
    auto out = GetAllValues<OrgVdcStoragePolicy>(*config_.rest, Url(kStoragePoliciesPath), kPoliciesPageSize, &filter);
    if (!out) return core::Wrapf(fmt::format("failed to get {} org vdc storage policies", vdc_id), out.error());
    return out;
  }

  core::Result<UIPlugin> GetUIPlugin(std::string_view id) override {
    auto segment = PathSegment(id);
    if (!segment) return std::unexpected(segment.error());
    UIPlugin out;
    auto r = config_.rest->Do(MakeRequest("GET", fmt::format("{}/{}", BaseUrl(), *segment)), out);
    if (!r) return std::unexpected(r.error());
    return out;
  }

  core::Result<std::vector<UIPluginTenant>> GetUIPluginTenants(std::string_view id) override {
    // Puts the cause's text into the message and also passes the cause itself on, for both the
    // identifier and the listing failures.
    auto fail = [&](const core::Error& cause) {
      return core::Fail(core::Error::WrapFull(
          fmt::format("failed to get UI plugin tenants {}, error: {}", id, cause.Text()), cause));
    };
    auto segment = PathSegment(id);
    if (!segment) return fail(segment.error());
    auto pages = GetAllPages<UIPluginTenantsPage>(*config_.rest, fmt::format("{}/{}/tenants", BaseUrl(), *segment),
                                                  kTenantsPageSize, nullptr);
    if (!pages) return fail(pages.error());
    std::vector<UIPluginTenant> out;
    for (auto& page : *pages) {
      // The pages are local and discarded afterwards, so their tenants are moved in page order
      // instead of copied.
      std::move(page.UIPluginTenants.begin(), page.UIPluginTenants.end(), std::back_inserter(out));
    }
    return out;
  }

  core::Result<std::vector<UIPlugin>> GetUIPlugins() override {
    // The reply is a bare JSON array, without the page envelope of the other listings, so a single
    // request reads it.
    std::vector<UIPlugin> out;
    auto r = config_.rest->Do(MakeRequest("GET", Url(kUIPluginsPath)), out);
    if (!r) return core::Wrapf("failed to get plugins info", r.error());
    return out;
  }

  core::Result<std::vector<VdcComputePolicy>> GetVdcPlacementPolicies(std::string_view vdc_id) override {
    auto out = ComputePolicies(vdc_id, ComputePolicyFilter(false, false, "VdcVmPolicy"));
    if (!out) return core::Wrapf(fmt::format("failed to get {} vdc placement policies", vdc_id), out.error());
    return out;
  }

  core::Result<std::vector<VdcComputePolicy>> GetVdcSizingPolicies(std::string_view vdc_id) override {
    auto out = ComputePolicies(vdc_id, ComputePolicyFilter(true, false, "VdcVmPolicy"));
    if (!out) return core::Wrapf(fmt::format("failed to get {} vdc sizing policies", vdc_id), out.error());
    return out;
  }

  core::Result<std::vector<ApiExtension>> ListExtensions() override {
    if (auto st = RequireVersion39("ListExtensions"); !st) return std::unexpected(st.error());
    // Normally one page; should Cloud Director page the list, every page is read,
    // so an existing extension is never missed.
    auto out = GetAllValues<ApiExtension>(*config_.rest, Url(kExtensionsPath), 0, nullptr, true);
    if (!out) return core::Wrapf("ListExtensions failed", out.error());
    return out;
  }

  core::Result<ApiExtension> UpdateExtensionById(std::string_view id, const ExtensionCreateRequest& request) override {
    if (auto st = RequireVersion39("UpdateExtensionById"); !st) return std::unexpected(st.error());
    auto url = ExtensionUrl(id);
    if (!url) return core::Wrapf("UpdateExtensionById failed", url.error());
    ApiExtension out;
    // The body is built from the same record as in CreateExtension, so an update sends every
    // member of it and not only the changed ones.
    auto r = config_.rest->Do(MakeRequest("PUT", std::move(*url), {}, Json(request)), out);
    if (!r) return core::Wrapf("UpdateExtensionById failed", r.error());
    return out;
  }

 private:
  // Compares the version as text for equality, not by order. Callers run it first, so a refusal
  // costs no request.
  core::Status RequireVersion39(std::string_view feature) const {
    if (config_.version == kExtensionApiVersion) return core::Ok();
    return core::Fail(fmt::format("feature {} requires openAPI version {}, but got {}", core::Quote(feature),
                                  kExtensionApiVersion, config_.version));
  }

  std::string Url(std::string_view path) const { return config_.dc_address + std::string(path); }
  std::string BaseUrl() const { return Url(kUIPluginsPath); }

  // Fails with PathSegment's error unchanged; each caller adds its own operation text.
  core::Result<std::string> ExtensionUrl(std::string_view id) const {
    auto segment = PathSegment(id);
    if (!segment) return segment;
    return fmt::format("{}{}/{}", config_.dc_address, kExtensionsPath, *segment);
  }

  static http::RestRequest Post(std::string url, Json body) {
    return MakeRequest("POST", std::move(url), {}, std::move(body));
  }

  // Shared by the placement and sizing listings, which differ only in filter and error text. Here
  // the VDC id is part of the path, so it is escaped as a segment.
  core::Result<std::vector<VdcComputePolicy>> ComputePolicies(std::string_view vdc_id, const ListingFilter& filter) {
    auto segment = PathSegment(vdc_id);
    if (!segment) return std::unexpected(segment.error());
    return GetAllValues<VdcComputePolicy>(
        *config_.rest, fmt::format("{}/cloudapi/2.0.0/vdcs/{}/computePolicies", config_.dc_address, *segment),
        kPoliciesPageSize, &filter);
  }

  const OpenAPIConfig config_;
};

}  // namespace

std::unique_ptr<OpenAPI> NewOpenAPI(OpenAPIConfig config) { return std::make_unique<OpenAPIImpl>(std::move(config)); }

std::unique_ptr<OpenAPI> NewOpenAPI(const Connection& connection) {
  // The values are matched to OpenAPIConfig by position. The address and the version are both
  // text, so swapping those fields in the struct would still compile and mix them up.
  return NewOpenAPI(
      {connection.address, connection.cloud_api_rest, connection.cloud_api_xml, connection.cloud_api_version});
}

}  // namespace quillmark::vcd_client
