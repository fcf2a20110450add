#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/rest_client.h"
#include "vcd_client/connect.h"
#include "vcd_client/extension_services.h"
#include "vcd_client/open_api_records.h"
#include "vcd_client/transport.h"

// The cloud API client (/cloudapi): UI plug-ins and their tenants, the storage
// and compute policies of a VDC, and, from API version 39.0, API extensions with
// their API filters and tokens.
namespace quillmark::vcd_client {

// Page sizes asked for by the listings.
inline constexpr std::int64_t kTenantsPageSize = 10000;
inline constexpr std::int64_t kPoliciesPageSize = 1000;
// A listing never reads more pages than this, whatever the first page claims.
inline constexpr std::int64_t kMaxListingPages = 1000;

// Identifiers placed into a path are escaped as one segment (URNs and UUIDs stay
// as they are); an empty identifier is refused before anything is sent. Errors
// carry the REST layer's error (an http::HTTPError with the status is findable)
// wrapped in the operation's text. Shared by many tasks: thread-safe, holds no
// mutable state.
class OpenAPI {
 public:
  virtual ~OpenAPI() = default;

  // Operations that need API version 39.0 fail at once, sending nothing, with
  // "feature "<operation>" requires openAPI version 39.0, but got <version>".
  virtual core::Result<ApiFilter> CreateApiFilter(const ApiFilterRequest& request) = 0;
  virtual core::Result<ApiExtension> CreateExtension(const ExtensionCreateRequest& request) = 0;
  // The token in the reply is a credential: it reaches no log record and no error.
  virtual core::Result<ExtensionToken> CreateExtensionToken(const ExtensionTokenRequest& request) = 0;
  virtual core::Status DeleteExtensionById(std::string_view id) = 0;
  // The rights of an API extension, found through the "Link" headers of the
  // extension and read from the legacy XML rights list (whatever the legacy variant).
  virtual core::Result<std::unique_ptr<ExtensionRightRefs>> GetExtensionRightRefsById(std::string_view id) = 0;
  virtual core::Result<std::vector<OrgVdcStoragePolicy>> GetOrgVdcStoragePoliciesApplicableToVM(
      std::string_view vdc_id) = 0;
  // The REST layer's error unchanged, so the caller can find the HTTPError.
  virtual core::Result<UIPlugin> GetUIPlugin(std::string_view id) = 0;
  // Every page of the plug-in's tenants; any failing page fails the whole listing.
  virtual core::Result<std::vector<UIPluginTenant>> GetUIPluginTenants(std::string_view id) = 0;
  virtual core::Result<std::vector<UIPlugin>> GetUIPlugins() = 0;
  virtual core::Result<std::vector<VdcComputePolicy>> GetVdcPlacementPolicies(std::string_view vdc_id) = 0;
  virtual core::Result<std::vector<VdcComputePolicy>> GetVdcSizingPolicies(std::string_view vdc_id) = 0;
  virtual core::Result<std::vector<ApiExtension>> ListExtensions() = 0;
  virtual core::Result<ApiExtension> UpdateExtensionById(std::string_view id,
                                                         const ExtensionCreateRequest& request) = 0;
};

struct OpenAPIConfig {
  std::string dc_address;  // the Cloud Director base URL, without a trailing slash
  // The REST layer over the cloud API's JSON client: Accept "application/json;version=<version>"
  // and the access token on every request.
  std::shared_ptr<const http::RestClient> rest;
  // The legacy XML transport (version 37.1) for the rights list of an extension.
  std::shared_ptr<const TransportFacade> xml;
  std::string version;  // the cloud API version chosen at connection: "39.0" or "37.1"
};

std::unique_ptr<OpenAPI> NewOpenAPI(OpenAPIConfig config);
// From the cloud API parts of the connection.
std::unique_ptr<OpenAPI> NewOpenAPI(const Connection& connection);

}  // namespace quillmark::vcd_client
