#include <utility>

#include "vcd_client/entity_model.h"
#include "vcd_client/media_types.h"
#include "vcd_client/model_support.h"

namespace quillmark::vcd_client {
namespace {

using model::FetchObject;
using model::Follow;
using model::JsonApi;
using model::RefsOf;
using Api = std::shared_ptr<const JsonApi>;

// Records are stripped once, when read: Data() hands them out without a copy.
class JsonVm final : public VM {
 public:
  explicit JsonVm(vcd_json::VM record) : data_(Stripped(std::move(record))) {}
  const VMData& Data() const override { return data_; }
  // The JSON VM document carries no extension section.
  bool HasExtensionData() const override { return false; }
  std::string ID() const override { return Record().ID; }
  std::string Name() const override { return Record().Name; }

 private:
  static vcd_json::VM Stripped(vcd_json::VM record) {
    record.Link = {};
    return record;
  }
  const vcd_json::VM& Record() const { return std::get<vcd_json::VM>(data_); }
  const VMData data_;
};

class JsonVApp final : public VApp {
 public:
  explicit JsonVApp(vcd_json::VApp record) : data_(Stripped(std::move(record))) {
    const vcd_json::VApp& vapp = std::get<vcd_json::VApp>(data_);
    vms_.reserve(vapp.Children.VM.size());
    for (const vcd_json::VM& vm : vapp.Children.VM) vms_.push_back(std::make_shared<const JsonVm>(vm));
  }
  const VAppData& Data() const override { return data_; }
  std::vector<std::shared_ptr<const VM>> GetVmList() const override { return vms_; }
  std::string ID() const override { return std::get<vcd_json::VApp>(data_).ID; }

 private:
  static vcd_json::VApp Stripped(vcd_json::VApp record) {
    record.Link = {};
    for (vcd_json::VM& vm : record.Children.VM) vm.Link = {};
    return record;
  }
  const VAppData data_;
  std::vector<std::shared_ptr<const VM>> vms_;
};
using JsonVAppRef = model::Ref<VAppRef, VApp, JsonVApp, vcd_json::VApp, JsonApi>;

class JsonAdminVdc final : public AdminVdc {
 public:
  JsonAdminVdc(Api api, vcd_json::AdminVdc record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminVdcData Data() const override {
    vcd_json::AdminVdc copy = record_;
    copy.Link = {};
    return copy;
  }
  std::vector<std::shared_ptr<const VAppRef>> GetVAppList() const override {
    std::vector<std::shared_ptr<const VAppRef>> refs;
    for (const vcd_json::ResourceEntity& entity : record_.ResourceEntities.ResourceEntity) {
      if (entity.Type == media::kVApp) {
        refs.push_back(std::make_shared<const JsonVAppRef>(api_, entity.Href, "failed to fetch json vapp"));
      }
    }
    return refs;
  }
  std::string ID() const override { return record_.ID; }

 private:
  const Api api_;
  const vcd_json::AdminVdc record_;
};
using JsonAdminVdcRef = model::Ref<AdminVdcRef, AdminVdc, JsonAdminVdc, vcd_json::AdminVdc, JsonApi>;

template <class Interface, class R>
class JsonRecordObject final : public Interface {
 public:
  explicit JsonRecordObject(R record) : record_(std::move(record)) {}
  decltype(std::declval<const Interface&>().Data()) Data() const override { return record_; }
  std::string ID() const override { return record_.ID; }

 private:
  const R record_;
};
using JsonUser = JsonRecordObject<User, vcd_json::User>;
using JsonRole = JsonRecordObject<Role, vcd_json::Role>;
using JsonVimServer = JsonRecordObject<VimServer, vcd_json::VimServer>;
using JsonUserRef = model::Ref<UserRef, User, JsonUser, vcd_json::User, JsonApi>;
using JsonRoleRef = model::Ref<RoleRef, Role, JsonRole, vcd_json::Role, JsonApi>;

class JsonAdminOrg final : public AdminOrg {
 public:
  JsonAdminOrg(Api api, vcd_json::AdminOrg record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminOrgData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const override {
    return RefsOf<JsonAdminVdcRef>(api_, record_.Vdcs.VdcRefs, "failed to fetch json vdc");
  }
  core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const override {
    if (!api_->extensions) return core::Fail(model::NoExtensionApi());
    return api_->extensions->JsonRightReferences(api_->rest, record_.RightReferences);
  }
  std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const override {
    return RefsOf<JsonRoleRef>(api_, record_.RoleReferences.RoleReference, "failed to fetch json role");
  }
  std::vector<std::shared_ptr<const UserRef>> GetUserList() const override {
    return RefsOf<JsonUserRef>(api_, record_.Users.UserReference, "failed to fetch json user");
  }
  std::string ID() const override { return record_.ID; }
  std::string Name() const override { return record_.Name; }

 private:
  const Api api_;
  const vcd_json::AdminOrg record_;
};

constexpr std::string_view kOrgFetchFailed = "failed to fetch json org";

class JsonAdminOrgRef final : public AdminOrgRef {
 public:
  JsonAdminOrgRef(Api api, vcd_json::OrganizationReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminOrg>> Get() const override {
    return FetchObject<JsonAdminOrg, vcd_json::AdminOrg>(api_, ref_.Href, kOrgFetchFailed);
  }
  std::string Name() const override { return ref_.Name; }

 private:
  const Api api_;
  const vcd_json::OrganizationReference ref_;
};

class JsonVCloud final : public VCloud {
 public:
  JsonVCloud(Api api, vcd_json::VCloud record) : api_(std::move(api)), record_(std::move(record)) {}
  VCloudData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminOrgRef>> GetAdminOrgList() const override {
    std::vector<std::shared_ptr<const AdminOrgRef>> refs;
    for (const vcd_json::OrganizationReference& ref : record_.OrganizationReferences.OrganizationReference) {
      refs.push_back(std::make_shared<const JsonAdminOrgRef>(api_, ref));
    }
    return refs;
  }

