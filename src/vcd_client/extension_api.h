#pragma once

#include <memory>

#include "http/rest_client.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/records/vcd_json_records.h"
#include "vcd_client/transport.h"

namespace quillmark::vcd_client {

class ExtensionServices;
class RightReferences;

// Builds the objects of the extension-services and rights API, which live in
// their own component above this one. The entity model fetches the documents
// and hands them over together with its transport or REST layer.
class ExtensionApiFactory {
 public:
  virtual ~ExtensionApiFactory() = default;
  // Over the fetched extension-services document.
  virtual std::shared_ptr<ExtensionServices> XmlExtensionServices(std::shared_ptr<const TransportFacade> transport,
                                                                  vcd::ExtensionServices services) const = 0;
  virtual std::shared_ptr<ExtensionServices> JsonExtensionServices(std::shared_ptr<const http::RestClient> rest,
                                                                   vcd_json::ExtensionServices services) const = 0;
  // The organisation's embedded right references.
  virtual std::shared_ptr<RightReferences> XmlRightReferences(std::shared_ptr<const TransportFacade> transport,
                                                              vcd::RightReferences rights) const = 0;
  virtual std::shared_ptr<RightReferences> JsonRightReferences(std::shared_ptr<const http::RestClient> rest,
                                                               vcd_json::RightRefs rights) const = 0;
};

}  // namespace quillmark::vcd_client
