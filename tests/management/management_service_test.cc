/*
 * Checks the management service client against an in-process fake: what each call puts on the
 * wire, how answers are decoded and how failures are wrapped. The fixture starts a new fake for
 * each of its tests and connects a client to it, and the tests compare results with the calls the
 * fake recorded. Replies queued with Expect replace the fake's own answer to a call. The last
 * tests need no server and cover the SSO error and the encoding of object pushes.
 */
#include "management/management_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/management_service/fake_management_service.h"
#include "http/domain_error.h"
#include "http/http_error.h"
#include "http/json_codec.h"
#include "management/wire_format.h"

namespace quillmark::management {
namespace {

using namespace std::chrono_literals;
using fakes::CannedReply;
using fakes::FakeManagementService;
using object::Object;
using object::Timestamp;

// Upper case here and braces in the next constant are accepted on input, while the expected wire
// text is lower case without braces, so both constants also cover normalisation.
const core::Uuid kVcd = *core::Uuid::Parse("6F1C2E4A-0B3D-4C5E-9F60-7A8B9C0D1E2F");
const core::Uuid kStorage = *core::Uuid::Parse("{11111111-2222-3333-4444-555555555555}");
constexpr const char* kOrg = "urn:vcloud:org:0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

class ManagementServiceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use both pointers
  // without checking them.
  void SetUp() override {
    auto fake = FakeManagementService::Start();
    ASSERT_TRUE(fake) << fake.error().Text();
    fake_ = std::move(*fake);
    service_ = fakes::NewClientOf(*fake_);
  }

  fakes::RecordedCall LastCall() {
    auto calls = fake_->Calls();
    // ASSERT cannot be used in a function that returns a value, so the failure is only noted here.
    // The empty record below then avoids calling back() on an empty vector.
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? fakes::RecordedCall{} : calls.back();
  }

  std::unique_ptr<FakeManagementService> fake_;
  // Declared after fake_, so the fixture lets go of the client before it destroys the server.
  std::shared_ptr<ManagementService> service_;
  core::Context ctx_;
};

CannedReply Reply(int status, std::string body) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Together with DeletedOrgObject this covers both states of the optional fields: the organisation
// id and raw data are set here and absent there, and the deletion time is the reverse.
Object VappObject() {
  Object o;
  o.Id = "urn:vcloud:vapp:1";
  o.Version = 1;
  o.Type = object::ObjectType(3);
  o.OrgId = "urn:vcloud:org:1";
  // At this size doubles are 256 apart, so the final digits 1 and 2 would be lost if a timestamp
  // passed through floating point on its way to the wire.
  o.CreatedAt = 1'700'000'000'000'000'001;
  o.UpdatedAt = 1'700'000'000'000'000'002;
  o.RawData = R"({"name":"web","vms":[{"id":"a"}]})";
  return o;
}

Object DeletedOrgObject() {
  Object o;
  o.Id = "urn:vcloud:org:2";
  // Zero is a real value for version and type, and both must be written out as numbers, not
  // omitted as defaults.
  o.Version = 0;
  o.Type = object::ObjectType(0);
  o.CreatedAt = 5;
  o.UpdatedAt = 6;
  o.DeletedAt = 7;
  o.Data = "<Org/>";
  return o;
}

TEST_F(ManagementServiceTest, SyncConfigDecodesTuning) {
  // The half second in 2500 ms would be lost if the delay were rounded to whole seconds.
  fake_->SetSyncConfig({2500ms, 1 << 20, 30min});
  auto config = service_->SyncConfig(ctx_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->sync_delay, 2500ms);
  EXPECT_EQ(config->batch_size_byte, 1 << 20);
  EXPECT_EQ(config->renew_config_delay, 30min);
  const auto call = LastCall();
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.path, "/sync/config");
  EXPECT_EQ(call.body, "");
  EXPECT_EQ(call.header.Get("Content-Type"), "application/json");
}

