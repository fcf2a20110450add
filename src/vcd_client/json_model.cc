#include <optional>
#include <utility>

#include "vcd_client/entity_links.h"
#include "vcd_client/entity_model.h"
#include "vcd_client/media_types.h"
#include "vcd_client/record_codec.h"

namespace quillmark::vcd_client {
namespace {

struct JsonApi {
  std::shared_ptr<const http::RestClient> rest;
  std::shared_ptr<const ExtensionApiFactory> extensions;
};
using Api = std::shared_ptr<const JsonApi>;

// Lists of the JSON records may be absent (null) or present.
template <class T>
const std::vector<T>& Items(const std::vector<T>& items) {
  return items;
}
template <class T>
const std::vector<T>& Items(const std::optional<std::vector<T>>& items) {
  static const std::vector<T> kNone;
  return items ? *items : kNone;
}

template <class T>
core::Result<T> Fetch(const JsonApi& api, const std::string& url, std::string_view context) {
  T record;
  if (auto st = JsonGet(*api.rest, url, record); !st) return core::Wrapf(context, std::move(st.error()));
  return record;
}

core::Error NoExtensionApi() { return core::Error("extension services API is not available"); }

class JsonVm final : public VM {
 public:
  explicit JsonVm(vcd_json::VM record) : record_(std::move(record)) {}
  VMData Data() const override {
    vcd_json::VM copy = record_;
    copy.Link = {};
    return copy;
  }
  // The JSON VM document carries no extension section.
  bool HasExtensionData() const override { return false; }
  std::string ID() const override { return record_.ID; }
  std::string Name() const override { return record_.Name; }

 private:
  const vcd_json::VM record_;
};

class JsonVApp final : public VApp {
 public:
  explicit JsonVApp(vcd_json::VApp record) : record_(std::move(record)) {}
  VAppData Data() const override {
    vcd_json::VApp copy = record_;
    copy.Link = {};
    if constexpr (requires { copy.Children.VM->begin(); }) {
      if (copy.Children.VM) {
        for (vcd_json::VM& vm : *copy.Children.VM) vm.Link = {};
      }
    } else {
      for (vcd_json::VM& vm : copy.Children.VM) vm.Link = {};
    }
    return copy;
  }
  std::vector<std::shared_ptr<const VM>> GetVmList() const override {
    std::vector<std::shared_ptr<const VM>> vms;
    for (const vcd_json::VM& vm : Items(record_.Children.VM)) vms.push_back(std::make_shared<JsonVm>(vm));
    return vms;
  }
  std::string ID() const override { return record_.ID; }

 private:
  const vcd_json::VApp record_;
};

class JsonVAppRef final : public VAppRef {
 public:
  JsonVAppRef(Api api, std::string href) : api_(std::move(api)), href_(std::move(href)) {}
  core::Result<std::shared_ptr<const VApp>> Get() const override {
    auto record = Fetch<vcd_json::VApp>(*api_, href_, "failed to fetch json vapp");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonVApp>(std::move(*record));
  }

 private:
  const Api api_;
  const std::string href_;
};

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
    for (const vcd_json::ResourceEntity& entity : Items(record_.ResourceEntities.ResourceEntity)) {
      if (entity.Type == media::kVApp) refs.push_back(std::make_shared<JsonVAppRef>(api_, entity.Href));
    }
    return refs;
  }
  std::string ID() const override { return record_.ID; }

 private:
  const Api api_;
  const vcd_json::AdminVdc record_;
};

class JsonAdminVdcRef final : public AdminVdcRef {
 public:
  JsonAdminVdcRef(Api api, vcd_json::AdminVdcRef ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminVdc>> Get() const override {
    auto record = Fetch<vcd_json::AdminVdc>(*api_, ref_.Href, "failed to fetch json vdc");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonAdminVdc>(api_, std::move(*record));
  }

 private:
  const Api api_;
  const vcd_json::AdminVdcRef ref_;
};

class JsonUser final : public User {
 public:
  explicit JsonUser(vcd_json::User record) : record_(std::move(record)) {}
  UserData Data() const override { return record_; }
  std::string ID() const override { return record_.ID; }

