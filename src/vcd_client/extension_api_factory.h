#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "http/rest_client.h"
#include "vcd_client/extension_api.h"
#include "vcd_client/extension_services.h"
#include "vcd_client/transport.h"

namespace quillmark::vcd_client {

// Builds the extension-services and rights objects of both variants for the
// entity model (VMWExtension::GetExtensionServices, AdminOrg::GetRightReferences).
std::shared_ptr<const ExtensionApiFactory> NewExtensionApiFactory();

// GETs the XML rights list at `url` through `transport`.
// Failure: "failed to get extension right refs: <cause>".
core::Result<std::unique_ptr<ExtensionRightRefs>> GetXmlExtensionRightRefs(
    std::shared_ptr<const TransportFacade> transport, const std::string& url);

}  // namespace quillmark::vcd_client
