/*
 * Exercises the registration of a VCD extension service, the lookup or creation of its right, and
 * the publishing of that right into an organisation, all against fakes. The fakes share one
 * ExtensionApiState: a test puts services, rights and failures in it, and reads back a journal of
 * the steps taken. A failure is keyed by the text of its journal step, so the same strings drive
 * the errors and check the order. Building a registrator already journals three steps, and
 * RegisterExtension appends its own after them. The SSO tests add a fake management service, so
 * that a forwarded request can be followed to its reply.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "fakes/log_capture/log_capture.h"
#include "http/json_codec.h"
#include "fakes/management_service/fake_management_service.h"
#include "vcd_client/transport.h"
#include "vcd_extensions/extension_rights.h"
#include "vcd_extensions/registrator.h"
#include "vcd_extensions/rights_publish.h"
#include "vcd_extensions/sso_extension.h"
#include "vcd_extensions/fake_extension_api.h"

namespace quillmark::vcd_extensions {
namespace {

using testing::ExtensionApiState;
using testing::FakeClient;
using testing::FakeService;
using testing::RecordingRmq;
using Journal = std::vector<std::string>;

// Both fields hold the same text, so a test using this constant cannot tell which field went
// where. The naming test passes a differing pair for that reason.
const vcd_client::ExtensionInfo kSSO{"sso", "sso"};

class LegacyRegistratorTest : public ::testing::Test {
 protected:
  // Gives the result unwrapped, so that a test can look at a construction failure as well as at a
  // working registrator.
  core::Result<std::unique_ptr<Registrator>> Make(std::string brand = "demo") {
    return NewRegistrator(std::move(brand), client_, rmq_);
  }

  // Must stay declared before client_, whose initialiser copies this pointer. Members are
  // initialised in declaration order, and a client built first would get a pointer that is not yet
  // set.
  std::shared_ptr<ExtensionApiState> state_ = std::make_shared<ExtensionApiState>();
  FakeClient client_{state_};
  RecordingRmq rmq_;
};

TEST_F(LegacyRegistratorTest, NamesAndConsumerSetUpFollowBrandAndExtension) {
  // The second field differs from the first to show where each one ends up: "signon" appears just
  // in the URL pattern, while the name, namespace, queue and exchange are built from "sso".
  const auto names = MakeLegacyServiceNames("demo", vcd_client::ExtensionInfo{"sso", "signon"});
  EXPECT_EQ(names.Name, "sso");
  EXPECT_EQ(names.Namespace, "com.demo.extension.sso");
  EXPECT_EQ(names.Queue, "demoExtension.sso.queue");
  EXPECT_EQ(names.Exchange, "demoExtension.sso.exchange");
  EXPECT_EQ(names.UrlPattern, "(/api/demo/signon)");

  const auto c = MakeHandlerConfig(names);
  EXPECT_EQ(c.ChannelConfig.PrefetchCount, 16);
  EXPECT_EQ(c.ChannelConfig.PrefetchSize, 0);
  EXPECT_FALSE(c.ChannelConfig.Global);
  EXPECT_TRUE(c.ExchangeConfig.NeedToDeclare);
  EXPECT_EQ(c.ExchangeConfig.Name, "demoExtension.sso.exchange");
  EXPECT_EQ(c.ExchangeConfig.Kind, "direct");
  // The flags are joined with "or" under EXPECT_FALSE, so a single flag that is set fails the
  // check. The same form is used for the queue and consume flags below.
  EXPECT_FALSE(c.ExchangeConfig.Durable || c.ExchangeConfig.AutoDelete || c.ExchangeConfig.Internal ||
               c.ExchangeConfig.NoWait);
  EXPECT_TRUE(c.QueueConfig.NeedToDeclare);
  EXPECT_EQ(c.QueueConfig.Name, "demoExtension.sso.queue");
  EXPECT_FALSE(c.QueueConfig.Durable || c.QueueConfig.AutoDelete || c.QueueConfig.Exclusive || c.QueueConfig.NoWait);
  // The binding key is the queue's own name. A direct exchange delivers a message when its routing
  // key equals the binding key, so senders must use the queue name as the routing key.
  EXPECT_EQ(c.QueueBindConfig.Keys, std::vector<std::string>{"demoExtension.sso.queue"});
  EXPECT_EQ(c.ConsumeConfig.Consumer, "");
  // With AutoAck off, the broker keeps a delivered message until it is acknowledged, so a message
  // is not lost when its consumer ends halfway.
  EXPECT_FALSE(c.ConsumeConfig.AutoAck || c.ConsumeConfig.Exclusive || c.ConsumeConfig.NoLocal ||
               c.ConsumeConfig.NoWait);
}

TEST_F(LegacyRegistratorTest, ReplacesEveryMatchingServiceInOrderThenCreatesAndAttachesTheHandler) {
  // Two entries match on both name and namespace, and one shares just the name. The journal below
  // must therefore name sso#1 and sso#2 but not other#1, which belongs to another brand.
  state_->services = {{"sso", "com.demo.extension.sso", "sso#1"},
                      {"sso", "com.other.extension.sso", "other#1"},
                      {"sso", "com.demo.extension.sso", "sso#2"}};
  auto registrator = Make();
  ASSERT_TRUE(registrator) << registrator.error().Text();
  auto service = (*registrator)->RegisterExtension(kSSO, nullptr);
  ASSERT_TRUE(service) << service.error().Text();

  // The first three steps come from Make, the rest from RegisterExtension. Each old service is
  // disabled and then deleted before the next one is touched, and the new service is created after
  // the last delete.
  EXPECT_EQ(state_->journal, (Journal{"get session", "get extension", "get extension services", "query",
                                      "disable sso#1", "delete sso#1", "disable sso#2", "delete sso#2", "create sso"}));
  ASSERT_EQ(state_->queries.size(), 1u);
  ASSERT_TRUE(state_->queries[0].Filter);
  EXPECT_EQ(state_->queries[0].Filter->Name, "sso");
  EXPECT_EQ(state_->queries[0].Filter->Namespace, "com.demo.extension.sso");
  EXPECT_TRUE(state_->queries[0].FilterEncoded);
  ASSERT_EQ(state_->created.size(), 1u);
  const auto& created = state_->created[0];
  EXPECT_EQ(created.Name, "sso");
  EXPECT_EQ(created.Namespace, "com.demo.extension.sso");
  EXPECT_EQ(created.Queue, "demoExtension.sso.queue");
  EXPECT_EQ(created.Exchange, "demoExtension.sso.exchange");
  EXPECT_EQ(created.UrlPattern, "(/api/demo/sso)");
  EXPECT_EQ((*service)->Namespace(), "com.demo.extension.sso");
  ASSERT_EQ(rmq_.registered.size(), 1u);
  EXPECT_EQ(rmq_.registered[0].first.QueueConfig.Name, "demoExtension.sso.queue");
  // The test passed nullptr to RegisterExtension, yet the consumer gets a handler object. The
  // registrator puts its own handler in front of what it is given.
  EXPECT_NE(rmq_.registered[0].second, nullptr);
}

TEST_F(LegacyRegistratorTest, FailuresStopRegistrationWithTheirChain) {
  struct Case {
    std::string fail;
    std::string error;
    Journal journal_tail;
  };
  // Each key names the step that fails, and the tail lists the last steps expected in the journal.
  // The failing step is itself journaled, so it ends each tail. With "disable sso#2", sso#1 is
  // already gone by then and nothing is done to bring it back.
  const Case cases[] = {
      {"query", "failed to register extension: failed to register service: failed to find services: boom", {"query"}},
      {"disable sso#2",
       "failed to register extension: failed to register service: failed to remove service: boom",
       {"disable sso#1", "delete sso#1", "disable sso#2"}},
      {"delete sso#1", "failed to register extension: failed to register service: failed to remove service: boom",
       {"disable sso#1", "delete sso#1"}},
      {"create sso", "failed to register extension: failed to register service: boom",
       {"delete sso#2", "create sso"}},
  };
  for (const auto& c : cases) {
    // A fresh state keeps journals and failures of earlier cases out. The client has to be
    // replaced after it, because the old client still points to the old state.
    state_ = std::make_shared<ExtensionApiState>();
    client_ = FakeClient(state_);
    rmq_.registered.clear();
    state_->services = {{"sso", "com.demo.extension.sso", "sso#1"}, {"sso", "com.demo.extension.sso", "sso#2"}};
    // Set before Make, but none of these keys is a construction step, so the registrator is still
    // built and the failure shows up in RegisterExtension.
    state_->fail[c.fail] = "boom";
    auto registrator = Make();
    ASSERT_TRUE(registrator) << c.fail;
    auto service = (*registrator)->RegisterExtension(kSSO, nullptr);
    ASSERT_FALSE(service) << c.fail;
    EXPECT_EQ(service.error().Text(), c.error) << c.fail;
    // Cuts the last entries off the journal by the length of the expected tail. For "query" the
    // journal holds four entries, three from construction and the query, and the tail takes one.
    // The journal must be at least as long as the tail.
    const Journal tail(state_->journal.end() - static_cast<std::ptrdiff_t>(c.journal_tail.size()),
                       state_->journal.end());
    EXPECT_EQ(tail, c.journal_tail) << c.fail;
    // The consumer is attached after the service has been created, so a failure at an earlier step
    // leaves no consumer behind.
    EXPECT_TRUE(rmq_.registered.empty()) << c.fail;
  }
}

TEST_F(LegacyRegistratorTest, ConstructionNeedsABrandAndTheServicesCollection) {
  auto empty = Make("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(),
            "failed to create ExtensionServiceHelper: incorrect vcd extension registrator config: empty brand name");
  // The brand is checked before the first call to the API, so a bad configuration leaves no trace
  // in the journal.
  EXPECT_TRUE(state_->journal.empty());

  for (const std::string step : {"get session", "get extension", "get extension services"}) {
    // Assigning the whole map drops the failure of the previous round, so exactly one step fails
    // each time. The error text is the same for all three steps, which is why the checks print the
    // step.
    state_->fail = {{step, "unreachable"}};
    auto r = Make();
    ASSERT_FALSE(r) << step;
    EXPECT_EQ(r.error().Text(), "failed to create ExtensionServiceHelper: unreachable") << step;
  }
}

TEST(ExtensionRightTest, FindsTheRightByItsFullNameOrCreatesIt) {
  auto state = std::make_shared<ExtensionApiState>();
  FakeService service(state, "svc", "com.demo.extension.sso");
  const vcd_client::ExtensionRight existing{"urn:vcloud:right:1", "{com.demo.extension.sso}:org-backup-operator",
                                            "https://vcd.invalid/api/admin/right/1"};
  state->rights[existing.Name] = existing;
  // Same name in another letter case is another right.
  state->rights["{com.demo.extension.sso}:Org-Backup-Operator"] = {"urn:vcloud:right:2", "x", "y"};

  // The caller passes the short name, and the lookup uses "{namespace}:name" with the namespace
  // taken from the service. Here that gives {com.demo.extension.sso}:org-backup-operator, which
  // exists, so nothing is created.
  auto found = CreateExtensionRightIfNeeded(service, "org-backup-operator", "", "", "bundle");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, existing);
  EXPECT_TRUE(state->created_rights.empty());

  auto created = CreateExtensionRightIfNeeded(service, "other-right", "d", "c", "bundle");
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(state->created_rights.size(), 1u);
  const auto& asked = state->created_rights[0];
  // The creation request carries the short name and the namespace separately. The full name with
  // its braces appears in the right that comes back, as checked at the end.
  EXPECT_EQ(asked.Name, "other-right");
  EXPECT_EQ(asked.Description, "d");
  EXPECT_EQ(asked.Category, "c");
  EXPECT_EQ(asked.BundleKey, "bundle");
  EXPECT_EQ(asked.ServiceNamespace, "com.demo.extension.sso");
  EXPECT_EQ(created->Name, "{com.demo.extension.sso}:other-right");
}

TEST(ExtensionRightTest, LookupFailuresAreGivenUnchangedAndCreateNothing) {
  // One key for each call on the way: listing the rights, finding one by full name, and creating
  // it. The error comes back without a prefix, since the caller adds its own, as the SSO failure
  // test shows.
  for (const std::string step : {"rights of svc", "find right {ns}:r", "create right r"}) {
    auto state = std::make_shared<ExtensionApiState>();
    FakeService service(state, "svc", "ns");
    state->fail[step] = "no rights today";
    auto right = CreateExtensionRightIfNeeded(service, "r", "", "", "");
    ASSERT_FALSE(right) << step;
    EXPECT_EQ(right.error().Text(), "no rights today") << step;
    EXPECT_TRUE(state->created_rights.empty()) << step;
  }
}

// An organisation whose right references come from a script.
class FakeOrgRights final : public vcd_client::RightReferences {
 public:
  // Takes the names by value but keeps a reference to `added`, so the vector must outlive this
  // object and the ones AddRight makes from it.
  FakeOrgRights(std::vector<std::string> names, std::vector<std::string>& added, std::optional<core::Error> add_error)
      : names_(std::move(names)), added_(added), add_error_(std::move(add_error)) {}
  // Records the link before it looks at the scripted error, so a test also sees attempts that
  // failed. The object returned after a success has the same names as before: HasRight does not
  // report the added right.
  core::Result<std::unique_ptr<vcd_client::RightReferences>> AddRight(std::string_view href) override {
    added_.emplace_back(href);
    if (add_error_) return core::Fail(*add_error_);
    return std::make_unique<FakeOrgRights>(names_, added_, std::nullopt);
  }
  bool HasRight(std::string_view name) const override {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::string>& added_;
  std::optional<core::Error> add_error_;
};

class FakeOrg final : public vcd_client::AdminOrg {
 public:
  vcd_client::AdminOrgData Data() const override { return {}; }
  std::vector<std::shared_ptr<const vcd_client::AdminVdcRef>> GetAdminVdcList() const override { return {}; }
  // Builds new references on each call from the script as it stands then. They all write to the
  // one `added` list, so a test can read the attempts from the organisation itself.
  core::Result<std::shared_ptr<vcd_client::RightReferences>> GetRightReferences() const override {
    return std::make_shared<FakeOrgRights>(names, added, add_error);
  }
  std::vector<std::shared_ptr<const vcd_client::RoleRef>> GetRoleReferences() const override { return {}; }
  std::vector<std::shared_ptr<const vcd_client::UserRef>> GetUserList() const override { return {}; }
  std::string ID() const override { return "urn:vcloud:org:42"; }
  std::string Name() const override { return "acme"; }

  std::vector<std::string> names;
  // Mutable because GetRightReferences is const and still hands out a reference through which the
  // list is changed.
  mutable std::vector<std::string> added;
  std::optional<core::Error> add_error;
};

class SSOExtensionTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can use management_ and
  // registrator_ without checking them. Building the registrator already writes to the journal.
  void SetUp() override {
    auto fake = fakes::FakeManagementService::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    management_ = std::move(*fake);
    auto registrator = NewRegistrator("demo", client_, rmq_);
    ASSERT_TRUE(registrator) << registrator.error().Text();
    registrator_ = std::move(*registrator);
  }

  core::Result<std::shared_ptr<Extension>> NewExtension(bool enabled) {
    return New(SSOOptions{.enabled = enabled}, *registrator_, fakes::NewClientOf(*management_));
  }

  fakes::LogCapture logs_;
  std::shared_ptr<ExtensionApiState> state_ = std::make_shared<ExtensionApiState>();
  // Declared before registrator_, which is built from client_ and rmq_. Members are destroyed in
  // reverse order, so the registrator goes first and both outlive it.
  FakeClient client_{state_};
  RecordingRmq rmq_;
  std::unique_ptr<Registrator> registrator_;
  std::unique_ptr<fakes::FakeManagementService> management_;
};

TEST_F(SSOExtensionTest, EnabledRegistersSSOAndEnsuresTheRight) {
  auto extension = NewExtension(true);
  ASSERT_TRUE(extension) << extension.error().Text();
  ASSERT_EQ(state_->created.size(), 1u);
  EXPECT_EQ(state_->created[0].UrlPattern, "(/api/demo/sso)");
  ASSERT_EQ(state_->created_rights.size(), 1u);
  const auto& asked = state_->created_rights[0];
  EXPECT_EQ(asked.Name, "org-backup-operator");
  EXPECT_EQ(asked.Description, "");
  EXPECT_EQ(asked.Category, "");
  EXPECT_EQ(asked.BundleKey, "Organization self-service VM backup operator");
  EXPECT_EQ(asked.ServiceNamespace, "com.demo.extension.sso");
  EXPECT_NE(std::find(state_->journal.begin(), state_->journal.end(),
                      "find right {com.demo.extension.sso}:org-backup-operator"),
            state_->journal.end());
  // The right was not in the state beforehand, so this is the ID of the newly created one. The log
  // record below must carry the same ID and the full name.
  EXPECT_EQ((*extension)->OrgBackupOperatorRight()->ID(), "urn:vcloud:right:new");
  EXPECT_NE(logs_.Text().find(R"("msg":"org backup operator right is registered","id":"urn:vcloud:right:new",)"
                              R"("name":"{com.demo.extension.sso}:org-backup-operator")"),
            std::string::npos)
      << logs_.Text();
  // The consumer's handler answers a forwarded request with the service's link.
  ASSERT_EQ(rmq_.registered.size(), 1u);
  // The pattern is set after the extension was registered and still counts, because the link is
  // requested when a message is handled. The user ID takes the place of %s.
  management_->SetSSOLinkPattern("https://console.invalid/%s");
  // The forwarded message is a JSON array: the request itself, then the user and organisation it
  // was made for, then an empty object.
  const std::string request =
      R"([{"id":"req-1","requestUri":"/api/demo/sso","queryString":"lang=de"},)"
      R"({"user":"urn:vcloud:user:1","org":"urn:vcloud:org:1"},{}])";
  auto reply = rmq_.registered[0].second->Handle("demoExtension.sso.queue", "demoExtension.sso.queue",
                                                 messaging::Message{request});
  // Two things can go wrong: handling can fail, or it can succeed without a reply. Both are
  // checked before the reply is read, and the message tells them apart.
  ASSERT_TRUE(reply && *reply) << (reply ? "no reply" : reply.error().Text());
  const auto envelope = *http::ParseJson((*reply)->Body);
  EXPECT_EQ(envelope.at("id"), "req-1");
  EXPECT_EQ(envelope.at("statusCode"), 200);
  // The envelope carries the body as Base64, so it has to be decoded before it can be compared
  // with the JSON text.
  EXPECT_EQ(*core::Base64Decode(envelope.at("body").get<std::string>()),
            R"({"sso_link":"https://console.invalid/urn:vcloud:user:1"})");
}

TEST_F(SSOExtensionTest, DisabledRegistersNothingAndItsRightPublishesNothing) {
  // SetUp has already journaled the registrator's construction, so the check compares with this
  // copy and not with an empty journal.
  const auto journal_before = state_->journal;
  auto extension = NewExtension(false);
  ASSERT_TRUE(extension) << extension.error().Text();
  EXPECT_EQ(state_->journal, journal_before);
  EXPECT_TRUE(rmq_.registered.empty());
  auto right = (*extension)->OrgBackupOperatorRight();
  // A disabled extension still gives a right object, with an empty ID, so callers need no null
  // check before they hand it to a publisher.
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(right->ID(), "");
  FakeOrg org;
  // This organisation holds no rights at all, so a real right would be added here. The right of a
  // disabled extension counts as nothing to publish, and the call succeeds.
  EXPECT_TRUE(NewPublisher(right)->PublishRightsIfNeeded(org));
  EXPECT_TRUE(org.added.empty());
}

TEST_F(SSOExtensionTest, RegistrationAndRightFailuresStopWithTheirChain) {
  struct Case {
    std::string fail;
    std::string error;
  };
  // The chains differ by stage. A failed service registration is wrapped by the registrator, while
  // a failure on the right gets a text that says the service part was already done. The second key
  // names sso#new, the service just created.
  const Case cases[] = {
      {"create sso", "failed to register SSO extension: failed to register extension: failed to register service: boom"},
      {"rights of sso#new",
       "failed to register SSO extension on ensuring org backup right exists: failed to create extension right: boom"},
      {"create right org-backup-operator",
       "failed to register SSO extension on ensuring org backup right exists: failed to create extension right: boom"},
  };
  for (const auto& c : cases) {
    // Replacing the map removes the previous failure. The rest of the state, the registrator and
    // the client stay the same between the cases.
    state_->fail = {{c.fail, "boom"}};
    auto extension = NewExtension(true);
    ASSERT_FALSE(extension) << c.fail;
    EXPECT_EQ(extension.error().Text(), c.error);
  }
}

TEST_F(SSOExtensionTest, PublishingAddsTheRightWhereMissingAndToleratesTheDuplicateKeyFailure) {
  // With the right in place before the extension is built, the lookup finds it and creates
  // nothing. Its link, ending in 7, is what the publisher must pass to AddRight.
  state_->rights["{com.demo.extension.sso}:org-backup-operator"] = {
      "urn:vcloud:right:7", "{com.demo.extension.sso}:org-backup-operator", "https://vcd.invalid/api/admin/right/7"};
  auto extension = NewExtension(true);
  ASSERT_TRUE(extension) << extension.error().Text();
  EXPECT_TRUE(state_->created_rights.empty());
  auto publisher = NewPublisher((*extension)->OrgBackupOperatorRight());

  struct Case {
    std::string name;
    bool has_right;
    std::optional<core::Error> add_error;
    bool ok;
    std::string log;  // expected part of the log, empty for no record
  };
  const Case cases[] = {
      {"already published", true, std::nullopt, true, ""},
      {"missing", false, std::nullopt, true,
       R"("level":"info","msg":"org backup operator right is published into org","org id":"urn:vcloud:org:42",)"
       R"("org name":"acme")"},
      {"duplicate key", false, core::Error::Wrap("failed to add org right references", vcd_client::DBInconsistencyError()),
       true,
       R"("level":"warning","msg":"failed to publish org backup operator right in the org because of vCD internal )"
       R"(error. SSO functionality might not work","org":"urn:vcloud:org:42")"},
      {"other failure", false, core::Error("failed to add org right references: status 500"), false, ""},
  };
  for (const auto& c : cases) {
    // A capture for each case leaves out the records written while the extension was registered
    // and those of earlier cases. Without it the check for an empty log could not hold.
    fakes::LogCapture logs;
    FakeOrg org;
    if (c.has_right) org.names = {"{com.demo.extension.sso}:org-backup-operator"};
    org.add_error = c.add_error;
    auto published = publisher->PublishRightsIfNeeded(org);
    EXPECT_EQ(published.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(published.error().Text(),
                "failed to publish org backup operator right: failed to add org right references: status 500");
    }
    // One attempt is expected wherever the right was missing, failed ones included, because
    // FakeOrgRights records before it fails. A second entry would mean that the publisher tried
    // again.
    EXPECT_EQ(org.added, c.has_right ? std::vector<std::string>{}
                                     : std::vector<std::string>{"https://vcd.invalid/api/admin/right/7"})
        << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(logs.Text(), "") << c.name;
    } else {
      EXPECT_NE(logs.Text().find(c.log), std::string::npos) << c.name << ": " << logs.Text();
    }
  }
}

}  // namespace
}  // namespace quillmark::vcd_extensions
