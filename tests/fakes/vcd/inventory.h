#pragma once

// Compact state of the fake Cloud Director: the generated inventory and what the
// agent registered. Documents are rendered from it on demand (legacy_api.cc,
// cloud_api.cc). Not thread-safe: the server guards it with one shared mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "fakes/vcd/fake_vcd.h"

namespace quillmark::fakes::vcd {

enum class Kind : std::uint8_t {
  kSite, kOrg, kVdc, kVApp, kVm, kUser, kRole, kVimServer, kTemplate, kStorageProfile,
  kPlacementPolicy, kSizingPolicy, kPlugin, kRight, kService, kApiFilter, kToken, kNetwork,
  kProviderVdc, kCatalog,
};

// The URN prefix of a kind: "urn:vcloud:org:".
std::string_view UrnPrefix(Kind kind);
std::string Urn(Kind kind, const core::Uuid& id);
// The UUID at the end of a URN, or of a path segment such as "vapp-<uuid>".
std::optional<core::Uuid> TrailingUuid(std::string_view text);

struct UuidHash {
  std::size_t operator()(const core::Uuid& id) const noexcept;
};

struct Vm {
  core::Uuid id;
  std::string name;
  int cpus = 2;
  int memory_mb = 4096;
  bool extension_data = true;
  std::uint32_t serial = 0;  // position in the generated inventory; drives the varied fields
};

struct VApp {
  core::Uuid id;
  std::string name;
  std::uint32_t vdc = 0;
  std::vector<Vm> vms;
};

struct Vdc {
  core::Uuid id;
  std::string name;
  std::uint32_t org = 0;
  std::vector<std::uint32_t> vapps;
  std::vector<core::Uuid> templates;
  std::vector<core::Uuid> storage_profiles;
  std::vector<core::Uuid> placement_policies;
  std::vector<core::Uuid> sizing_policies;
};

struct User {
  core::Uuid id;
  std::string name;
  std::uint32_t org = 0;
  std::uint32_t role = 0;  // index into roles
};

struct Role {
  core::Uuid id;
  std::string name;
  std::uint32_t org = 0;
};

struct Org {
  core::Uuid id;
  std::string name;
  bool system = false;
  bool deleted = false;
  bool published = false;
  std::vector<std::uint32_t> vdcs;
  std::vector<std::uint32_t> users;
  std::vector<std::uint32_t> roles;
  std::vector<std::uint32_t> rights;  // indices into rights
};

struct VimServer {
  core::Uuid id;
  std::string name;
};

struct Right {
  core::Uuid id;
  std::string name;  // full name
  std::string description;
  std::string category;
  std::string bundle_key;
  std::string service_namespace;
};

// A legacy extension service, or the service behind a cloud API extension.
struct Service {
  core::Uuid id;
  bool cloud = false;
  bool deleted = false;
  std::string name;
  std::string namespace_;
  bool enabled = true;
  std::string routing_key;
  std::string exchange;
  std::vector<std::string> url_patterns;
  // cloud API extensions
  std::string vendor;
  std::string version;
  std::int64_t priority = 0;
  bool authorization_enabled = false;
  std::string description;
};

struct ApiFilter {
  core::Uuid id;
  VcdApiFilter record;
};

struct Ref {
  Kind kind;
  std::uint32_t index;  // for a VM: its vApp
};

struct Inventory {
  // Builds the whole inventory of `description`.
  explicit Inventory(const VcdDescription& description);

  std::uint64_t seed;
  core::Uuid site;
  std::vector<Org> orgs;
  std::vector<Vdc> vdcs;
  std::vector<VApp> vapps;
  std::vector<User> users;
  std::vector<Role> roles;
  std::vector<VimServer> vim_servers;
  std::vector<Right> rights;
  std::vector<Service> services;
  std::vector<ApiFilter> api_filters;
  std::vector<VcdExtensionToken> tokens;
  core::Uuid plugin;
  std::vector<core::Uuid> other_plugins;
  std::unordered_map<core::Uuid, Ref, UuidHash> index;
  std::uint64_t serial = 0;  // for identifiers made after generation

  // A fresh identifier of `kind` that no generated entity has.
  core::Uuid NewId(Kind kind);
  const Ref* Find(const core::Uuid& id) const;
  // The organisation / VDC / vApp / VM with that identifier (URN or bare UUID), live only.
  core::Result<std::uint32_t> FindOrg(std::string_view id) const;
  core::Result<std::uint32_t> FindVdc(std::string_view id) const;
  core::Result<std::uint32_t> FindVApp(std::string_view id) const;
  // vApp index and VM position.
  core::Result<std::pair<std::uint32_t, std::size_t>> FindVm(std::string_view id) const;
  bool OrgLive(std::uint32_t org) const { return !orgs[org].deleted; }
  // The organisation that owns an entity, for the resolver and access checks.
  std::optional<std::uint32_t> OwnerOrg(const Ref& ref) const;

  std::uint32_t AddRight(Right right);
  std::optional<std::uint32_t> RightByName(std::string_view name) const;
  // Rights named "{<namespace>}:...": they stay when their service is deleted, and a
  // service created again under the namespace lists them.
  std::vector<std::uint32_t> RightsOf(std::string_view service_namespace) const;
};

// Deterministic identifier of the n-th entity of a kind.
core::Uuid MakeId(std::uint64_t seed, Kind kind, std::uint64_t n);

}  // namespace quillmark::fakes::vcd
