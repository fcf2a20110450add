/*
 * Implements the walk from a client to its session and on to the entities, as templates over a
 * format. ClientObject fetches the session, whose links lead to the vCloud, the extension and the
 * entity resolver; organisations, VDCs, vApps and VMs follow from there. Each object keeps its
 * record const, and those that lead further also share one Api object. Some getters only build
 * references from data already held, while others send requests and can fail.
 */
#pragma once

// The entity model's objects, written once over either variant (internal).
// A variant V says how its format reads; everything else is shared:
//   using Api                       XmlApi or JsonApi (model_support.h)
//   using Vm, VApp, AdminVdc, User, Role, VimServer, AdminOrg, OrgRef, VCloud,
//         VimServerReferences, SystemSettings, VMWExtension, ExtensionServices,
//         Session                   its records
//   Media(pair)                     its media type of a pair
//   Id(record), Vms(vapp), Vdcs(org), LocationId(session), HasExtensionData(vm)
//   StripVApp(vapp)                 what else than links a stored vApp leaves out
//   kWords                          the contexts its failures are wrapped in

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcd_client/client.h"
#include "vcd_client/media_types.h"
#include "vcd_client/model_support.h"

namespace quillmark::vcd_client::model {

// What a failure to get each entity is wrapped in; empty leaves it unwrapped.
struct Words {
  // JsonFormat fills these with designated initialisers, which must follow the declaration order,
  // so moving a member here breaks that table.
  std::string_view vapp, vdc, role, user, org, vim_server, vim_server_references, extension_services, system_settings,
      vcloud, vmw_extension, session;
};

// Records are stripped once, when read: Data() hands them out without a copy.
template <class V>
class VmObject final : public VM {
 public:
  // The links are cleared before the record goes into data_, because data_ is const and cannot be
  // changed afterwards.
  explicit VmObject(typename V::Vm record) : data_(Stripped(std::move(record))) {}
  const VMData& Data() const override { return data_; }
  bool HasExtensionData() const override { return V::HasExtensionData(Record()); }
  std::string ID() const override { return V::Id(Record()); }
  std::string Name() const override { return Record().Name; }

 private:
  static typename V::Vm Stripped(typename V::Vm record) {
    record.Link = {};
    return record;
  }
  // std::get throws when the variant holds another type; data_ is built from a V::Vm and never
  // reassigned, so the type matches.
  const typename V::Vm& Record() const { return std::get<typename V::Vm>(data_); }
  const VMData data_;
};

// A vApp with its VMs, which come embedded in the vApp's own record. The VM objects are made once
// in the constructor, so GetVmList sends no request and each call gives the same objects.
template <class V>
class VAppObject final : public VApp {
 public:
  explicit VAppObject(typename V::VApp record) : data_(Stripped(std::move(record))) {
    // Reads the stored record rather than the parameter, which has been moved from by now. Each
    // VmObject takes its own copy of its VM.
    const auto& vms = V::Vms(Record());
    vms_.reserve(vms.size());
    for (const auto& vm : vms) vms_.push_back(std::make_shared<const VmObject<V>>(vm));
  }
  const VAppData& Data() const override { return data_; }
  std::vector<std::shared_ptr<const VM>> GetVmList() const override { return vms_; }
  std::string ID() const override { return V::Id(Record()); }

 private:
  static typename V::VApp Stripped(typename V::VApp record) {
    record.Link = {};
    V::StripVApp(record);
    // The embedded VMs carry links of their own, and Data() hands out the whole vApp, so they are
    // cleared here as well.
    for (auto& vm : V::Vms(record)) vm.Link = {};
    return record;
  }
  const typename V::VApp& Record() const { return std::get<typename V::VApp>(data_); }
  const VAppData data_;
  std::vector<std::shared_ptr<const VM>> vms_;
};

template <class V>
using VAppRefObject = Ref<VAppRef, VApp, VAppObject<V>, typename V::VApp, typename V::Api>;

// Unlike VmObject and VAppObject, this keeps the record as it was read and strips links only from
// what Data() returns.
template <class V>
class AdminVdcObject final : public AdminVdc {
 public:
  AdminVdcObject(std::shared_ptr<const typename V::Api> api, typename V::AdminVdc record)
      : api_(std::move(api)), record_(std::move(record)) {}
  AdminVdcData Data() const override {
    // record_ is const, so the links are cleared on a copy. Every call copies the whole record;
    // hold on to the result rather than calling in a loop.
    typename V::AdminVdc copy = record_;
    copy.Link = {};
    return copy;
  }
  std::vector<std::shared_ptr<const VAppRef>> GetVAppList() const override {
    std::vector<std::shared_ptr<const VAppRef>> refs;
    for (const auto& entity : record_.ResourceEntities.ResourceEntity) {
      // Entities of other types are passed over and the order is kept: a vApp, a template and a
      // vApp give two references. With no vApp the list is empty, which is not an error.
      if (entity.Type == media::kVApp) {
        refs.push_back(std::make_shared<const VAppRefObject<V>>(api_, entity.Href, V::kWords.vapp));
      }
    }
    return refs;
  }
  std::string ID() const override { return V::Id(record_); }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::AdminVdc record_;
};

// Wraps a record that leads nowhere further, so it needs no Api. It serves users, roles and VIM
// servers alike.
template <class V, class Interface, class R>
class RecordObject final : public Interface {
 public:
  explicit RecordObject(R record) : record_(std::move(record)) {}
  // The return type is taken from the interface, so one template can override Data() in interfaces
  // that each return a different type.
  decltype(std::declval<const Interface&>().Data()) Data() const override { return record_; }
  std::string ID() const override { return V::Id(record_); }