 private:
  const vcd_json::User record_;
};

class JsonUserRef final : public UserRef {
 public:
  JsonUserRef(Api api, vcd_json::UserReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const User>> Get() const override {
    auto record = Fetch<vcd_json::User>(*api_, ref_.Href, "failed to fetch json user");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonUser>(std::move(*record));
  }

 private:
  const Api api_;
  const vcd_json::UserReference ref_;
};

class JsonRole final : public Role {
 public:
  explicit JsonRole(vcd_json::Role record) : record_(std::move(record)) {}
  RoleData Data() const override { return record_; }
  std::string ID() const override { return record_.ID; }

 private:
  const vcd_json::Role record_;
};

class JsonRoleRef final : public RoleRef {
 public:
  JsonRoleRef(Api api, vcd_json::RoleRef ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const Role>> Get() const override {
    auto record = Fetch<vcd_json::Role>(*api_, ref_.Href, "failed to fetch json role");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonRole>(std::move(*record));
  }

 private:
  const Api api_;
  const vcd_json::RoleRef ref_;
};

class JsonAdminOrg final : public AdminOrg {
 public:
  JsonAdminOrg(Api api, vcd_json::AdminOrg record) : api_(std::move(api)), record_(std::move(record)) {}
  AdminOrgData Data() const override { return record_; }
  std::vector<std::shared_ptr<const AdminVdcRef>> GetAdminVdcList() const override {
    std::vector<std::shared_ptr<const AdminVdcRef>> refs;
    for (const vcd_json::AdminVdcRef& ref : Items(record_.Vdcs.VdcRefs)) {
      refs.push_back(std::make_shared<JsonAdminVdcRef>(api_, ref));
    }
    return refs;
  }
  core::Result<std::shared_ptr<RightReferences>> GetRightReferences() const override {
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->extensions->JsonRightReferences(api_->rest, record_.RightReferences);
  }
  std::vector<std::shared_ptr<const RoleRef>> GetRoleReferences() const override {
    std::vector<std::shared_ptr<const RoleRef>> refs;
    for (const vcd_json::RoleRef& ref : Items(record_.RoleReferences.RoleReference)) {
      refs.push_back(std::make_shared<JsonRoleRef>(api_, ref));
    }
    return refs;
  }
  std::vector<std::shared_ptr<const UserRef>> GetUserList() const override {
    std::vector<std::shared_ptr<const UserRef>> refs;
    for (const vcd_json::UserReference& ref : Items(record_.Users.UserReference)) {
      refs.push_back(std::make_shared<JsonUserRef>(api_, ref));
    }
    return refs;
  }
  std::string ID() const override { return record_.ID; }
  std::string Name() const override { return record_.Name; }

 private:
  const Api api_;
  const vcd_json::AdminOrg record_;
};

core::Result<std::shared_ptr<const AdminOrg>> FetchAdminOrg(const Api& api, const std::string& href) {
  auto record = Fetch<vcd_json::AdminOrg>(*api, href, "failed to fetch json org");
  if (!record) return std::unexpected(std::move(record.error()));
  return std::make_shared<JsonAdminOrg>(api, std::move(*record));
}

class JsonAdminOrgRef final : public AdminOrgRef {
 public:
  JsonAdminOrgRef(Api api, vcd_json::OrganizationReference ref) : api_(std::move(api)), ref_(std::move(ref)) {}
  core::Result<std::shared_ptr<const AdminOrg>> Get() const override { return FetchAdminOrg(api_, ref_.Href); }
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
    for (const vcd_json::OrganizationReference& ref : Items(record_.OrganizationReferences.OrganizationReference)) {
      refs.push_back(std::make_shared<JsonAdminOrgRef>(api_, ref));
    }
    return refs;
  }

 private:
  const Api api_;
  const vcd_json::VCloud record_;
};

class JsonVimServer final : public VimServer {
 public:
  explicit JsonVimServer(vcd_json::VimServer record) : record_(std::move(record)) {}
  VimServerData Data() const override { return record_; }
  std::string ID() const override { return record_.ID; }

