/*
 * Adapts a backup operator right to the Publisher interface: the call hands the organisation to
 * the shared right and returns its status unchanged, so whether anything is published is decided
 * by the right's implementation.
 */
#include "vcd_extensions/rights_publish.h"

#include <utility>

namespace quillmark::vcd_extensions {

namespace {

class RightsPublisher final : public Publisher {
 public:
  explicit RightsPublisher(std::shared_ptr<const OrgBackupOperatorRight> right) : right_(std::move(right)) {}
  core::Status PublishRightsIfNeeded(const vcd_client::AdminOrg& org) const override {
    return right_->PublishIfNotExists(org);
  }

 private:
  std::shared_ptr<const OrgBackupOperatorRight> right_;
};

}  // namespace

std::shared_ptr<const Publisher> NewPublisher(std::shared_ptr<const OrgBackupOperatorRight> right) {
  return std::make_shared<RightsPublisher>(std::move(right));
}

}  // namespace quillmark::vcd_extensions