 private:
  const R record_;
};

template <class V, class Interface, class Target, class R>
using RecordRef = Ref<Interface, Target, RecordObject<V, Target, R>, R, typename V::Api>;

template <class V>
class AdminOrgObject final : public AdminOrg {
 public:
  AdminOrgObject(std::shared_ptr<const typename V::Api> api, typename V::AdminOrg record)
      : api_(std::move(api)), record_(std::move(record)) {}
  AdminOrgData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const override {
    using VdcRef = Ref<AdminVdcRef, AdminVdc, AdminVdcObject<V>, typename V::AdminVdc, typename V::Api>;
    // The path to the VDC references differs between the formats, hence the accessor instead of a
    // member name.
    return RefsOf<VdcRef>(api_, V::Vdcs(record_), V::kWords.vdc);
  }
  core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const override {
    // The extension API is optional and may be null, so this test must stay ahead of the call. The
    // organisation's other getters do not make it.
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->RightReferencesOver(record_.RightReferences);
  }
  std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const override {
    using RoleRefObject = RecordRef<V, RoleRef, Role, typename V::Role>;
    return RefsOf<RoleRefObject>(api_, record_.RoleReferences.RoleReference, V::kWords.role);
  }
  std::vector<std::shared_ptr<const UserRef>> GetUserList() const override {
    using UserRefObject = RecordRef<V, UserRef, User, typename V::User>;
    return RefsOf<UserRefObject>(api_, record_.Users.UserReference, V::kWords.user);
  }
  std::string ID() const override { return V::Id(record_); }
  std::string Name() const override { return record_.Name; }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::AdminOrg record_;
};

// Has a class of its own because it also answers Name(), straight from the reference and without
// fetching the organisation. Get() stores nothing, so each call fetches afresh.
template <class V>
class AdminOrgRefObject final : public AdminOrgRef {
 public:
  AdminOrgRefObject(std::shared_ptr<const typename V::Api> api, typename V::OrgRef ref)
      : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminOrg>> Get() const override {
    return FetchObject<AdminOrgObject<V>, typename V::AdminOrg>(api_, ref_.Href, V::kWords.org);
  }
  std::string Name() const override { return ref_.Name; }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::OrgRef ref_;
};

template <class V>
class VCloudObject final : public VCloud {
 public:
  VCloudObject(std::shared_ptr<const typename V::Api> api, typename V::VCloud record)
      : api_(std::move(api)), record_(std::move(record)) {}
  VCloudData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminOrgRef>> GetAdminOrgList() const override {
    std::vector<std::shared_ptr<const AdminOrgRef>> refs;
    for (const auto& ref : record_.OrganizationReferences.OrganizationReference) {
      // Each object takes a copy of its reference, so it stays usable after this VCloudObject is
      // gone.
      refs.push_back(std::make_shared<const AdminOrgRefObject<V>>(api_, ref));
    }
    return refs;
  }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::VCloud record_;
};

template <class V>
class VimServerReferencesObject final : public VimServerReferences {
 public:
  VimServerReferencesObject(std::shared_ptr<const typename V::Api> api, typename V::VimServerReferences record)
      : api_(std::move(api)), record_(std::move(record)) {}
  // Fetches each server here, one after another, instead of giving references. The cost is one
  // request per entry, and an empty list gives an empty vector.
  core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const override {
    using Server = RecordObject<V, VimServer, typename V::VimServer>;
    std::vector<std::shared_ptr<const VimServer>> servers;
    for (const auto& ref : record_.VimServerReference) {
      auto server = FetchObject<Server, typename V::VimServer>(api_, ref.Href, V::kWords.vim_server);
      // The first failure ends the loop and drops the servers already read: if the second of three
      // fails, the caller gets only that error and the third is not requested.
      if (!server) return std::unexpected(std::move(server.error()));
      servers.push_back(std::move(*server));
    }
    return servers;
  }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::VimServerReferences record_;
};

template <class V>
class SystemSettingsObject final : public SystemSettings {
 public:
  explicit SystemSettingsObject(typename V::SystemSettings record) : record_(std::move(record)) {}
  AmqpSettings GetAmqpSettings() const override {
    const auto& s = record_.AmqpSettings;
    // Filled by position, so this order must match the declaration of AmqpSettings. Two swapped
    // fields of the same type would compile unnoticed.
    return AmqpSettings{s.Host, s.Port, s.Username, s.Exchange, s.VHost, s.UseSSL, s.Prefix};
  }