 private:
  const vcd_json::VimServer record_;
};

class JsonVimServerReferences final : public VimServerReferences {
 public:
  JsonVimServerReferences(Api api, vcd_json::VimServerReferences record)
      : api_(std::move(api)), record_(std::move(record)) {}
  core::Result<std::vector<std::shared_ptr<const VimServer>>> GetVimServers() const override {
    std::vector<std::shared_ptr<const VimServer>> servers;
    for (const vcd_json::VimServerRef& ref : Items(record_.VimServerReference)) {
      auto record = Fetch<vcd_json::VimServer>(*api_, ref.Href, "failed to fetch json vim server reference");
      if (!record) return std::unexpected(std::move(record.error()));
      servers.push_back(std::make_shared<JsonVimServer>(std::move(*record)));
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
    const vcd_json::Link* link = FindLink(Items(record_.Link), "down", media::kExtensionServices.json);
    if (link == nullptr) return core::Fail("ExtensionServices link is not found");
    // The extension-services document is a plain list of links, like this one.
    auto services = Fetch<vcd_json::VMWExtension>(*api_, link->Href, "failed to fetch json extension services");
    if (!services) return std::unexpected(std::move(services.error()));
    if (!api_->extensions) return core::Fail(NoExtensionApi());
    return api_->extensions->JsonExtensionServices(api_->rest, Items(services->Link));
  }

  core::Result<std::shared_ptr<const SystemSettings>> GetSystemSettings() const override {
    const vcd_json::Link* link = FindLink(Items(record_.Link), "down", media::kSystemSettings.json);
    if (link == nullptr) return core::Fail("SystemSettings link is not found");
    auto record = Fetch<vcd_json::SystemSettings>(*api_, link->Href, "failed to fetch json system settings");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonSystemSettings>(std::move(*record));
  }

  core::Result<std::shared_ptr<const VimServerReferences>> GetVimServerReferences() const override {
    const vcd_json::Link* link = FindLink(Items(record_.Link), "down", media::kVimServerReferences.json);
    if (link == nullptr) return core::Fail("VimServerReference link is not found");
    auto record =
        Fetch<vcd_json::VimServerReferences>(*api_, link->Href, "failed to fetch json vim server reference");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonVimServerReferences>(api_, std::move(*record));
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
    return FetchAdminOrg(api_, link->Href);
  }

 private:
  const Api api_;
  const std::string url_;
};

class JsonSession final : public Session {
 public:
  JsonSession(Api api, vcd_json::Session record) : api_(std::move(api)), record_(std::move(record)) {}

  core::Result<std::shared_ptr<const EntityResolver>> GetEntityResolver() const override {
    const vcd_json::Link* link = FindLink(Items(record_.Link), "entityResolver", media::kEntity.json);
    if (link == nullptr) return core::Fail("failed to find entity resolver link");
    return std::make_shared<JsonEntityResolver>(api_, link->Href);
  }

  core::Result<std::shared_ptr<const VCloud>> GetVCloud() const override {
    const vcd_json::Link* link = FindLink(Items(record_.Link), "down", media::kVCloud.json);
    if (link == nullptr) return core::Fail("VCloud link is not found");
    auto record = Fetch<vcd_json::VCloud>(*api_, link->Href, "failed to fetch json vcloud");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonVCloud>(api_, std::move(*record));
  }

  core::Result<std::shared_ptr<const VMWExtension>> GetVMWExtension() const override {
    const vcd_json::Link* link = FindLink(Items(record_.Link), "down", media::kVMWExtension.json);
    if (link == nullptr) return core::Fail("VMWExtension link is not found");
    auto record = Fetch<vcd_json::VMWExtension>(*api_, link->Href, "failed to fetch json vmw extension");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonVMWExtension>(api_, std::move(*record));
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
    auto record = Fetch<vcd_json::Session>(*api_, session_url_, "failed to fetch json session");
    if (!record) return std::unexpected(std::move(record.error()));
    return std::make_shared<JsonSession>(api_, std::move(*record));
  }

 private:
  const std::string session_url_;
  const Api api_;
};

}  // namespace

std::shared_ptr<const Client> NewJSONAPIClient(std::string address, std::shared_ptr<const http::RestClient> rest,
                                               std::shared_ptr<const ExtensionApiFactory> extensions) {
  return std::make_shared<JsonClientImpl>(
      std::move(address), std::make_shared<const JsonApi>(JsonApi{std::move(rest), std::move(extensions)}));
}

}  // namespace quillmark::vcd_client
