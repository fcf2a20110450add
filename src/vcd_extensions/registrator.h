#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "messaging/rmq.h"
#include "vcd_client/client.h"
#include "vcd_client/extension.h"
#include "vcd_client/extension_services.h"

namespace quillmark::vcd_extensions {

// Registers an API extension with Cloud Director, replacing an earlier
// registration of the same name, and attaches `extension` to the transport that
// Cloud Director forwards the extension's requests over. Runs once, at start-up,
// on one thread. A failure may leave behind what was already created; the next
// start removes it by name.
class Registrator {
 public:
  virtual ~Registrator() = default;
  virtual core::Result<std::unique_ptr<vcd_client::ExtensionService>> RegisterExtension(
      const vcd_client::ExtensionInfo& info, std::shared_ptr<vcd_client::Extension> extension) = 0;
};

// The names of a legacy extension service for brand B, extension N and URL suffix S.
struct LegacyServiceNames {
  std::string Name;        // N
  std::string Namespace;   // com.B.extension.N
  std::string Queue;       // BExtension.N.queue, also the binding key
  std::string Exchange;    // BExtension.N.exchange
  std::string UrlPattern;  // (/api/B/S)
};
LegacyServiceNames MakeLegacyServiceNames(std::string_view brand_name, const vcd_client::ExtensionInfo& info);

// Deliveries the broker hands out ahead of their acknowledgement on the sign-on channel.
inline constexpr int kSSOPrefetchCount = 16;

// What the AMQP consumer is set up with for a legacy service: a direct exchange,
// a queue bound with its own name, acknowledgements after handling, at most
// kSSOPrefetchCount deliveries unacknowledged.
messaging::HandlerConfig MakeHandlerConfig(const LegacyServiceNames& names);

// The legacy extension service, served over AMQP: the registration records the
// handler with `rmq`, whose Run declares the exchange and queue later.
// Fetches the extension-services collection through `client` at once.
// Errors: "failed to create ExtensionServiceHelper: ..." around
// "incorrect vcd extension registrator config: empty brand name" or the client's error.
// `rmq` must outlive the registrator.
core::Result<std::unique_ptr<Registrator>> NewRegistrator(std::string brand_name, const vcd_client::Client& client,
                                                          messaging::Rmq& rmq);

}  // namespace quillmark::vcd_extensions
