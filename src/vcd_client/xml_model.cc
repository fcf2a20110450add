#include <utility>

#include "vcd_client/entity_model.h"
#include "vcd_client/media_types.h"
#include "vcd_client/model_support.h"

namespace quillmark::vcd_client {
namespace {

using model::FetchObject;
using model::Follow;
using model::RefsOf;
using model::XmlApi;
using Api = std::shared_ptr<const XmlApi>;

// Records are stripped once, when read: Data() hands them out without a copy.
class XmlVm final : public VM {
 public:
  explicit XmlVm(vcd::Vm record) : data_(Stripped(std::move(record))) {}
  const VMData& Data() const override { return data_; }
  bool HasExtensionData() const override { return Record().VCloudExtension.has_value(); }
  std::string ID() const override { return Record().Id; }
  std::string Name() const override { return Record().Name; }

 private:
  static vcd::Vm Stripped(vcd::Vm record) {
    record.Link = {};
    return record;
  }
  const vcd::Vm& Record() const { return std::get<vcd::Vm>(data_); }
  const VMData data_;
};

class XmlVApp final : public VApp {
 public:
  explicit XmlVApp(vcd::VApp record) : data_(Stripped(std::move(record))) {
    const vcd::VApp& vapp = std::get<vcd::VApp>(data_);
    vms_.reserve(vapp.Children.Vm.size());
    for (const vcd::Vm& vm : vapp.Children.Vm) vms_.push_back(std::make_shared<const XmlVm>(vm));
  }
  const VAppData& Data() const override { return data_; }
  std::vector<std::shared_ptr<const VM>> GetVmList() const override { return vms_; }
  std::string ID() const override { return std::get<vcd::VApp>(data_).Id; }

 private:
  static vcd::VApp Stripped(vcd::VApp record) {
    record.Link = {};
    record.Tasks.reset();
    for (vcd::Vm& vm : record.Children.Vm) vm.Link = {};
    return record;
  }
  const VAppData data_;
  std::vector<std::shared_ptr<const VM>> vms_;
};
using XmlVAppRef = model::Ref<VAppRef, VApp, XmlVApp, vcd::VApp, XmlApi>;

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
      if (entity.Type == media::kVApp) refs.push_back(std::make_shared<const XmlVAppRef>(api_, entity.Href, "failed get VApp"));
    }
    return refs;
  }
  std::string ID() const override { return record_.Id; }

 private:
  const Api api_;
  const vcd::AdminVdc record_;
};
using XmlAdminVdcRef = model::Ref<AdminVdcRef, AdminVdc, XmlAdminVdc, vcd::AdminVdc, XmlApi>;

template <class Interface, class R>
class XmlRecordObject final : public Interface {
 public:
  explicit XmlRecordObject(R record) : record_(std::move(record)) {}
  decltype(std::declval<const Interface&>().Data()) Data() const override { return record_; }
  std::string ID() const override { return record_.Id; }

 private:
  const R record_;
};
using XmlUser = XmlRecordObject<User, vcd::User>;
using XmlRole = XmlRecordObject<Role, vcd::Role>;
using XmlVimServer = XmlRecordObject<VimServer, vcd::VimServer>;
using XmlUserRef = model::Ref<UserRef, User, XmlUser, vcd::User, XmlApi>;
using XmlRoleRef = model::Ref<RoleRef, Role, XmlRole, vcd::Role, XmlApi>;

