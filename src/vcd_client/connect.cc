/*
 * Opens a session with Cloud Director and packs the result into a Connection. Connect reads the
 * version list through a client without authorization, takes the login URLs of the legacy version
 * from it, and creates the token provider. The authorizing client wraps that provider and sits
 * under both cloud API clients and the legacy client that PickApiClient builds. The version list
 * also decides the cloud API version and, through it, the transport mode. The order matters: the
 * provider needs the login URLs, and the clients need the provider.
 */
#include "vcd_client/connect.h"

#include <utility>

#include <fmt/format.h>

#include "core/format.h"
#include "core/logger.h"
#include "core/strings.h"
#include "http/client.h"
#include "http/url.h"
#include "vcd_client/authorizing_client.h"
#include "vcd_client/entity_model.h"
#include "vcd_client/record_codec.h"
#include "vcd_client/vcd_auth.h"

namespace quillmark::vcd_client {
namespace {

// Do hands back the status together with the body, so the status is judged here before Parse fills
// the record. A 404, for example, ends in an error that names 404, and nothing is parsed.
core::Result<vcd::SupportedVersions> SupportedVersions(const XmlClient& xml, const std::string& address) {
  XmlRequest request;
  request.url = address + "/api/versions";
  auto response = xml.Do(std::move(request));
  if (!response) return core::Wrapf("failed to fetch vCD API supported versions", std::move(response.error()));
  // A refusal's error document would read as a list without versions and decide
  // the extension transport wrongly.
  if (response->status_code < 200 || response->status_code > 299) {
    return core::Fail(fmt::format("failed to fetch vCD API supported versions: unexpected HTTP status code: {}",
                                  response->status_code));
  }
  vcd::SupportedVersions versions;
  if (auto st = response->Parse(XmlInto(versions)); !st) {
    return core::Wrapf("failed to parse vCD API supported versions", std::move(st.error()));
  }
  return versions;
}

// Compares versions as text and returns a copy of the first match, so "37.1" does not match
// "37.1.0". A version absent from the list is an error.
core::Result<vcd::VersionInfo> GetVersion(const vcd::SupportedVersions& versions, std::string_view version) {
  for (const vcd::VersionInfo& info : versions.VersionInfo) {
    if (info.Version == version) return info;
  }
  return core::Fail("failed to find API version " + std::string(version));
}

// Fetches the list itself instead of taking one from the caller. Both failures carry the same
// context: a list without the version reads "failed to get auth URL: failed to find API version
// 37.1". Deprecation is logged and does not stop the login.
core::Result<vcd::VersionInfo> FetchApiVersionInfo(const XmlClient& xml, const std::string& address,
                                                   std::string_view version) {
  auto versions = SupportedVersions(xml, address);
  if (!versions) return core::Wrapf("failed to get auth URL", std::move(versions.error()));
  auto info = GetVersion(*versions, version);
  if (!info) return core::Wrapf("failed to get auth URL", std::move(info.error()));
  if (info->Deprecated) core::LogWarn("vCD API version " + info->Version + " is deprecated");
  return info;
}

// Accepts the login URL when both addresses parse and their hosts match without regard to letter
// case. An address that does not parse is refused like a foreign host.
core::Status CheckLoginHost(const std::string& address, const std::string& login_url) {
  auto want = http::ParseUrl(address);
  auto got = http::ParseUrl(login_url);
  if (want && got && core::EqualFold(want->host, got->host)) return core::Ok();
  return core::Fail("login URL " + core::Quote(http::RedactURL(login_url)) + " is not on the host of " +
                    core::Quote(http::RedactURL(address)) + ", refused while certificates are not verified");
}

bool Offers(const vcd::SupportedVersions& versions, std::string_view version) {
  for (const vcd::VersionInfo& info : versions.VersionInfo) {
    if (info.Version == version) return true;
  }
  return false;
}

}  // namespace

// The type is compared case-sensitively, so "XML" falls through to the error at the end.
core::Result<std::shared_ptr<const Client>> PickApiClient(const std::string& address, const std::string& api_type,
                                                          const std::string& version,
                                                          std::shared_ptr<http::Doer> authorizing,
                                                          std::shared_ptr<const ExtensionApiFactory> extensions) {
  if (api_type == "xml") {
    auto xml = std::make_shared<const XmlClient>(std::move(authorizing), XmlConfig{.ContentTypeHeader = true});
    return NewXMLClient(address, std::make_shared<const Transport>(std::move(xml), version), std::move(extensions));
  }
  if (api_type == "json") {
    auto rest = std::make_shared<const http::RestClient>(
        std::make_shared<VcdJsonClient>(std::move(authorizing), "*+json", version));
    return NewJSONAPIClient(address, std::move(rest), std::move(extensions));
  }
  return core::Fail("unexpected vCD API type: " + core::Quote(api_type));
}

core::Result<Connection> Connect(const std::string& address, const std::string& login, const std::string& password,
                                 const std::string& api_type, std::shared_ptr<http::Doer> http,
                                 std::shared_ptr<const ExtensionApiFactory> extensions, bool login_on_address_host) {
  const std::string version(kLegacyApiVersion);
  // No token exists yet, so the version requests go through the plain client.
  const XmlClient plain_xml(http, XmlConfig{});

  // Kept for the choice of the cloud API version further down. FetchApiVersionInfo returns a
  // single entry, which cannot tell whether another version is offered.
  auto versions = SupportedVersions(plain_xml, address);
  if (!versions) return core::Wrapf("failed to get supported versions", std::move(versions.error()));

  auto info = FetchApiVersionInfo(plain_xml, address, version);
  if (!info) return core::Wrapf("failed to get version info", std::move(info.error()));

  // Runs before NewProvider, so a refused host ends the connect before the password is handed on.
  // The provider login URL is checked when it is not empty, otherwise LoginUrl.
  if (login_on_address_host) {
    const std::string& used = info->ProviderLoginUrl.empty() ? info->LoginUrl : info->ProviderLoginUrl;
    if (auto st = CheckLoginHost(address, used); !st) return core::Wrapf("token provider creation failed", st.error());
  }
  auto provider = NewProvider(login, password, version, info->LoginUrl, info->ProviderLoginUrl, http);
  if (!provider) return core::Wrapf("token provider creation failed", std::move(provider.error()));

  Connection c;
  c.token_provider = std::move(*provider);
  c.http = http;
  // Needs the provider already stored in c. The clients built below share this one object, and
  // with it the same provider.
  c.authorizing = std::make_shared<AuthorizingClient>(http, c.token_provider);
  c.address = address;
  c.api_version = version;

  c.cloud_api_xml = std::make_shared<const Transport>(
      std::make_shared<const XmlClient>(c.authorizing, XmlConfig{.ContentTypeHeader = true}), version);
  // A list with 37.1 and 39.0 gives 39.0 here while api_version stays 37.1; a list without 39.0
  // gives 37.1 for both. The REST client below takes its version from this field, so it must be
  // set first.
  c.cloud_api_version = std::string(Offers(*versions, kExtensionApiVersion) ? kExtensionApiVersion : kLegacyApiVersion);
  c.cloud_api_rest = std::make_shared<const http::RestClient>(
      std::make_shared<VcdJsonClient>(c.authorizing, "json", c.cloud_api_version));
  c.cloud_api_base_url = address + "/cloudapi/extensions/ui";

  // An unknown api_type is noticed here, after the version requests and the creation of the
  // provider.
  auto client = PickApiClient(address, api_type, version, c.authorizing, std::move(extensions));
  if (!client) return std::unexpected(std::move(client.error()));
  c.client = std::move(*client);
  // Derived from the chosen cloud API version and not from the list again, so the two cannot
  // disagree: 39.0 gives MQTT, 37.1 gives RMQ.
  c.transport_mode = std::string(c.cloud_api_version == kExtensionApiVersion ? kTransportMQTT : kTransportRMQ);
  return c;
}

}  // namespace quillmark::vcd_client
