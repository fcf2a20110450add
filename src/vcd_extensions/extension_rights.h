#pragma once

#include <string>

#include "core/error.h"
#include "vcd_client/extension_services.h"

namespace quillmark::vcd_extensions {

// Gives the right `name` of `service`, creating it when it does not exist yet.
// The right is looked up by its full name "{<service namespace>}:<name>" and
// created with the short name, the given texts and the service's namespace.
// Errors of the service's rights API are given unchanged.
core::Result<vcd_client::ExtensionRight> CreateExtensionRightIfNeeded(vcd_client::ExtensionService& service,
                                                                    const std::string& name,
                                                                    const std::string& description,
                                                                    const std::string& category,
                                                                    const std::string& bundle_key);

}  // namespace quillmark::vcd_extensions
