#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "vcd_client/records/vcd_records.h"
#include "vcd_client/records/vcd_json_records.h"

// The object model through which the agent reads the Cloud Director inventory.
// Every interface has an XML and a JSON implementation, chosen once when the
// client is built. Objects are immutable after construction and safe to share
// between threads; a navigation step sends a new request each time and builds a
// new object. Data() gives the record to be stored: a vcd:: record in the XML
// variant, a vcd_json:: record in the JSON variant (vApps and VMs hand out their
// own, held since they were read; the others a copy).
namespace quillmark::vcd_client {

class ExtensionServices;  // the extension-services API (its own component)
class RightReferences;

using VCloudData = std::variant<vcd::VCloud, vcd_json::VCloud>;
using AdminOrgData = std::variant<vcd::AdminOrg, vcd_json::AdminOrg>;
using AdminVdcData = std::variant<vcd::AdminVdc, vcd_json::AdminVdc>;
using VAppData = std::variant<vcd::VApp, vcd_json::VApp>;
using VMData = std::variant<vcd::Vm, vcd_json::VM>;
using UserData = std::variant<vcd::User, vcd_json::User>;
using RoleData = std::variant<vcd::Role, vcd_json::Role>;
using VimServerData = std::variant<vcd::VimServer, vcd_json::VimServer>;

// A plain copy of Cloud Director's AMQP settings.
struct AmqpSettings {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Exchange;
  std::string VHost;
  bool UseSSL = false;
  std::string Prefix;

  bool operator==(const AmqpSettings&) const = default;
};

class AdminOrg;
class AdminVdc;
class VApp;
class VM;
class User;
class Role;
class VimServer;

class AdminOrgRef {
 public:
  virtual ~AdminOrgRef() = default;
  // GETs the referenced organisation.
  virtual core::Result<std::shared_ptr<const AdminOrg>> Get() const = 0;
  virtual std::string Name() const = 0;
};

class AdminVdcRef {
 public:
  virtual ~AdminVdcRef() = default;
  virtual core::Result<std::shared_ptr<const AdminVdc>> Get() const = 0;
};

class VAppRef {
 public:
  virtual ~VAppRef() = default;
  virtual core::Result<std::shared_ptr<const VApp>> Get() const = 0;
};

class UserRef {
 public:
  virtual ~UserRef() = default;
  virtual core::Result<std::shared_ptr<const User>> Get() const = 0;
};

class RoleRef {
 public:
  virtual ~RoleRef() = default;
  virtual core::Result<std::shared_ptr<const Role>> Get() const = 0;
};

class VCloud {
 public:
  virtual ~VCloud() = default;
  virtual VCloudData Data() const = 0;
  // The organisation references, in document order; no request.
  virtual std::vector<std::shared_ptr<const AdminOrgRef>> GetAdminOrgList() const = 0;
};

class AdminOrg {
 public:
  virtual ~AdminOrg() = default;
  virtual AdminOrgData Data() const = 0;
  virtual std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const = 0;
  // The organisation's rights, built by the extension-services API over the
  // embedded right references; fails only when that API was not installed.
  virtual core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const = 0;
  virtual std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const = 0;
  virtual std::vector<std::shared_ptr<const UserRef>> GetUserList() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
};

class AdminVdc {
 public:
  virtual ~AdminVdc() = default;
  // A copy with the link list emptied.
  virtual AdminVdcData Data() const = 0;
  // Resource entities of exactly the vApp media type, in document order.
  virtual std::vector<std::shared_ptr<const VAppRef>> GetVAppList() const = 0;
  virtual std::string ID() const = 0;
};

class VApp {
 public:
  virtual ~VApp() = default;
  // Without its links and tasks and without the links of its VMs.
  virtual const VAppData& Data() const = 0;
  // The embedded VMs, in document order; no request.
  virtual std::vector<std::shared_ptr<const VM>> GetVmList() const = 0;
  virtual std::string ID() const = 0;
};

class VM {
 public:
  virtual ~VM() = default;
  // With the link list emptied.
  virtual const VMData& Data() const = 0;
  virtual bool HasExtensionData() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
};

class User {
 public:
  virtual ~User() = default;
  virtual UserData Data() const = 0;
  virtual std::string ID() const = 0;
};

class Role {
 public:
  virtual ~Role() = default;
  virtual RoleData Data() const = 0;
  virtual std::string ID() const = 0;
};

class VimServer {
 public:
  virtual ~VimServer() = default;
  virtual VimServerData Data() const = 0;
  virtual std::string ID() const = 0;
};

class VimServerReferences {
 public:
  virtual ~VimServerReferences() = default;
  // GETs every referenced server in order; the first failure ends it.
  virtual core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const = 0;
};

class SystemSettings {
 public:
  virtual ~SystemSettings() = default;
  virtual AmqpSettings GetAmqpSettings() const = 0;
};

class VMWExtension {
 public:
  virtual ~VMWExtension() = default;
  virtual core::Result<std::shared_ptr<ExtensionServices>> GetExtensionServices() const = 0;
  virtual core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const = 0;
  virtual core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const = 0;
};

class EntityResolver {
 public:
  virtual ~EntityResolver() = default;
  // Resolves the organisation's URN through the resolver and GETs it.
  virtual core::Result<std::shared_ptr<const AdminOrg>> GetAdminOrg(const std::string& id) const = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // No request: the resolver link of the session.
  virtual core::Result<std::shared_ptr<const EntityResolver>> GetEntityResolver() const = 0;
  virtual core::Result<std::shared_ptr<const VCloud>> GetVCloud() const = 0;
  virtual core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const = 0;
  virtual std::string LocationID() const = 0;
};

// The legacy API client. Thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  // GETs <address>/api/session; every call sends a new request.
  virtual core::Result<std::shared_ptr<const Session>> GetSession() const = 0;
};

}  // namespace quillmark::vcd_client
