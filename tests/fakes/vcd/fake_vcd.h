#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillmark::fakes {

// The inventory a fake Cloud Director generates. Identifiers depend only on the
// description (and the seed), so two fakes built from one description agree.
struct VcdDescription {
  int orgs = 2;                 // tenant organisations, named org-1, org-2, ...
  int vdcs_per_org = 1;
  int vapps_per_vdc = 2;
  int vms_per_vapp = 2;
  int templates_per_vdc = 1;    // vApp templates listed among a VDC's resource entities
  int users_per_org = 2;
  int roles_per_org = 2;
  int vcenters = 1;
  int storage_profiles_per_vdc = 2;
  int vm_storage_profiles_per_vdc = 1;  // the first ones; the others apply to other entity types
  int placement_policies_per_vdc = 1;
  int sizing_policies_per_vdc = 2;
  // The UI plug-in is published to the first `published_orgs` tenant organisations; -1: all.
  int published_orgs = -1;
  bool system_org = true;         // the provider organisation "System" is listed too
  bool publish_to_system = false;
  // Every n-th VM (1-based, over the whole inventory) has no extension section; 0: none.
  int vm_without_extension_every = 0;
  std::uint64_t seed = 1;
};

// What GET /api/versions offers.
struct VcdVersions {
  bool deprecate_37_1 = false;
  bool offer_37_1 = true;
  bool offer_39_0 = true;
  bool provider_login_url = true;  // false: the 37.1 entry has no ProviderLoginUrl
  std::vector<std::string> others = {"35.0", "36.0", "37.0", "38.0"};
};

// The UI plug-ins installed; the one named `name` is published per the description.
struct VcdPluginSettings {
  std::string name = "Halcyra";
  bool installed = true;
  bool enabled = true;
  std::string status = "ready";
  bool tenant_scoped = true;
  int other_plugins = 1;  // listed before it
};

// One request as the fake received it (before faults and latency applied).
struct VcdRequest {
  std::string method;
  std::string path;   // decoded, without the query
  std::string query;  // raw, without "?"
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  std::string Param(const std::string& name) const;
};

// A fault given instead of the normal answer to matching requests.
struct VcdFault {
  enum class Kind {
    kStatus,     // answer `status` with `body` (empty: a Cloud Director error document)
    kDrop,       // close the connection without an answer
    kMalformed,  // the normal answer, cut in the middle of the document
    kSlow,       // the normal answer, `delay` late
  };
  Kind kind = Kind::kStatus;
  std::string method;  // empty: any method
  std::string path;    // exact path; a trailing '*' matches every path with that prefix
  int status = 500;
  std::string body;
  std::string content_type;  // empty: the error document's type
  int times = 1;             // how many requests it hits; negative: all
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to a kStatus answer ("Retry-After")
  std::chrono::milliseconds delay{0};                             // kSlow
  // Ends then, however many of `times` are left.
  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
};

// The parts of a VM that tests change.
struct VcdVmShape {
  std::string name;
  int cpus = 2;
  int memory_mb = 4096;
  bool extension_data = true;
};

// An entity the agent's walk finds, with what its record must show.
struct VcdEntity {
  enum class Kind { kVimServer, kOrg, kUser, kRole, kVdc, kVApp, kVm };
  Kind kind = Kind::kOrg;
  std::string id;
  std::string org_id;  // empty for vCenter servers and organisations
  std::string name;
  std::string role = {};    // users: the role's name
  int cpus = 0;             // VMs
  int memory_mb = 0;        // VMs
  std::vector<std::string> vapp_ids = {};  // VDCs
};

// Snapshots of what the agent created through the API.
struct VcdExtensionService {
  std::string id;
  std::string name;
  std::string namespace_;
  bool enabled = false;
  std::string routing_key;
  std::string exchange;
  std::vector<std::string> url_patterns;
  std::vector<std::string> rights;  // full right names
};
struct VcdCloudExtension {
  std::string id;
  std::string name;
  std::string vendor;
  std::string version;
  int priority = 0;
  bool enabled = false;
  bool authorization_enabled = false;
  std::vector<std::string> rights;
};
struct VcdApiFilter {
  std::string id;
  std::string external_system_id;
  std::string external_system_name;
  std::string url_pattern;
  std::string url_scope;
};
struct VcdExtensionToken {
  std::string id;
  std::string name;
  std::string type;
  std::string extension_id;
  std::string token;
};

// The MQTT broker behind /messaging/mqtt: a WebSocket listener (Mosquitto's
// "protocol websockets"), plain or over TLS.
struct VcdMqttBroker {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: no broker; the path answers 404
  bool tls = false;
  std::string ca_file;  // with tls: the broker's authority; empty: any certificate
};