 private:
  const Api api_;
  const vcd_json::VCloud record_;
};

constexpr std::string_view kVimServerFetchFailed = "failed to fetch json vim server reference";

class JsonVimServerReferences final : public VimServerReferences {
 public:
  JsonVimServerReferences(Api api, vcd_json::VimServerReferences record)
      : api_(std::move(api)), record_(std::move(record)) {}
  core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const override {
    std::vector<std::shared_ptr<const VimServer>> servers;
    for (const vcd_json::VimServerRef& ref : record_.VimServerReference) {
      auto server = FetchObject<JsonVimServer, vcd_json::VimServer>(api_, ref.Href, kVimServerFetchFailed);
      if (!server) return std::unexpected(std::move(server.error()));
      servers.push_back(std::move(*server));
    }
    return servers;
  }

 private:
  const Api api_;
  const vcd_json::VimServerReferences record_;
};

class JsonSystemSettings final : public SystemSettings {
 public:
  explicit JsonSystemSettings(vcd_json::SystemSettings record) : record_(std::move(record)) {}
  AmqpSettings GetAmqpSettings() const override {
    const vcd_json::AmqpSettings& s = record_.AmqpSettings;
    return AmqpSettings{s.Host, s.Port, s.Username, s.Exchange, s.VHost, s.UseSSL, s.Prefix};
  }

 private:
  const vcd_json::SystemSettings record_;
};

class JsonVMWExtension final : public VMWExtension {
 public:
  JsonVMWExtension(Api api, vcd_json::VMWExtension record) : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<ExtensionServices>> GetExtensionServices() const override {
    const vcd_json::Link* link = FindLink(record_.Link, "down", media::kExtensionServices.json);
    if (link == nullptr) return core::Fail("ExtensionServices link is not found");
    auto services =
        model::Fetch<vcd_json::ExtensionServices>(*api_, link->Href, "failed to fetch json extension services");
    if (!services) return std::unexpected(std::move(services.error()));
    if (!api_->extensions) return core::Fail(model::NoExtensionApi());
    return api_->extensions->JsonExtensionServices(api_->rest, std::move(*services));
  }

  core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const override {
    return Follow<JsonSystemSettings, vcd_json::SystemSettings>(
        api_, record_.Link, "down", media::kSystemSettings.json, "SystemSettings link is not found",
        "failed to fetch json system settings");
  }

  core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const override {
    return Follow<JsonVimServerReferences, vcd_json::VimServerReferences>(
        api_, record_.Link, "down", media::kVimServerReferences.json, "VimServerReference link is not found",
        kVimServerFetchFailed);
  }

 private:
  const Api api_;
  const vcd_json::VMWExtension record_;
};

class JsonEntityResolver final : public EntityResolver {
 public:
  JsonEntityResolver(Api api, std::string url) : api_(std::move(api)), url_(std::move(url)) {}
  core::Result<std::shared_ptr<const AdminOrg>> GetAdminOrg(const std::string& id) const override {
    auto link = RelatedEntityLinkJson(*api_->rest, url_, id, media::kOrganization.json);
    if (!link) return core::Wrapf("failed to get link for org with ID " + id, std::move(link.error()));
    return FetchObject<JsonAdminOrg, vcd_json::AdminOrg>(api_, link->Href, kOrgFetchFailed);
  }

 private:
  const Api api_;
  const std::string url_;
};

class JsonSession final : public Session {
 public:
  JsonSession(Api api, vcd_json::Session record) : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<const EntityResolver>> GetEntityResolver() const override {
    const vcd_json::Link* link = FindLink(record_.Link, "entityResolver", media::kEntity.json);
    if (link == nullptr) return core::Fail("failed to find entity resolver link");
    return std::make_shared<const JsonEntityResolver>(api_, link->Href);
  }

  core::Result<std::shared_ptr<const VCloud>> GetVCloud() const override {
    return Follow<JsonVCloud, vcd_json::VCloud>(api_, record_.Link, "down", media::kVCloud.json,
                                                "VCloud link is not found", "failed to fetch json vcloud");
  }

  core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const override {
    return Follow<JsonVMWExtension, vcd_json::VMWExtension>(api_, record_.Link, "down",
                                                            media::kVMWExtension.json,
                                                            "VMWExtension link is not found",
                                                            "failed to fetch json vmw extension");
  }

  std::string LocationID() const override { return record_.LocationID; }

 private:
  const Api api_;
  const vcd_json::Session record_;
};

class JsonClientImpl final : public Client {
 public:
  JsonClientImpl(std::string address, Api api)
      : session_url_(std::move(address) + "/api/session"), api_(std::move(api)) {}
  core::Result<std::shared_ptr<const Session>> GetSession() const override {
    return FetchObject<JsonSession, vcd_json::Session>(api_, session_url_, "failed to fetch json session");
  }

 private:
  const std::string session_url_;
  const Api api_;
};

}  // namespace

std::shared_ptr<const Client> NewJSONAPIClient(std::string address, std::shared_ptr<const http::RestClient> rest,
                                               std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<const JsonClientImpl>(
      std::move(address), std::make_shared<const JsonApi>(JsonApi{std::move(rest), std::move(extensions)}));
}

}  // namespace quillmark::vcd_client
