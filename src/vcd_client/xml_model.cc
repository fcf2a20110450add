#include <utility>

#include "vcd_client/entity_links.h"
#include "vcd_client/entity_model.h"
#include "vcd_client/media_types.h"
#include "vcd_client/record_codec.h"

namespace quillmark::vcd_client {
namespace {

struct XmlApi {
  std::shared_ptr<const TransportFacade> transport;
  std::shared_ptr<const ExtensionApiFactory> extensions;
};
using Api = std::shared_ptr<const XmlApi>;

// GETs `url` into a new record; a failure is wrapped in `context` unless empty.
template <class T>
core::Result<T> Fetch(const XmlApi& api, const std::string& url, std::string_view context) {
  T record;
  if (auto st = api.transport->Get(url, XmlInto(record)); !st) {
    if (context.empty()) return std::unexpected(std::move(st.error()));
    return core::Wrapf(context, std::move(st.error()));
  }
  return record;
}

core::Error NoExtensionApi() { return core::Error("extension services API is not available"); }

class XmlVm final : public VM {
 public:
  explicit XmlVm(vcd::Vm record) : record_(std::move(record)) {}
  VMData Data() const override {
    vcd::Vm copy = record_;
    copy.Link = {};
    return copy;
  }
  bool HasExtensionData() const override { return record_.VCloudExtension.has_value(); }
  std::string ID() const override { return record_.Id; }
  std::string Name() const override { return record_.Name; }

 private:
  const vcd::Vm record_;
};

class XmlVApp final : public VApp {
 public:
  explicit XmlVApp(vcd::VApp record) : record_(std::move(record)) {}
  VAppData Data() const override {
    vcd::VApp copy = record_;
    copy.Link = {};
    copy.Tasks.reset();
    for (vcd::Vm& vm : copy.Children.Vm) vm.Link = {};
    return copy;
  }
  std::vector<std::shared_ptr<const VM>> GetVmList() const override {
    std::vector<std::shared_ptr<const VM>> vms;
    vms.reserve(record_.Children.Vm.size());
    for (const vcd::Vm& vm : record_.Children.Vm) vms.push_back(std::make_shared<XmlVm>(vm));
    return vms;
  }
  std::string ID() const override { return record_.Id; }

 private:
  const vcd::VApp record_;
};

class XmlVAppRef final : public VAppRef {
 public:
  XmlVAppRef(Api api, std::string href) : api_(std::move(api)), href_(std::move(href)) {}
  core::Result<std::shared_ptr<const VApp>> Get() const override {
    auto record = Fetch<vcd::VApp>(*api_, href_, "failed get VApp");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlVApp>(std::move(*record));
  }

 private:
  const Api api_;
  const std::string href_;
};

class XmlAdminVdc final : public AdminVdc {
 public:
  XmlAdminVdc(Api api, vcd::AdminVdc record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminVdcData Data() const override {
    vcd::AdminVdc copy = record_;
    copy.Link = {};
    return copy;
  }
  std::vector<std::shared_ptr<const VAppRef>> GetVAppList() const override {
    std::vector<std::shared_ptr<const VAppRef>> refs;
    for (const vcd::ResourceEntity& entity : record_.ResourceEntities.ResourceEntity) {
      if (entity.Type == media::kVApp) refs.push_back(std::make_shared<XmlVAppRef>(api_, entity.Href));
    }
    return refs;
  }
  std::string ID() const override { return record_.Id; }

 private:
  const Api api_;
  const vcd::AdminVdc record_;
};

class XmlAdminVdcRef final : public AdminVdcRef {
 public:
  XmlAdminVdcRef(Api api, vcd::AdminVdcRef ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminVdc>> Get() const override {
    auto record = Fetch<vcd::AdminVdc>(*api_, ref_.Href, "failed get vdc");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlAdminVdc>(api_, std::move(*record));
  }

 private:
  const Api api_;
  const vcd::AdminVdcRef ref_;
};

class XmlUser final : public User {
 public:
  explicit XmlUser(vcd::User record) : record_(std::move(record)) {}
  UserData Data() const override { return record_; }
  std::string ID() const override { return record_.Id; }

 private:
  const vcd::User record_;
};

class XmlUserRef final : public UserRef {
 public:
  XmlUserRef(Api api, vcd::UserReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const User>> Get() const override {
    auto record = Fetch<vcd::User>(*api_, ref_.Href, "failed get user");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlUser>(std::move(*record));
  }

 private:
  const Api api_;
  const vcd::UserReference ref_;
};

class XmlRole final : public Role {
 public:
  explicit XmlRole(vcd::Role record) : record_(std::move(record)) {}
  RoleData Data() const override { return record_; }
  std::string ID() const override { return record_.Id; }

