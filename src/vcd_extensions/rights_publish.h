#pragma once

#include <memory>

#include "core/error.h"
#include "vcd_client/client.h"
#include "vcd_extensions/sso_extension.h"

namespace quillmark::vcd_extensions {

// Publishes the agent's extension rights into an organisation; the inventory
// walker calls it for every organisation before storing it. Thread-safe.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual core::Status PublishRightsIfNeeded(const vcd_client::AdminOrg& org) const = 0;
};

std::shared_ptr<const Publisher> NewPublisher(std::shared_ptr<const OrgBackupOperatorRight> right);

}  // namespace quillmark::vcd_extensions
