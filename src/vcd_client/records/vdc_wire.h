#pragma once

// The VDC record as stored and pushed to the management service: built by the
// object mapping from a VDC and its compute policies, never decoded from
// Cloud Director.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vcd_client/records/record_types.h"

namespace quillmark::vcd_wire {

#define QM_WIRE_StorageProfile(F)    \
  F(std::string, Name, Json("name")) \
  F(std::string, ID, Json("id"))
QM_RECORD(QM_WIRE_, StorageProfile)

#define QM_WIRE_ComputePolicy(F)                                  \
  F(std::string, Name, Json("name"))                              \
  F(std::string, ID, Json("id"))                                  \
  F(bool, HasSizing, Json("has_sizing"))                          \
  F(std::optional<std::uint64_t>, Memory, Json("memory"))         \
  F(std::optional<std::uint64_t>, CpuCount, Json("cpu_count"))    \
  F(std::optional<std::uint64_t>, CorePerSocket, Json("cores_per_socket"))
QM_RECORD(QM_WIRE_, ComputePolicy)

// "network_names" is the one list stored as [] when empty; the others are null.
#define QM_WIRE_VDC(F)                                                                     \
  F(std::string, ID, Json("id"))                                                           \
  F(std::string, Name, Json("name"))                                                       \
  F(std::vector<std::string>, VAppIDs, Json("vapp_ids"))                                   \
  F(std::vector<std::string>, NetworkNames, Json("network_names").EmptyAsArray())          \
  F(std::vector<vcd_wire::StorageProfile>, StorageProfiles, Json("storage_profiles"))      \
  F(std::vector<vcd_wire::ComputePolicy>, PlacementPolicies, Json("placement_policies"))   \
  F(std::vector<vcd_wire::ComputePolicy>, SizingPolicies, Json("sizing_policies"))         \
  F(std::optional<std::string>, DefaultPlacementPolicyID, Json("default_placement_policy_id")) \
  F(std::optional<std::string>, DefaultSizingPolicyID, Json("default_sizing_policy_id"))
QM_RECORD(QM_WIRE_, VDC)

}  // namespace quillmark::vcd_wire
