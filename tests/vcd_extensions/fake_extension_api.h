#pragma once

// In-memory stand-ins for the extension-services and rights API and the entity
// model steps that registration walks, with a shared journal of the calls and
// switches that make one call fail.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/rmq.h"
#include "vcd_client/client.h"
#include "vcd_client/extension_services.h"

namespace quillmark::vcd_extensions::testing {

struct ExtensionApiState {
  std::vector<std::string> journal;
  std::map<std::string, std::string> fail;  // call name -> error text, e.g. "disable sso#2"

  // Existing services: name, namespace, id.
  struct Service {
    std::string name;
    std::string ns;
    std::string id;
  };
  std::vector<Service> services;
  std::vector<vcd_client::QueryExtensionServicesParameters> queries;
  std::vector<vcd_client::NewExtensionService> created;

  // Rights of every service, by full name.
  std::map<std::string, vcd_client::ExtensionRight> rights;
  std::vector<vcd_client::ExtensionRightToRegister> created_rights;

  core::Status Step(const std::string& call) {
    journal.push_back(call);
    auto it = fail.find(call);
    if (it != fail.end()) return core::Fail(it->second);
    return core::Ok();
  }
};

class FakeRightRefs final : public vcd_client::ExtensionRightRefs {
 public:
  explicit FakeRightRefs(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}
  core::Result<vcd_client::ExtensionRight> CreateRight(const vcd_client::ExtensionRightToRegister& right) override {
    if (auto st = state_->Step("create right " + right.Name); !st) return core::Fail(st.error());
    state_->created_rights.push_back(right);
    vcd_client::ExtensionRight created{"urn:vcloud:right:new", "{" + right.ServiceNamespace + "}:" + right.Name,
                                       "https://vcd.invalid/api/admin/right/new"};
    state_->rights[created.Name] = created;
    return created;
  }
  core::Result<std::optional<vcd_client::ExtensionRight>> FindRightWithName(std::string_view name) override {
    if (auto st = state_->Step("find right " + std::string(name)); !st) return core::Fail(st.error());
    auto it = state_->rights.find(std::string(name));
    if (it == state_->rights.end()) return std::optional<vcd_client::ExtensionRight>();
    return std::optional<vcd_client::ExtensionRight>(it->second);
  }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

class FakeService final : public vcd_client::ExtensionService {
 public:
  FakeService(std::shared_ptr<ExtensionApiState> state, std::string id, std::string ns)
      : state_(std::move(state)), id_(std::move(id)), ns_(std::move(ns)) {}
  core::Status Delete() override { return state_->Step("delete " + id_); }
  core::Status Disable() override { return state_->Step("disable " + id_); }
  core::Result<std::unique_ptr<vcd_client::ExtensionRightRefs>> GetRightRefs() override {
    if (auto st = state_->Step("rights of " + id_); !st) return core::Fail(st.error());
    return std::make_unique<FakeRightRefs>(state_);
  }
  std::string Namespace() const override { return ns_; }

 private:
  std::shared_ptr<ExtensionApiState> state_;
  std::string id_;
  std::string ns_;
};

class FakeServices final : public vcd_client::ExtensionServices {
 public:
  explicit FakeServices(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}
  core::Result<std::unique_ptr<vcd_client::ExtensionService>> CreateService(
      const vcd_client::NewExtensionService& service) override {
    if (auto st = state_->Step("create " + service.Name); !st) return core::Fail(st.error());
    state_->created.push_back(service);
    return std::make_unique<FakeService>(state_, service.Name + "#new", service.Namespace);
  }
  core::Result<std::vector<std::unique_ptr<vcd_client::ExtensionService>>> Query(
      const vcd_client::QueryExtensionServicesParameters& parameters) override {
    if (auto st = state_->Step("query"); !st) return core::Fail(st.error());
    state_->queries.push_back(parameters);
    std::vector<std::unique_ptr<vcd_client::ExtensionService>> found;
    for (const auto& s : state_->services) {
      if (parameters.Filter && s.name == parameters.Filter->Name && s.ns == parameters.Filter->Namespace) {
        found.push_back(std::make_unique<FakeService>(state_, s.id, s.ns));
      }
    }
    return found;
  }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

class FakeVMWExtension final : public vcd_client::VMWExtension {
 public:
  explicit FakeVMWExtension(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}
  core::Result<std::shared_ptr<vcd_client::ExtensionServices>> GetExtensionServices() const override {
    if (auto st = state_->Step("get extension services"); !st) return core::Fail(st.error());
    return std::make_shared<FakeServices>(state_);
  }
  core::Result<std::shared_ptr<const vcd_client::SystemSettings>> GetSystemSettings() const override {
    return core::Fail("not used");
  }
  core::Result<std::shared_ptr<const vcd_client::VimServerReferences>> GetVimServerReferences() const override {
    return core::Fail("not used");
  }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

class FakeSession final : public vcd_client::Session {
 public:
  explicit FakeSession(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}
  core::Result<std::shared_ptr<const vcd_client::EntityResolver>> GetEntityResolver() const override {
    return core::Fail("not used");
  }
  core::Result<std::shared_ptr<const vcd_client::VCloud>> GetVCloud() const override { return core::Fail("not used"); }
  core::Result<std::shared_ptr<const vcd_client::VMWExtension>> GetVMWExtension() const override {
    if (auto st = state_->Step("get extension"); !st) return core::Fail(st.error());
    return std::make_shared<FakeVMWExtension>(state_);
  }
  std::string LocationID() const override { return "location"; }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

class FakeClient final : public vcd_client::Client {
 public:
  explicit FakeClient(std::shared_ptr<ExtensionApiState> state) : state_(std::move(state)) {}
  core::Result<std::shared_ptr<const vcd_client::Session>> GetSession() const override {
    if (auto st = state_->Step("get session"); !st) return core::Fail(st.error());
    return std::make_shared<FakeSession>(state_);
  }

 private:
  std::shared_ptr<ExtensionApiState> state_;
};

// Records what the legacy registrator hands to the consumer.
class RecordingRmq final : public messaging::Rmq {
 public:
  core::Status Register(messaging::HandlerConfig config, std::shared_ptr<messaging::MessageHandler> handler) override {
    registered.emplace_back(std::move(config), std::move(handler));
    return core::Ok();
  }
  core::Status Run() override { return core::Ok(); }
  void Stop() override {}

  std::vector<std::pair<messaging::HandlerConfig, std::shared_ptr<messaging::MessageHandler>>> registered;
};

}  // namespace quillmark::vcd_extensions::testing