TEST_F(ManagementServiceTest, SyncObjectsSendsWireForm) {
  SyncObjectsRequest request;
  request.items = {VappObject(), DeletedOrgObject()};
  request.partner_tenant_id = "tenant-7";
  request.vcd_id = kVcd;
  request.sync_parameters = {kStorage, "per_vm"};
  request.org_backup_operator_right_id = "urn:vcloud:right:9";
  auto answer = service_->SyncObjects(ctx_, request);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->not_synced_ids.empty());
  EXPECT_FALSE(answer->resync);

  // Compared as text and not as parsed JSON, so key order, tab indentation and explicit nulls are
  // all fixed. Raw data is embedded as a JSON value and indented with the rest, whereas data stays
  // a quoted string.
  const std::string want = R"({
	"items": [
		{
			"id": "urn:vcloud:vapp:1",
			"version": 1,
			"type": 3,
			"OrgId": "urn:vcloud:org:1",
			"created_at": 1700000000000000001,
			"updated_at": 1700000000000000002,
			"deleted_at": null,
			"data": "",
			"raw_data": {
				"name": "web",
				"vms": [
					{
						"id": "a"
					}
				]
			}
		},
		{
			"id": "urn:vcloud:org:2",
			"version": 0,
			"type": 0,
			"OrgId": null,
			"created_at": 5,
			"updated_at": 6,
			"deleted_at": 7,
			"data": "<Org/>",
			"raw_data": null
		}
	],
	"bas_partner_tenant_id": "tenant-7",
	"vcd_id": "6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f",
	"sync_parameters": {
		"storage_id": "11111111-2222-3333-4444-555555555555",
		"billing_mode": "per_vm"
	},
	"org_backup_operator_right_id": "urn:vcloud:right:9"
})";
  EXPECT_EQ(LastCall().body, want);
  const auto received = fake_->ReceivedObjects();
  ASSERT_EQ(received.size(), 2u);
  // The raw data comes back in compact form, so the indentation added for the wire does not change
  // what is received.
  EXPECT_EQ(received[0].RawData, R"({"name":"web","vms":[{"id":"a"}]})");
  EXPECT_EQ(received[1].DeletedAt, std::optional<Timestamp>(7));
}

TEST_F(ManagementServiceTest, SyncObjectsSendsEmptyBatchAsEmptyList) {
  ASSERT_TRUE(service_->SyncObjects(ctx_, SyncObjectsRequest{}));
  auto body = http::ParseJson(LastCall().body);
  ASSERT_TRUE(body);
  // No items must still mean a list; a null in its place would fail here.
  EXPECT_TRUE((*body)["items"].is_array());
  EXPECT_TRUE((*body)["items"].empty());
  EXPECT_EQ((*body)["vcd_id"], "00000000-0000-0000-0000-000000000000");
}

TEST_F(ManagementServiceTest, SyncObjectsDecodesAnswer) {
  // The answer's keys mix naming styles, and decoding must match each as it is spelled: notSynced
  // fills not_synced_ids, and resync_org_id ends up in org_id.
  fake_->Expect("POST", "/sync/objects",
                Reply(200, R"({"notSynced":["a","b"],"resync":"full","NeedToRenewConfig":true,"resync_org_id":"o"})"));
  auto answer = service_->SyncObjects(ctx_, SyncObjectsRequest{});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->not_synced_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answer->resync, std::optional<std::string>("full"));
  EXPECT_TRUE(answer->need_to_renew_config);
  EXPECT_EQ(answer->org_id, std::optional<std::string>("o"));
}

TEST_F(ManagementServiceTest, SyncObjectsRefusesRawDataThatIsNotJson) {
  SyncObjectsRequest request;
  request.items = {VappObject()};
  request.items[0].RawData = "{broken";
  auto answer = service_->SyncObjects(ctx_, request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Text().starts_with("sync objects failed: rest request failed: failed to marshal json "
                                                "request body: "))
      << answer.error().Text();
  // The body is encoded before anything is sent, so bad raw data in one item stops the whole batch
  // and the fake sees no call.
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ManagementServiceTest, GetSyncedOrgsSendsFlagAndIdOnGet) {
  fake_->SetSyncedOrgs(true, {{"urn:vcloud:org:1", "one"}});
  fake_->SetSyncedOrgs(false, {{"urn:vcloud:org:2", "two"}, {"urn:vcloud:org:3", "three"}});
  for (bool enabled : {true, false}) {
    auto orgs = service_->GetSyncedOrgs(ctx_, kVcd, enabled);
    ASSERT_TRUE(orgs) << orgs.error().Text();
    EXPECT_EQ(orgs->size(), enabled ? 1u : 2u);
    const auto call = LastCall();
    EXPECT_EQ(call.method, "GET");
    EXPECT_EQ(call.path, "/vcds/6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f/synced_orgs");
    EXPECT_EQ(call.query, (std::multimap<std::string, std::string>{{"is_enabled", enabled ? "true" : "false"}}));
    // The GET repeats the id from the path as a JSON string, so the quotes are part of the body.
    EXPECT_EQ(call.body, "\"6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f\"");
  }
  // A GET with a body leaves the kept-alive connection usable.
  ASSERT_TRUE(service_->SyncConfig(ctx_));
  EXPECT_EQ(fake_->Calls().size(), 3u);
}

