/*
 * Holds the media types that the model objects match links against, as pairs of an XML and a JSON
 * name. Shared code names a pair, and the variant's Media() picks its half.
 */
#pragma once

#include <string_view>

namespace quillmark::vcd_client::media {

// The pairs below are filled by position, XML first. Swapped halves would still compile, but link
// lookups would then search for the other format's type.
struct Pair {
  std::string_view xml;
  std::string_view json;
};

inline constexpr Pair kVCloud{"application/vnd.vmware.admin.vcloud+xml", "application/vnd.vmware.admin.vcloud+json"};
inline constexpr Pair kVMWExtension{"application/vnd.vmware.admin.vmwExtension+xml",
                                    "application/vnd.vmware.admin.vmwExtension+json"};
// Matched together with the relation "entityResolver", whereas the other session links are looked
// up under "down".
inline constexpr Pair kEntity{"application/vnd.vmware.vcloud.entity+xml", "application/vnd.vmware.vcloud.entity+json"};
inline constexpr Pair kVimServerReferences{"application/vnd.vmware.admin.vmwVimServerReferences+xml",
                                           "application/vnd.vmware.admin.vmwVimServerReferences+json"};
inline constexpr Pair kSystemSettings{"application/vnd.vmware.admin.systemSettings+xml",
                                      "application/vnd.vmware.admin.systemSettings+json"};
inline constexpr Pair kExtensionServices{"application/vnd.vmware.admin.extensionServices+xml",
                                         "application/vnd.vmware.admin.extensionServices+json"};
// Selects the organisation's link when an entity is resolved by its ID.
inline constexpr Pair kOrganization{"application/vnd.vmware.admin.organization+xml",
                                    "application/vnd.vmware.admin.organization+json"};
// Both variants select vApps by the XML media type.
inline constexpr std::string_view kVApp = "application/vnd.vmware.vcloud.vApp+xml";

}  // namespace quillmark::vcd_client::media