class XmlAdminOrg final : public AdminOrg {
 public:
  XmlAdminOrg(Api api, vcd::AdminOrg record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminOrgData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const override {
    return RefsOf<XmlAdminVdcRef>(api_, record_.Vdcs.Vdc, "failed get vdc");
  }
  core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const override {
    if (!api_->extensions) return core::Fail(model::NoExtensionApi());
    return api_->extensions->XmlRightReferences(api_->transport, record_.RightReferences);
  }
  std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const override {
    return RefsOf<XmlRoleRef>(api_, record_.RoleReferences.RoleReference, "failed get role");
  }
  std::vector<std::shared_ptr<const UserRef>> GetUserList() const override {
    return RefsOf<XmlUserRef>(api_, record_.Users.UserReference, "failed get user");
  }
  std::string ID() const override { return record_.Id; }
  std::string Name() const override { return record_.Name; }

 private:
  const Api api_;
  const vcd::AdminOrg record_;
};

constexpr std::string_view kOrgFetchFailed = "failed get AdminOrg";

class XmlAdminOrgRef final : public AdminOrgRef {
 public:
  XmlAdminOrgRef(Api api, vcd::OrganizationReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminOrg>> Get() const override {
    return FetchObject<XmlAdminOrg, vcd::AdminOrg>(api_, ref_.Href, kOrgFetchFailed);
  }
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
      refs.push_back(std::make_shared<const XmlAdminOrgRef>(api_, ref));
    }
    return refs;
  }

 private:
  const Api api_;
  const vcd::VCloud record_;
};

class XmlVimServerReferences final : public VimServerReferences {
 public:
  XmlVimServerReferences(Api api, vcd::VimServerReferences record) : api_(std::move(api)), record_(std::move(record)) {}
  core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const override {
    std::vector<std::shared_ptr<const VimServer>> servers;
    for (const vcd::VimServerRef& ref : record_.VimServerReference) {
      auto server = FetchObject<XmlVimServer, vcd::VimServer>(api_, ref.Href, "failed to get VimServer by reference");
      if (!server) return std::unexpected(std::move(server.error()));
      servers.push_back(std::move(*server));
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
    auto services = model::Fetch<vcd::ExtensionServices>(*api_, link->Href, "failed to get ExtensionServices");
    if (!services) return std::unexpected(std::move(services.error()));
    if (!api_->extensions) return core::Fail(model::NoExtensionApi());
    return api_->extensions->XmlExtensionServices(api_->transport, std::move(*services));
  }

  core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const override {
    return Follow<XmlSystemSettings, vcd::SystemSettings>(api_, record_.Link, "down", media::kSystemSettings.xml,
                                                          "SystemSettings link is not found",
                                                          "failed to get SystemSettings");
  }

  core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const override {
    return Follow<XmlVimServerReferences, vcd::VimServerReferences>(
        api_, record_.Link, "down", media::kVimServerReferences.xml, "VimServerReference link is not found",
        "failed to get VimServerReferences");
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
    return FetchObject<XmlAdminOrg, vcd::AdminOrg>(api_, link->Href, kOrgFetchFailed);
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
    return std::make_shared<const XmlEntityResolver>(api_, link->Href);
  }

  core::Result<std::shared_ptr<const VCloud>> GetVCloud() const override {
    return Follow<XmlVCloud, vcd::VCloud>(api_, record_.Link, "down", media::kVCloud.xml, "VCloud link is not found",
                                          "failed get VCloud");
  }

  core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const override {
    return Follow<XmlVMWExtension, vcd::VMWExtension>(api_, record_.Link, "down", media::kVMWExtension.xml,
                                                      "VMWExtension link is not found",
                                                      "failed to get VCloud extension");
  }

  std::string LocationID() const override { return record_.LocationId; }

 private:
  const Api api_;
  const vcd::Session record_;
};

class XmlClientImpl final : public Client {
 public:
  XmlClientImpl(std::string address, Api api)
      : session_url_(std::move(address) + "/api/session"), api_(std::move(api)) {}
  core::Result<std::shared_ptr<const Session>> GetSession() const override {
    return FetchObject<XmlSession, vcd::Session>(api_, session_url_, "");
  }

 private:
  const std::string session_url_;
  const Api api_;
};

}  // namespace

std::shared_ptr<const Client> NewXMLClient(std::string address, std::shared_ptr<const TransportFacade> transport,
                                           std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<const XmlClientImpl>(
      std::move(address), std::make_shared<const XmlApi>(XmlApi{std::move(transport), std::move(extensions)}));
}

}  // namespace quillmark::vcd_client