// A Cloud Director for tests, the simulator and benchmarks: HTTPS on a loopback
// port with a throw-away authority, the legacy API in its XML and JSON forms
// (chosen by the request's Accept header), the cloud API, session login with the
// system administrator's Basic credentials, and an inventory generated from a
// VcdDescription that tests change between walks. Documents are rendered on demand
// from compact state, so large inventories stay cheap.
//
// /messaging/mqtt takes a WebSocket upgrade (with a valid bearer token, as for the
// API) and relays the connection byte for byte to the configured broker, as Cloud
// Director serves its own broker there; the broker checks the MQTT credentials.
//
// Every request except /api/versions and the login needs a valid bearer token
// ("Authorization" or "x-vcloud-authorization"); an expired one gets 401. A
// version in Accept that /api/versions does not offer gets 406.
//
// Thread-safe: requests are served by a pool of threads; every method may be
// called while requests are in flight. The destructor stops the server.
class FakeVcd {
 public:
  struct Options {
    VcdDescription inventory;
    VcdVersions versions;
    VcdPluginSettings plugin;
    std::string login = "administrator";
    std::string password;  // empty: a random one, see Password()
    int threads = 4;
    std::chrono::microseconds latency{0};  // added to every answer
    bool record_requests = true;           // keep the request log (counters are always kept)
    int max_page_size = 128;               // cloud API pages hold at most this many values
    std::string amqp_host = "127.0.0.1";
    int amqp_port = 5672;
    std::string amqp_exchange = "systemExchange";
    std::string amqp_vhost = "/";
    bool amqp_use_ssl = false;
    // JSON variant: links write their absent members (type, name, id) as null, as
    // the real service does.
    bool json_nulls = false;
    // Untidy habits of the real service that would disturb other tests:
    bool fractional_numbers = false;      // cloud API pages give "pageCount" as a fraction (2.9)
    bool paged_extension_list = false;    // the API extension list comes in pages like the others
    bool joined_link_headers = false;     // the Link headers of one answer joined by commas
    bool rebound_prefixes = false;        // XML documents bind the vCloud namespace to other prefixes
    VcdMqttBroker mqtt_broker;
    // Called when the cloud API issues an extension token, with no lock of the fake
    // held; Cloud Director's broker accepts the token from then on (user name
    // "<vendor>/<name>/<version>"), so the simulator adds the account to its broker here.
    std::function<void(const VcdCloudExtension& extension, const VcdExtensionToken& token)> on_extension_token;
  };

  static core::Result<std::unique_ptr<FakeVcd>> Start(Options options);
  ~FakeVcd();
  FakeVcd(const FakeVcd&) = delete;
  FakeVcd& operator=(const FakeVcd&) = delete;

  // "https://127.0.0.1:<port>", no trailing slash.
  std::string BaseUrl() const;
  int Port() const;
  // PEM file of the authority that signed the server certificate.
  std::string CaFile() const;
  const std::string& Login() const;
  const std::string& Password() const;
  // "System@<installation uuid>"
  std::string LocationId() const;

  // Tokens. Expired tokens get 401 from then on; the next login issues a new one.
  void ExpireTokens();
  int TokensIssued() const;

  // Latency added to every answer, waited for without holding any lock.
  void SetLatency(std::chrono::microseconds latency);
  void AddFault(VcdFault fault);
  void ClearFaults();

  // Request log (empty with record_requests off) and counters.
  std::vector<VcdRequest> Requests() const;
  void ClearRequests();
  // Requests served so far, and per route ("GET /api/vApp/{id}", "POST /api/sessions", ...).
  std::uint64_t RequestCount() const;
  std::map<std::string, std::uint64_t> RouteCounts() const;

  // Inventory, as identifiers (URNs) in document order. Deleted organisations are not listed.
  std::vector<std::string> OrgIds() const;  // tenant organisations and, when listed, System
  std::vector<std::string> TenantOrgIds() const;  // without System
  std::string OrgName(const std::string& org_id) const;
  std::vector<std::string> VdcIds(const std::string& org_id) const;
  std::vector<std::string> VAppIds(const std::string& vdc_id) const;
  std::vector<std::string> VmIds(const std::string& vapp_id) const;
  std::vector<std::string> UserIds(const std::string& org_id) const;
  std::vector<std::string> RoleIds(const std::string& org_id) const;
  std::vector<std::string> VimServerIds() const;
  std::string PluginId() const;
  bool PluginPublished(const std::string& org_id) const;
  std::size_t VmCount() const;

  // Mutations between walks. Unknown identifiers fail with "unknown <kind> <id>".
  core::Result<std::string> AddVm(const std::string& vapp_id, const VcdVmShape& shape);
  core::Status ChangeVm(const std::string& vm_id, const VcdVmShape& shape);
  core::Status DeleteVm(const std::string& vm_id);
  core::Status MoveVApp(const std::string& vapp_id, const std::string& to_vdc_id);
  core::Status RenameRole(const std::string& role_id, const std::string& name);
  core::Status SetPluginPublished(const std::string& org_id, bool published);
  core::Status DeleteOrg(const std::string& org_id);
  void SetPluginSettings(const VcdPluginSettings& settings);
  core::Result<std::string> AddVApp(const std::string& vdc_id, const std::string& name);
  // Its VMs go with it.
  core::Status DeleteVApp(const std::string& vapp_id);
  // A new user holds the organisation's first role.
  core::Result<std::string> AddUser(const std::string& org_id, const std::string& name);
  core::Status RenameUser(const std::string& user_id, const std::string& name);
  core::Status DeleteUser(const std::string& user_id);
  core::Result<std::string> AddRole(const std::string& org_id, const std::string& name);
  // Refused while a user holds the role.
  core::Status DeleteRole(const std::string& role_id);
  // What a walk finds now, in one consistent view: the vCenter servers, and every
  // live organisation with the plug-in published and its users, roles, VDCs,
  // vApps and VMs (those with an extension section).
  std::vector<VcdEntity> Walked() const;

  // What the agent created.
  std::vector<VcdExtensionService> ExtensionServices() const;
  std::vector<VcdCloudExtension> CloudExtensions() const;
  std::vector<VcdApiFilter> ApiFilters() const;
  std::vector<VcdExtensionToken> ExtensionTokens() const;
  // Names of the rights published into an organisation.
  std::vector<std::string> OrgRights(const std::string& org_id) const;

  // Error bodies of Cloud Director, for faults.
  static std::string ErrorDocument(int status, const std::string& message);
  // The database failure that Cloud Director reports for a duplicate row.
  static std::string DuplicateKeyErrorDocument();
  static std::string HtmlErrorPage(int status);

 private:
  struct Impl;
  explicit FakeVcd(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::fakes
