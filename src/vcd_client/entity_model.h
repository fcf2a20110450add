#pragma once

#include <memory>
#include <string>

#include "http/rest_client.h"
#include "vcd_client/client.h"
#include "vcd_client/extension_api.h"
#include "vcd_client/transport.h"

namespace quillmark::vcd_client {

// The XML variant over the XML transport. `address` is the base URL without a
// trailing slash. `extensions` may be null: then GetExtensionServices and
// GetRightReferences fail with "extension services API is not available".
std::shared_ptr<const Client> NewXMLClient(std::string address, std::shared_ptr<const TransportFacade> transport,
                                           std::shared_ptr<const ExtensionApiFactory> extensions);

// The JSON variant over the REST layer (running over a VcdJsonClient with accept
// type "*+json").
std::shared_ptr<const Client> NewJSONAPIClient(std::string address, std::shared_ptr<const http::RestClient> rest,
                                               std::shared_ptr<const ExtensionApiFactory> extensions);

}  // namespace quillmark::vcd_client
