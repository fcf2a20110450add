#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/http_types.h"
#include "http/rest_client.h"
#include "vcd_client/client.h"
#include "vcd_client/extension_api.h"
#include "vcd_client/token_provider.h"
#include "vcd_client/transport.h"

namespace quillmark::vcd_client {

// The one legacy API version the agent speaks; also the Accept version of the
// token request and of the MQTT handshake.
inline constexpr std::string_view kLegacyApiVersion = "37.1";
// When offered, the cloud API uses it and extensions travel over MQTT.
inline constexpr std::string_view kExtensionApiVersion = "39.0";

inline constexpr std::string_view kTransportMQTT = "MQTT";
inline constexpr std::string_view kTransportRMQ = "RMQ";

// Everything the assembly needs from the connection. The cloud API client and
// the MQTT client are built by the assembly from these parts (both live on a
// floor above this client).
struct Connection {
  std::shared_ptr<const Client> client;         // legacy API, XML or JSON variant
  std::string transport_mode;                   // "MQTT" or "RMQ"
  std::shared_ptr<TokenProvider> token_provider;
  std::shared_ptr<http::Doer> http;             // the plain client (MQTT New takes it)
  std::shared_ptr<http::Doer> authorizing;      // every authorised call goes through it
  std::string address;
  std::string api_version;                      // "37.1"

  // Cloud API parts.
  std::string cloud_api_version;                // "39.0" or "37.1"
  std::string cloud_api_base_url;               // address + "/cloudapi/extensions/ui"
  std::shared_ptr<const http::RestClient> cloud_api_rest;  // Accept application/json;version=<cloud_api_version>
  std::shared_ptr<const TransportFacade> cloud_api_xml;    // Content-Type default on
};

// Reads the supported versions twice, finds "37.1" (warning when deprecated),
// logs in, and builds the clients. `address` has no trailing slash; `api_type` is
// "xml" or "json"; `http` is the plain client (no retries). `extensions` builds
// the extension-services objects and may be null. Errors are wrapped as
// "failed to get supported versions: ...", "failed to get version info: ...",
// "token provider creation failed: ...", "unexpected vCD API type: \"...\"".
// Neither the password nor the token reaches an error text or a log line.
// The login goes only over https (RequireHttps). With `login_on_address_host` (set
// while certificates are not verified, so nothing Cloud Director answers is
// authenticated) a login URL on another host than `address` is refused:
// "token provider creation failed: login URL ... is not on the host of ...".
core::Result<Connection> Connect(const std::string& address, const std::string& login, const std::string& password,
                                 const std::string& api_type, std::shared_ptr<http::Doer> http,
                                 std::shared_ptr<const ExtensionApiFactory> extensions = nullptr,
                                 bool login_on_address_host = false);

// The legacy client of `api_type` over the authorizing client.
core::Result<std::shared_ptr<const Client>> PickApiClient(const std::string& address, const std::string& api_type,
                                                          const std::string& version,
                                                          std::shared_ptr<http::Doer> authorizing,
                                                          std::shared_ptr<const ExtensionApiFactory> extensions);

}  // namespace quillmark::vcd_client
