#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "sync/org_filter.h"
#include "sync/sync.h"
#include "vcd_client/client.h"

namespace quillmark::sync {

// Tombstones an organisation and every object in it (the object sink's
// DeleteWithOrgByOrgID): an unknown organisation only warns, a tombstoned one is
// left alone.
using DeleteOrgFunc = std::function<core::Status(std::string_view org_id)>;

// The deletion tracker. A run takes the organisations that the management
// service reports as disabled, leaves out those the filter covers now and those
// that still resolve in Cloud Director, and tombstones the rest. Any failure to
// read Cloud Director (the session, the cloud, any organisation reference)
// tombstones nothing. Thread-safe and stateless; everything it is given must
// outlive it.
std::unique_ptr<OrgDeleteTracker> NewOrgDeleteTracker(DeleteOrgFunc delete_org, const vcd_client::Client& vcd,
                                                      DiscovererOrgFilter& filter, SyncedOrgsSource& source);

// What the sync engine uses to build its tracker; `delete_org` and `vcd` must
// outlive the trackers built.
OrgDeleteTrackerFactory NewOrgDeleteTrackerFactory(DeleteOrgFunc delete_org, const vcd_client::Client& vcd);

}  // namespace quillmark::sync