TEST_F(ManagementServiceTest, DisableOrgPutsUrnIntoPath) {
  // The organisation starts out enabled, so the empty list at the end is due to the disable call
  // and not to a fake that never held it.
  fake_->SetSyncedOrgs(true, {{kOrg, "one"}});
  ASSERT_TRUE(service_->DisableOrg(ctx_, kVcd, kOrg));
  const auto call = LastCall();
  EXPECT_EQ(call.path, std::string("/vcds/6f1c2e4a-0b3d-4c5e-9f60-7a8b9c0d1e2f/synced_orgs/") + kOrg);
  EXPECT_EQ(call.body, "{\n\t\"action\": \"disable\"\n}");
  EXPECT_EQ(fake_->DisabledOrgs(), std::vector<std::string>{kOrg});
  auto enabled = service_->GetSyncedOrgs(ctx_, kVcd, true);
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->empty());
}

// The service remembers the organisations it synced: after a restart the agent
// learns from it which ones it had enabled, and so which ones to disable.
TEST_F(ManagementServiceTest, SyncedOrgsFollowPushesAndDisables) {
  auto org = [](std::optional<Timestamp> deleted) {
    Object o;
    o.Id = kOrg;
    o.Version = 1;
    o.Type = object::ObjectType::kOrg;
    o.CreatedAt = 1;
    o.UpdatedAt = 2;
    o.DeletedAt = deleted;
    // The expected name "one" appears nowhere else in the object, so the fake has to take it from
    // this JSON.
    o.RawData = R"({"id":"urn:vcloud:org:0b5a3f9e-1c2d-4e5f-8a9b-0c1d2e3f4a5b","name":"one"})";
    return o;
  };
  auto ids = [&](bool enabled) {
    std::vector<std::string> out;
    auto orgs = service_->GetSyncedOrgs(ctx_, kVcd, enabled);
    EXPECT_TRUE(orgs) << orgs.error().Text();
    if (orgs) {
      for (const auto& o : *orgs) out.push_back(o.id + "/" + o.name);
    }
    return out;
  };
  auto push = [&](Object o) -> core::Status {
    SyncObjectsRequest request;
    request.items = {std::move(o)};
    request.vcd_id = kVcd;
    auto answer = service_->SyncObjects(ctx_, request);
    return answer ? core::Ok() : core::Status(std::unexpected(answer.error()));
  };
  const std::vector<std::string> one = {std::string(kOrg) + "/one"};
  const std::vector<std::string> none;
  struct Step {
    const char* what;
    std::function<core::Status()> act;
    std::vector<std::string> enabled, disabled;
  };
  // The steps share one fake, and each starts from the state the previous one left, so their order
  // matters. Disabling twice changes nothing more, and a push without a deletion time enables the
  // organisation again. A push with one removes it from both lists instead of listing it as
  // disabled.
  const Step steps[] = {
      {"its object pushed", [&] { return push(org(std::nullopt)); }, one, none},
      {"disabled", [&] { return service_->DisableOrg(ctx_, kVcd, kOrg); }, none, one},
      {"disabled twice", [&] { return service_->DisableOrg(ctx_, kVcd, kOrg); }, none, one},
      {"pushed again", [&] { return push(org(std::nullopt)); }, one, none},
      {"pushed again, unchanged", [&] { return push(org(std::nullopt)); }, one, none},
      {"deleted", [&] { return push(org(3)); }, none, none},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(ids(true), step.enabled);
    EXPECT_EQ(ids(false), step.disabled);
  }
}

