// The management service's answers and error bodies, through its client over a
// peer that answers with the input's pieces in turn; the first byte picks the call.
#include <memory>

#include "core/context.h"
#include "harness.h"
#include "management/management_service.h"
#include "scripted_peer.h"

namespace quillmark::fuzz {

void FuzzOne(std::string_view data) {
  const auto [call, script] = Select(data, 5);
  auto service = management::NewManagementService(std::make_shared<ScriptedPeer>(script));
  const core::Context ctx;
  const core::Uuid vcd_id(std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  switch (call) {
    case 0: (void)service->SyncConfig(ctx); break;
    case 1: {
      management::SyncObjectsRequest request;
      request.vcd_id = vcd_id;
      (void)service->SyncObjects(ctx, request);
      break;
    }
    case 2: (void)service->GetSyncedOrgs(ctx, vcd_id, true); break;
    case 3: (void)service->DisableOrg(ctx, vcd_id, "urn:vcloud:org:1"); break;
    default: (void)service->IssueSSOLinkForUser(ctx, "urn:vcloud:user:1", "en", std::nullopt);
  }
}

}  // namespace quillmark::fuzz
