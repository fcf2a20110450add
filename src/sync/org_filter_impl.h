#pragma once

#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "sync/org_filter.h"
#include "sync/sso_plugin.h"
#include "sync/sync.h"
#include "vcd_client/open_api.h"

namespace quillmark::sync {

// The organisation filter: the set of organisations that have the UI plug-in,
// seeded from the management service at Start and then refreshed from Cloud
// Director by a tenant check that runs at once and every `UpdateInterval` of
// `clock`. Each organisation that leaves the set and then each one that enters
// it (never "System") is sent on the update channel; the check waits for the
// receiver to take each update, so the next check starts only after it.
//
// The set is guarded by a reader-writer lock and replaced before the updates
// go out, so readers already see the new set. Start is called once; Stop (also
// run by the destructor) wakes a waiting send, which withdraws its update and
// drops the rest of that check, and returns once the check's task has ended.
//
// Refuses an `UpdateInterval` that is not positive. `clock` and `source` must
// outlive the filter.
core::Result<std::unique_ptr<OrgFilter>> NewOrgFilter(core::Clock& clock, const OrgFilterConfig& config,
                                                      std::unique_ptr<SSOPlugin> plugin, SyncedOrgsSource& source);

// What the sync engine uses to build its filter: each filter gets its own
// accessor over `api` that has not yet found the plug-in. `clock` and `api` must
// outlive the filters built.
OrgFilterFactory NewOrgFilterFactory(core::Clock& clock, vcd_client::OpenAPI& api);

}  // namespace quillmark::sync