 private:
  const typename V::SystemSettings record_;
};

template <class V>
class VMWExtensionObject final : public VMWExtension {
 public:
  VMWExtensionObject(std::shared_ptr<const typename V::Api> api, typename V::VMWExtension record)
      : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<ExtensionServices>> GetExtensionServices() const override {
    const auto* link = FindLink(record_.Link, "down", V::Media(media::kExtensionServices));
    // FindLink gives null when no link has both the relation and the media type; this must be
    // tested before Href is read.
    if (link == nullptr) return core::Fail("ExtensionServices link is not found");
    auto services = Fetch<typename V::ExtensionServices>(*api_, link->Href, V::kWords.extension_services);
    if (!services) return std::unexpected(std::move(services.error()));
    // Checked after the fetch, so a missing link or a failed request is reported ahead of a
    // missing extension API.
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->ExtensionServicesOver(std::move(*services));
  }

  core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const override {
    // Two texts are passed: one is the error when the link is absent, the other is the context for
    // a failed fetch.
    return Follow<SystemSettingsObject<V>, typename V::SystemSettings>(
        api_, record_.Link, "down", V::Media(media::kSystemSettings), "SystemSettings link is not found",
        V::kWords.system_settings);
  }

  core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const override {
    return Follow<VimServerReferencesObject<V>, typename V::VimServerReferences>(
        api_, record_.Link, "down", V::Media(media::kVimServerReferences), "VimServerReference link is not found",
        V::kWords.vim_server_references);
  }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::VMWExtension record_;
};

// Finds an organisation by ID in two steps: ask the resolver URL for the entity's links, then
// fetch the organisation from the matching one.
template <class V>
class EntityResolverObject final : public EntityResolver {
 public:
  EntityResolverObject(std::shared_ptr<const typename V::Api> api, std::string url)
      : api_(std::move(api)), url_(std::move(url)) {}
  core::Result<std::shared_ptr<const AdminOrg>> GetAdminOrg(const std::string& id) const override {
    auto link = api_->RelatedEntityLink(url_, id, V::Media(media::kOrganization));
    // This failure names the ID, while one in the fetch below is wrapped in kWords.org, so the
    // text shows which step went wrong.
    if (!link) return core::Wrapf("failed to get link for org with ID " + id, std::move(link.error()));
    return FetchObject<AdminOrgObject<V>, typename V::AdminOrg>(api_, link->Href, V::kWords.org);
  }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const std::string url_;
};

template <class V>
class SessionObject final : public Session {
 public:
  SessionObject(std::shared_ptr<const typename V::Api> api, typename V::Session record)
      : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<const EntityResolver>> GetEntityResolver() const override {
    const auto* link = FindLink(record_.Link, "entityResolver", V::Media(media::kEntity));
    if (link == nullptr) return core::Fail("failed to find entity resolver link");
    // Only stores the URL and sends nothing, so a resolver that cannot be reached shows up later,
    // in GetAdminOrg.
    return std::make_shared<const EntityResolverObject<V>>(api_, link->Href);
  }

  // The three link-following getters read the links stored with this session. They do not refresh
  // it; call GetSession again for a newer one.
  core::Result<std::shared_ptr<const VCloud>> GetVCloud() const override {
    return Follow<VCloudObject<V>, typename V::VCloud>(api_, record_.Link, "down", V::Media(media::kVCloud),
                                                       "VCloud link is not found", V::kWords.vcloud);
  }

  core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const override {
    return Follow<VMWExtensionObject<V>, typename V::VMWExtension>(
        api_, record_.Link, "down", V::Media(media::kVMWExtension), "VMWExtension link is not found",
        V::kWords.vmw_extension);
  }

  std::string LocationID() const override { return V::LocationId(record_); }

 private:
  const std::shared_ptr<const typename V::Api> api_;
  const typename V::Session record_;
};

template <class V>
class ClientObject final : public Client {
 public:
  // The path is appended as it is, so `address` should hold the scheme and host without a trailing
  // slash, or the URL gets a double one.
  ClientObject(std::string address, typename V::Api api)
      : session_url_(std::move(address) + "/api/session"),
        api_(std::make_shared<const typename V::Api>(std::move(api))) {}
  // The client keeps no session: each call fetches a new one, and a caller that needs several
  // entities should reuse the result.
  core::Result<std::shared_ptr<const Session>> GetSession() const override {
    return FetchObject<SessionObject<V>, typename V::Session>(api_, session_url_, V::kWords.session);
  }

 private:
  const std::string session_url_;
  // Shared with the objects made from it, so a session or an organisation stays usable after the
  // client itself is destroyed.
  const std::shared_ptr<const typename V::Api> api_;
};

}  // namespace quillmark::vcd_client::model