 private:
  const vcd::Role record_;
};

class XmlRoleRef final : public RoleRef {
 public:
  XmlRoleRef(Api api, vcd::RoleReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const Role>> Get() const override {
    auto record = Fetch<vcd::Role>(*api_, ref_.Href, "failed get role");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlRole>(std::move(*record));
  }

 private:
  const Api api_;
  const vcd::RoleReference ref_;
};

class XmlAdminOrg final : public AdminOrg {
 public:
  XmlAdminOrg(Api api, vcd::AdminOrg record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminOrgData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const override {
    std::vector<std::shared_ptr<const AdminVdcRef>> refs;
    for (const vcd::AdminVdcRef& ref : record_.Vdcs.Vdc) refs.push_back(std::make_shared<XmlAdminVdcRef>(api_, ref));
    return refs;
  }
  core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const override {
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->extensions->XmlRightReferences(api_->transport, record_.RightReferences);
  }
  std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const override {
    std::vector<std::shared_ptr<const RoleRef>> refs;
    for (const vcd::RoleReference& ref : record_.RoleReferences.RoleReference) {
      refs.push_back(std::make_shared<XmlRoleRef>(api_, ref));
    }
    return refs;
  }
  std::vector<std::shared_ptr<const UserRef>> GetUserList() const override {
    std::vector<std::shared_ptr<const UserRef>> refs;
    for (const vcd::UserReference& ref : record_.Users.UserReference) {
      refs.push_back(std::make_shared<XmlUserRef>(api_, ref));
    }
    return refs;
  }
  std::string ID() const override { return record_.Id; }
  std::string Name() const override { return record_.Name; }

 private:
  const Api api_;
  const vcd::AdminOrg record_;
};

core::Result<std::shared_ptr<const AdminOrg>> FetchAdminOrg(const Api& api, const std::string& href) {
  auto record = Fetch<vcd::AdminOrg>(*api, href, "failed get AdminOrg");
  if (!record) return std::unexpected(std::move(record.error()));
  return std::make_shared<XmlAdminOrg>(api, std::move(*record));
}

class XmlAdminOrgRef final : public AdminOrgRef {
 public:
  XmlAdminOrgRef(Api api, vcd::OrganizationReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminOrg>> Get() const override { return FetchAdminOrg(api_, ref_.Href); }
  std::string Name() const override { return ref_.Name; }

 private:
  const Api api_;
  const vcd::OrganizationReference ref_;
};

class XmlVCloud final : public VCloud {
 public:
  XmlVCloud(Api api, vcd::VCloud record) : api_(std::move(api)), record_(std::move(record)) {}
  VCloudData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminOrgRef>> GetAdminOrgList() const override {
    std::vector<std::shared_ptr<const AdminOrgRef>> refs;
    for (const vcd::OrganizationReference& ref : record_.OrganizationReferences.OrganizationReference) {
      refs.push_back(std::make_shared<XmlAdminOrgRef>(api_, ref));
    }
    return refs;
  }

 private:
  const Api api_;
  const vcd::VCloud record_;
};

class XmlVimServer final : public VimServer {
 public:
  explicit XmlVimServer(vcd::VimServer record) : record_(std::move(record)) {}
  VimServerData Data() const override { return record_; }
  std::string ID() const override { return record_.Id; }

 private:
  const vcd::VimServer record_;
};

class XmlVimServerReferences final : public VimServerReferences {
 public:
  XmlVimServerReferences(Api api, vcd::VimServerReferences record) : api_(std::move(api)), record_(std::move(record)) {}
  core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const override {
    std::vector<std::shared_ptr<const VimServer>> servers;
    for (const vcd::VimServerRef& ref : record_.VimServerReference) {
      auto record = Fetch<vcd::VimServer>(*api_, ref.Href, "failed to get VimServer by reference");
      if (!record) return std::unexpected(std::move(record.error()));
      servers.push_back(std::make_shared<XmlVimServer>(std::move(*record)));
    }
    return servers;
  }

