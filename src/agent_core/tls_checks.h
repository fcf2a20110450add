#pragma once

// Internal to agent_core: the peer checks that run after the standard
// verification, on DER certificates.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/tls_config.h"
#include "core/clock.h"
#include "core/error.h"

namespace quillmark::agent_core {

// Every digest of `pins` ("+"-joined) must match a certificate the server sent.
core::Status VerifyCertPinning(const std::vector<std::string>& certs_der, std::string_view pins);

// Chains run from the server's certificate up to a trusted root.
core::Status VerifyChainCRLs(const std::vector<std::vector<std::string>>& chains, CRLStoragePtr storage,
                             const std::shared_ptr<Logger>& logger, core::Clock& clock);

}  // namespace quillmark::agent_core
