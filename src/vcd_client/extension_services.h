#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// The administrative extension-services API: services that Cloud Director
// forwards matching API requests to, and the rights of each service. Both API
// variants (XML and JSON) implement these interfaces; objects are made by the
// entity model (VMWExtension::GetExtensionServices) and by the cloud API client
// (OpenAPI::GetExtensionRightRefsById). All navigation follows the links of the
// documents; nothing is retried.
namespace quillmark::vcd_client {

struct NewExtensionService {
  std::string Name;
  std::string Namespace;
  std::string Queue;  // becomes the routing key
  std::string Exchange;
  std::string UrlPattern;
};

struct ExtensionRightToRegister {
  std::string Name;
  std::string Description;
  std::string Category;
  std::string BundleKey;
  std::string ServiceNamespace;
};

struct QueryExtensionServicesFilter {
  std::string Name;
  std::string Namespace;
};

struct QueryExtensionServicesParameters {
  std::optional<QueryExtensionServicesFilter> Filter;
  // Marks the filter values as URL-encoded: values are then escaped, so a name
  // can never add a term to the filter.
  bool FilterEncoded = false;
};

struct ExtensionRight {
  std::string ID;
  std::string Name;
  std::string Href;

  bool operator==(const ExtensionRight&) const = default;
};

// The rights of one extension service. Read-only; safe to share.
class ExtensionRightRefs {
 public:
  virtual ~ExtensionRightRefs() = default;
  // POSTs a new right to the list's "add" link and gives the created right.
  virtual core::Result<ExtensionRight> CreateRight(const ExtensionRightToRegister& right) = 0;
  // The first entry whose name equals `name` exactly (case-sensitive), fetched
  // by its href. No such entry: no right and no error.
  virtual core::Result<std::optional<ExtensionRight>> FindRightWithName(std::string_view name) = 0;
};

// One extension service. Disable replaces the record the object holds, so one
// object must not be disabled from two tasks at once.
class ExtensionService {
 public:
  virtual ~ExtensionService() = default;
  virtual core::Status Delete() = 0;
  // Sends the service back with Enabled false; its API filters stay as they are.
  virtual core::Status Disable() = 0;
  virtual core::Result<std::unique_ptr<ExtensionRightRefs>> GetRightRefs() = 0;
  virtual std::string Namespace() const = 0;
};

// The extension-services collection of the installation.
class ExtensionServices {
 public:
  virtual ~ExtensionServices() = default;
  virtual core::Result<std::unique_ptr<ExtensionService>> CreateService(const NewExtensionService& service) = 0;
  // Every service the query lists, each fetched by its href in the listed order.
  // The first failure ends the query; no partial list is given.
  virtual core::Result<std::vector<std::unique_ptr<ExtensionService>>> Query(
      const QueryExtensionServicesParameters& parameters) = 0;
};

// The rights granted to one organisation (from its embedded right references).
// Read-only; AddRight gives a new object and leaves this one as it is.
class RightReferences {
 public:
  virtual ~RightReferences() = default;
  // POSTs one right reference (its href) to the "add" link.
  virtual core::Result<std::unique_ptr<RightReferences>> AddRight(std::string_view href) = 0;
  // True when an entry has exactly this name.
  virtual bool HasRight(std::string_view name) const = 0;
};

// The query text of a listing: "filter" ("name==...;namespace==...") and
// "filterEncoded" ("true"), form-encoded, sorted by name; empty without either.
std::string QueryExtensionServicesText(const QueryExtensionServicesParameters& parameters);

}  // namespace quillmark::vcd_client