 private:
  const Api api_;
  const vcd::VimServerReferences record_;
};

class XmlSystemSettings final : public SystemSettings {
 public:
  explicit XmlSystemSettings(vcd::SystemSettings record) : record_(std::move(record)) {}
  AmqpSettings GetAmqpSettings() const override {
    const vcd::AmqpSettings& s = record_.AmqpSettings;
    return AmqpSettings{s.Host, s.Port, s.Username, s.Exchange, s.VHost, s.UseSSL, s.Prefix};
  }

 private:
  const vcd::SystemSettings record_;
};

class XmlVMWExtension final : public VMWExtension {
 public:
  XmlVMWExtension(Api api, vcd::VMWExtension record) : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<ExtensionServices>> GetExtensionServices() const override {
    const vcd::Link* link = FindLink(record_.Link, "down", media::kExtensionServices.xml);
    if (link == nullptr) return core::Fail("ExtensionServices link is not found");
    // The extension-services document is a plain list of links, like this one.
    auto services = Fetch<vcd::VMWExtension>(*api_, link->Href, "failed to get ExtensionServices");
    if (!services) return std::unexpected(std::move(services.error()));
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->extensions->XmlExtensionServices(api_->transport, std::move(services->Link));
  }

  core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const override {
    const vcd::Link* link = FindLink(record_.Link, "down", media::kSystemSettings.xml);
    if (link == nullptr) return core::Fail("SystemSettings link is not found");
    auto record = Fetch<vcd::SystemSettings>(*api_, link->Href, "failed to get SystemSettings");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlSystemSettings>(std::move(*record));
  }

  core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const override {
    const vcd::Link* link = FindLink(record_.Link, "down", media::kVimServerReferences.xml);
    if (link == nullptr) return core::Fail("VimServerReference link is not found");
    auto record = Fetch<vcd::VimServerReferences>(*api_, link->Href, "failed to get VimServerReferences");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlVimServerReferences>(api_, std::move(*record));
  }

 private:
  const Api api_;
  const vcd::VMWExtension record_;
};

class XmlEntityResolver final : public EntityResolver {
 public:
  XmlEntityResolver(Api api, std::string url) : api_(std::move(api)), url_(std::move(url)) {}
  core::Result<std::shared_ptr<const AdminOrg>> GetAdminOrg(const std::string& id) const override {
    auto link = RelatedEntityLinkXml(*api_->transport, url_, id, media::kOrganization.xml);
    if (!link) return core::Wrapf("failed to get link for org with ID " + id, std::move(link.error()));
    return FetchAdminOrg(api_, link->Href);
  }

 private:
  const Api api_;
  const std::string url_;
};

class XmlSession final : public Session {
 public:
  XmlSession(Api api, vcd::Session record) : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<const EntityResolver>> GetEntityResolver() const override {
    const vcd::Link* link = FindLink(record_.Link, "entityResolver", media::kEntity.xml);
    if (link == nullptr) return core::Fail("failed to find entity resolver link");
    return std::make_shared<XmlEntityResolver>(api_, link->Href);
  }

  core::Result<std::shared_ptr<const VCloud>> GetVCloud() const override {
    const vcd::Link* link = FindLink(record_.Link, "down", media::kVCloud.xml);
    if (link == nullptr) return core::Fail("VCloud link is not found");
    auto record = Fetch<vcd::VCloud>(*api_, link->Href, "failed get VCloud");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlVCloud>(api_, std::move(*record));
  }

  core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const override {
    const vcd::Link* link = FindLink(record_.Link, "down", media::kVMWExtension.xml);
    if (link == nullptr) return core::Fail("VMWExtension link is not found");
    auto record = Fetch<vcd::VMWExtension>(*api_, link->Href, "failed to get VCloud extension");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlVMWExtension>(api_, std::move(*record));
  }

  std::string LocationID() const override { return record_.LocationId; }

 private:
  const Api api_;
  const vcd::Session record_;
};

class XmlClientImpl final : public Client {
 public:
  XmlClientImpl(std::string address, Api api) : session_url_(std::move(address) + "/api/session"), api_(std::move(api)) {}
  core::Result<std::shared_ptr<const Session>> GetSession() const override {
    auto record = Fetch<vcd::Session>(*api_, session_url_, "");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<XmlSession>(api_, std::move(*record));
  }

 private:
  const std::string session_url_;
  const Api api_;
};

}  // namespace

std::shared_ptr<const Client> NewXMLClient(std::string address, std::shared_ptr<const TransportFacade> transport,
                                           std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<XmlClientImpl>(
      std::move(address), std::make_shared<const XmlApi>(XmlApi{std::move(transport), std::move(extensions)}));
}

}  // namespace quillmark::vcd_client
