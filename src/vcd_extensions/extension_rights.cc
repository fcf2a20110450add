/*
 * Finds or creates a right in one pass over the service's right references: the same loaded
 * collection is searched first and then used for the creation.
 */
#include "vcd_extensions/extension_rights.h"

#include <fmt/format.h>

namespace quillmark::vcd_extensions {

core::Result<vcd_client::ExtensionRight> CreateExtensionRightIfNeeded(vcd_client::ExtensionService& service,
                                                                    const std::string& name,
                                                                    const std::string& description,
                                                                    const std::string& category,
                                                                    const std::string& bundle_key) {
  auto refs = service.GetRightRefs();
  if (!refs) return core::Fail(refs.error());
  const std::string service_namespace = service.Namespace();
  // Doubled braces print as one, so namespace "ns" and name "r" give "{ns}:r".
  auto found = (*refs)->FindRightWithName(fmt::format("{{{}}}:{}", service_namespace, name));
  if (!found) return core::Fail(found.error());
  // The first star unwraps the Result, the second the match inside it. An existing right is
  // returned as it stands; its description, category and bundle key are not compared with the
  // arguments.
  if (*found) return **found;
  return (*refs)->CreateRight(vcd_client::ExtensionRightToRegister{name, description, category, bundle_key,
                                                                   service_namespace});
}

}  // namespace quillmark::vcd_extensions