TEST_F(ManagementServiceTest, IssueSSOLinkSendsNullsForAbsentValues) {
  struct Case {
    const char* name;
    std::optional<std::string> lang;
    std::optional<std::string> embedded;
    std::string want_body;
  };
  // Absent options are written as null, not left out. The embedded option is text, so its true
  // appears in quotes.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt,
       "{\n\t\"user_vcd_id\": \"user-1\",\n\t\"lang\": null,\n\t\"embedded\": null\n}"},
      {"present", "de", "true", "{\n\t\"user_vcd_id\": \"user-1\",\n\t\"lang\": \"de\",\n\t\"embedded\": \"true\"\n}"},
  };
  // The user id takes the place of %s, so user-1 ends the expected link.
  fake_->SetSSOLinkPattern("https://console.test/sso/%s");
  for (const auto& c : cases) {
    auto link = service_->IssueSSOLinkForUser(ctx_, "user-1", c.lang, c.embedded);
    ASSERT_TRUE(link) << c.name << ": " << link.error().Text();
    EXPECT_EQ(*link, "https://console.test/sso/user-1") << c.name;
    EXPECT_EQ(LastCall().body, c.want_body) << c.name;
  }
}

// Every operation under every kind of failure.
TEST_F(ManagementServiceTest, WrapsEveryFailure) {
  struct Op {
    const char* name;
    std::string method;
    std::string path;
    std::string prefix;
    // False for DisableOrg, which does not look at the body of a successful answer, so a 200 with
    // text that is not JSON still counts as success.
    bool reads_answer;
    // Drops the value of a successful result, so operations with different answer types fit one
    // signature. The error is passed on whole, because the checks below search its chain.
    std::function<core::Status()> call;
  };
  const std::string vcd_path = "/vcds/" + kVcd.String();
  const std::vector<Op> ops = {
      {"SyncConfig", "POST", "/sync/config", "sync config failed: ", true,
       [&]() -> core::Status {
         if (auto r = service_->SyncConfig(ctx_); !r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"SyncObjects", "POST", "/sync/objects", "sync objects failed: ", true,
       [&]() -> core::Status {
         if (auto r = service_->SyncObjects(ctx_, SyncObjectsRequest{}); !r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"GetSyncedOrgs", "GET", vcd_path + "/synced_orgs", "get synced orgs failed: ", true,
       [&]() -> core::Status {
         if (auto r = service_->GetSyncedOrgs(ctx_, kVcd, false); !r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"DisableOrg", "POST", vcd_path + "/synced_orgs/" + kOrg,
       std::string("disable organization with id ") + kOrg + " failed: ", false,
       [&]() { return service_->DisableOrg(ctx_, kVcd, kOrg); }},
      {"IssueSSOLinkForUser", "POST", "/sso_link", "failed to issue SSO link for user: ", true,
       [&]() -> core::Status {
         if (auto r = service_->IssueSSOLinkForUser(ctx_, "u", std::nullopt, std::nullopt); !r) {
           return core::Fail(r.error());
         }
         return core::Ok();
       }},
  };
  // Each Expect is used up by the call right after it. A reply left in the queue could answer a
  // later call and blur which failure is being tested, so the count after the loop must be zero.
  for (const auto& op : ops) {
    // Refusal with a domain error body.
    fake_->Expect(op.method, op.path, Reply(403, R"({"domain":"sso","code":"NotOrgAdmin","message":"no"})"));
    auto st = op.call();
    ASSERT_FALSE(st) << op.name;
    // The text is built from the outside in: the operation's prefix, the request failure with its
    // status, then domain, code and message joined as sso.NotOrgAdmin: no.
    EXPECT_EQ(st.error().Text(), op.prefix + "rest request failed: status code returned 403: sso.NotOrgAdmin: no")
        << op.name;
    // One chain carries both kinds, so a caller can ask for the status or for the domain code
    // without parsing the text.
    const auto* http_error = st.error().Find<http::HTTPError>();
    const auto* domain_error = st.error().Find<http::DomainError>();
    ASSERT_TRUE(http_error != nullptr && domain_error != nullptr) << op.name;
    EXPECT_EQ(http_error->Code(), 403) << op.name;
    EXPECT_EQ(domain_error->code, "NotOrgAdmin") << op.name;

    // Refusal with a plain body.
    fake_->Expect(op.method, op.path, Reply(500, "oops"));
    st = op.call();
    ASSERT_FALSE(st) << op.name;
    EXPECT_EQ(st.error().Text(), op.prefix + "rest request failed: status code returned 500: oops") << op.name;
    // A body that is not a domain error is quoted in the message as it stands, and no DomainError
    // joins the chain.
    EXPECT_EQ(st.error().Find<http::DomainError>(), nullptr) << op.name;

    // A success whose body is not the answer record.
    fake_->Expect(op.method, op.path, Reply(200, "not json"));
    st = op.call();
    if (op.reads_answer) {
      ASSERT_FALSE(st) << op.name;
      EXPECT_TRUE(st.error().Text().starts_with(op.prefix + "rest parse body failed: ")) << op.name;
    } else {
      EXPECT_TRUE(st) << op.name;
    }
  }
  EXPECT_EQ(fake_->PendingExpectations(), 0u);

  // The service is gone.
  fake_->Stop();
  for (const auto& op : ops) {
    auto st = op.call();
    ASSERT_FALSE(st) << op.name;
    EXPECT_TRUE(st.error().Text().starts_with(op.prefix + "rest request failed: json http request failed: "))
        << op.name << ": " << st.error().Text();
    // No response arrived, so there is no status to report. The absence of an HTTPError is what
    // separates an unreachable service from one that refused.
    EXPECT_EQ(st.error().Find<http::HTTPError>(), nullptr) << op.name;
  }
}

TEST(SSOErrorTest, TextIsTheMessageAndKindIsFound) {
  // Wrapping puts new text in front but keeps the cause, so Find reaches the inner error, whose
  // own message has no prefix.
  const core::Error e = core::Error::Wrap("sso failed", MakeSSOError(kSSOErrorNotOrgAdmin, "user lacks role"));
  EXPECT_EQ(e.Text(), "sso failed: user lacks role");
  const SSOError* kind = e.Find<SSOError>();
  ASSERT_TRUE(kind != nullptr);
  // Pins the number behind kSSOErrorNotOrgAdmin, so renumbering the codes is noticed.
  EXPECT_EQ(kind->Code(), 2u);
  EXPECT_EQ(kind->Message(), "user lacks role");
}

}  // namespace
}  // namespace quillmark::management

namespace quillmark::management {
namespace {

// Holds EncodeSyncObjectsRequest to the output of the general JSON conversion, so a change to the
// wire form must be made in both.
TEST(WireFormatTest, DirectPushEncodingMatchesDocumentEncoding) {
  struct Case {
    const char* name;
    std::string raw;
    std::string data;
  };
  // Raw text brings empty containers, stray spaces, and braces, commas and an escaped quote inside
  // strings, which must not be taken for structure. The data cases bring markup, a control
  // character and a byte that is not valid UTF-8, and each must still give output that parses.
  const std::vector<Case> cases = {
      {"nested", R"({"a":[1,{"b":[]},{}],"c":{"d":null,"e":true}})", ""},
      {"spaces and escapes in raw", " { \"k\" : \"a \\\" , : { [\" , \"u\" : \"\\u00e9\" } ", ""},
      {"scalar raw", "42", ""},
      {"xml text data", "", "<Org name=\"a&b\">\n\t\x01</Org>"},
      {"invalid utf-8 in data", "", "bad \xff byte"},
  };
  for (const auto& c : cases) {
    SyncObjectsRequest request;
    // The second item keeps its defaults, so the separator between items and the form of unset
    // fields are compared as well.
    request.items.resize(2);
    request.items[0].Id = "id-1";
    // Empty text is not a JSON document, so a case without raw data leaves the field unset.
    if (!c.raw.empty()) request.items[0].RawData = c.raw;
    request.items[0].Data = c.data;
    request.items[0].OrgId = "o";
    auto direct = EncodeSyncObjectsRequest(request);
    ASSERT_TRUE(direct) << c.name;
    auto reparsed = http::ParseJson(*direct);
    ASSERT_TRUE(reparsed) << c.name << "\n" << *direct;
    if (c.raw.find("\\u00e9") == std::string::npos) {
      EXPECT_EQ(*direct, http::MarshalIndent(http::Json(request))) << c.name;
    } else {
      EXPECT_EQ(*reparsed, http::PeerJson(http::Json(request))) << c.name;
    }
  }
  SyncObjectsRequest broken;
  broken.items.resize(1);
  broken.items[0].Id = "x";
  // The object breaks off after the colon, so encoding has to return an error and not a damaged
  // document.
  broken.items[0].RawData = "{\"a\":";
  EXPECT_FALSE(EncodeSyncObjectsRequest(broken));
}

}  // namespace
}  // namespace quillmark::management
