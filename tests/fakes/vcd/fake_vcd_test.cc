/*
 * Boots a fake Cloud Director with chosen options and checks its answers over HTTPS with the
 * project's own HTTP client. A test calls Boot first, since the login and request helpers need the
 * running fake and a client that trusts its CA file. It then logs in for a bearer token and passes
 * that to Send, following hrefs from one reply to the next. Expected values come partly from the
 * test's own options and partly from the fake's accessors, so HTTP replies are compared with the
 * server's state.
 */
#include "fakes/vcd/fake_vcd.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/base64.h"
#include "core/clock.h"
#include "http/client.h"

namespace quillmark::fakes {
namespace {

using nlohmann::json;

// Raw exchanges with the fake through our plain HTTP client, trusting the fake's authority.
class FakeVcdTest : public ::testing::Test {
 protected:
  // Hands its results over through the members, because ASSERT_TRUE needs a function that returns
  // void. A second call replaces the running fake, and the client is rebuilt with it because the
  // CA file comes from the fake now in use.
  void Boot(FakeVcd::Options options = {}) {
    auto started = FakeVcd::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Text();
    vcd_ = std::move(*started);
    http::Config config;
    config.ca_file = vcd_->CaFile();
    client_ = http::NewClient(config, "fake-vcd-test/1", core::SystemClock());
  }

  http::Response Send(const std::string& method, const std::string& url, const std::string& accept,
                      const std::string& token = "", std::string body = "", std::string content_type = "") {
    http::Request req;
    req.method = method;
    // Hrefs taken from replies are absolute and go out as they are, while a path such as
    // "/api/session" gets the fake's base URL in front.
    req.url = url.starts_with("https://") ? url : vcd_->BaseUrl() + url;
    // An empty argument leaves its header out altogether, which lets a test send a request with no
    // Accept or no Authorization.
    if (!accept.empty()) req.header.Set("Accept", accept);
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    req.body = std::move(body);
    auto res = client_->Do(std::move(req));
    EXPECT_TRUE(res) << res.error().Text();
    // A transport failure has already failed the test through EXPECT_TRUE. The default response
    // lets the caller go on to its own checks without touching an empty result.
    return res ? std::move(*res) : http::Response{};
  }

  // Logs in with Basic credentials of the form login@org:password, so login "a" in org "System"
  // with password "p" encodes "a@System:p". The url is used as given and must be absolute, since
  // no base URL is added here.
  http::Response LoginAs(const std::string& login, const std::string& org, const std::string& password,
                         const std::string& url) {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Accept", "application/*;version=37.1");
    req.header.Set("Authorization", "Basic " + core::Base64Encode(login + "@" + org + ":" + password));
    auto res = client_->Do(std::move(req));
    EXPECT_TRUE(res) << res.error().Text();
    return res ? std::move(*res) : http::Response{};
  }

  // Takes a provider session as the System organisation and returns its access token, ready for
  // Send. Calling it again asks for another token, which matters to tests that count them.
  std::string Login() {
    auto res = LoginAs(vcd_->Login(), "System", vcd_->Password(), vcd_->BaseUrl() + "/cloudapi/1.0.0/sessions/provider");
    EXPECT_EQ(res.status_code, 200);
    return res.header.Get("X-Vmware-Vcloud-Access-Token");
  }

  // Declared before client_, so on destruction the fixture lets go of its client first and stops
  // owning the server after that.
  std::unique_ptr<FakeVcd> vcd_;
  std::shared_ptr<http::Client> client_;
};

// The caller owns doc because the returned node is just a handle into it. Loading another body
// into the same doc invalidates earlier nodes, so copy out the strings needed before reusing it.
pugi::xml_node Root(pugi::xml_document& doc, const std::string& body) {
  EXPECT_TRUE(doc.load_string(body.c_str())) << body;
  return doc.document_element();
}

// Drops a namespace prefix, so "vmext:VimServerReference" becomes "VimServerReference". A name
// without a colon comes back whole.
std::string LocalName(const char* name) {
  std::string n(name);
  const auto colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

TEST_F(FakeVcdTest, VersionListFollowsSettings) {
  struct Case {
    const char* name;
    VcdVersions versions;
    bool want_39;
    const char* want_deprecated;
    bool want_provider_url;
  };
  // The first row takes the defaults and the other rows change one setting apiece, so a failing
  // row points at the setting behind it.
  const Case cases[] = {
      {"default", {}, true, "false", true},
      {"deprecated 37.1", {.deprecate_37_1 = true}, true, "true", true},
      {"without 39.0", {.offer_39_0 = false}, false, "false", true},
      {"tenant login only", {.provider_login_url = false}, true, "false", false},
  };
  for (const auto& c : cases) {
    FakeVcd::Options options;
    options.versions = c.versions;
    Boot(options);
    // Sent without Accept or token: a client reads this list to choose a version and find the
    // login URL, so it has neither yet.
    auto res = Send("GET", "/api/versions", "");
    ASSERT_EQ(res.status_code, 200) << c.name;
    pugi::xml_document doc;
    bool has_39 = false;
    bool found_37 = false;
    for (auto info : Root(doc, res.body).children("VersionInfo")) {
      const std::string version = info.child_value("Version");
      has_39 = has_39 || version == "39.0";
      // Other versions matter just for has_39, so the checks below apply to the 37.1 entry alone.
      if (version != "37.1") continue;
      found_37 = true;
      EXPECT_STREQ(info.attribute("deprecated").value(), c.want_deprecated) << c.name;
      EXPECT_EQ(std::string(info.child_value("LoginUrl")), vcd_->BaseUrl() + "/api/sessions") << c.name;
      // pugixml returns an empty node for a missing child, so this tests whether the element is
      // there and not what it holds.
      EXPECT_EQ(!info.child("ProviderLoginUrl").empty(), c.want_provider_url) << c.name;
    }
    // Without this a list lacking 37.1 would pass, because the expectations inside the loop would
    // not run.
    EXPECT_TRUE(found_37) << c.name;
    EXPECT_EQ(has_39, c.want_39) << c.name;
  }
}

TEST_F(FakeVcdTest, LoginIssuesTokensThatExpireOnCommand) {
  Boot();
  const std::string provider = vcd_->BaseUrl() + "/cloudapi/1.0.0/sessions/provider";
  EXPECT_EQ(LoginAs(vcd_->Login(), "System", "wrong", provider).status_code, 401);
  // The password is right here, but the provider URL refuses an organisation other than System.
  // Neither refused login may count as an issued token.
  EXPECT_EQ(LoginAs(vcd_->Login(), "org-1", vcd_->Password(), provider).status_code, 401);
  EXPECT_EQ(vcd_->TokensIssued(), 0);

  // The legacy login URL accepts the System administrator too, and this is the first token counted
  // below.
  auto ok = LoginAs(vcd_->Login(), "System", vcd_->Password(), vcd_->BaseUrl() + "/api/sessions");
  ASSERT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.header.Get("X-Vmware-Vcloud-Token-Type"), "Bearer");
  const std::string token = ok.header.Get("X-Vmware-Vcloud-Access-Token");
  ASSERT_FALSE(token.empty());

  const std::string xml = "application/*+xml;version=37.1";
  // The same request gets three answers: 401 without a token, 200 with one, and 406 when the token
  // is good but the version is not offered.
  EXPECT_EQ(Send("GET", "/api/session", xml).status_code, 401);
  EXPECT_EQ(Send("GET", "/api/session", xml, token).status_code, 200);
  EXPECT_EQ(Send("GET", "/api/session", "application/*+xml;version=12.0", token).status_code, 406);
  // The token string stays the same, so the 401 that follows can come just from the expiry, and
  // its body must still be a parseable Error document.
  vcd_->ExpireTokens();
  auto expired = Send("GET", "/api/session", xml, token);
  EXPECT_EQ(expired.status_code, 401);
  pugi::xml_document doc;
  EXPECT_STREQ(Root(doc, expired.body).name(), "Error");

  const std::string fresh = Login();
  EXPECT_EQ(Send("GET", "/api/session", xml, fresh).status_code, 200);
  // One token came from /api/sessions and one from Login(), while the two refused logins added
  // none.
  EXPECT_EQ(vcd_->TokensIssued(), 2);
}

// Follows links from the session down to every VM and vCenter server, in both forms.
TEST_F(FakeVcdTest, NavigationReachesTheWholeInventoryInBothForms) {
  // These numbers give 2 * 2 * 2 = 8 vApps and 8 * 3 = 24 VMs. The System organisation has no
  // VDCs, so it adds to neither count.
  FakeVcd::Options options;
  options.inventory.orgs = 2;
  options.inventory.vdcs_per_org = 2;
  options.inventory.vapps_per_vdc = 2;
  options.inventory.vms_per_vapp = 3;
  options.inventory.vcenters = 2;
  Boot(options);
  const std::string token = Login();

  for (const bool use_json : {false, true}) {
    SCOPED_TRACE(use_json ? "json" : "xml");
    const std::string suffix = use_json ? "+json" : "+xml";
    const std::string accept = "application/*" + suffix + ";version=37.1";
    // Each document as a list of (rel, type, href) links and child records, whatever the form.
    auto get = [&](const std::string& url) {
      auto res = Send("GET", url, accept, token);
      EXPECT_EQ(res.status_code, 200) << url << "\n" << res.body;
      return res.body;
    };
    // Returns the href of the first link whose rel and type both match exactly, or an empty
    // string. The type includes the +xml or +json suffix, so a link of the other form does not
    // match.
    auto link = [&](const std::string& body, const std::string& rel, const std::string& type) -> std::string {
      if (use_json) {
        const json doc = json::parse(body);
        for (const auto& l : doc.at("link")) {
          if (l.value("rel", "") == rel && l.value("type", "") == type) return l.at("href");
        }
        return "";
      }
      pugi::xml_document doc;
      for (auto l : Root(doc, body).children("Link")) {
        if (l.attribute("rel").value() == rel && l.attribute("type").value() == type) return l.attribute("href").value();
      }
      return "";
    };
    // hrefs of the entries `item` under `container` (XML names; JSON keys lower-case the first letter).
    auto refs = [&](const std::string& body, const std::string& container, const std::string& item,
                    const std::string& type_filter = "") {
      std::vector<std::string> out;
      if (use_json) {
        // Turns an XML name into its JSON key, as in "OrganizationReferences" to
        // "organizationReferences". The name must not be empty, since the first character is
        // rewritten in place.
        auto lower = [](std::string s) { s[0] = static_cast<char>(std::tolower(s[0])); return s; };
        const json doc = json::parse(body);
        // An empty container means that the list sits directly in the document, as it does for the
        // vCenter references. A missing key makes at() throw, where the XML branch would return an
        // empty list.
        const json& list = container.empty() ? doc.at(lower(item)) : doc.at(lower(container)).at(lower(item));
        for (const auto& e : list) {
          if (type_filter.empty() || e.value("type", "") == type_filter) out.push_back(e.at("href"));
        }
        return out;
      }
      pugi::xml_document doc;
      pugi::xml_node parent = Root(doc, body);
      if (!container.empty()) parent = parent.child(container.c_str());
      for (auto e : parent.children()) {
        // Compares local names because extension elements may carry a prefix, which would make a
        // plain comparison miss them.
        if (LocalName(e.name()) != item) continue;
        if (type_filter.empty() || e.attribute("type").value() == type_filter) out.push_back(e.attribute("href").value());
      }
      return out;
    };

    const std::string session = get("/api/session");

    const std::string vcloud = get(link(session, "down", "application/vnd.vmware.admin.vcloud" + suffix));
    const auto orgs = refs(vcloud, "OrganizationReferences", "OrganizationReference");
    EXPECT_EQ(orgs.size(), vcd_->OrgIds().size());
    std::size_t vms = 0;
    std::size_t vapps = 0;
    for (const auto& org_href : orgs) {
      const std::string org = get(org_href);
      for (const auto& vdc_href : refs(org, "Vdcs", "Vdc")) {
        const std::string vdc = get(vdc_href);
        // The filter keeps entities of other types out of the vApp count. Its type ends in +xml in
        // both passes, unlike the link types, which follow the suffix.
        for (const auto& vapp_href :
             refs(vdc, "ResourceEntities", "ResourceEntity", "application/vnd.vmware.vcloud.vApp+xml")) {
          ++vapps;
          const std::string vapp = get(vapp_href);
          vms += refs(vapp, "Children", "Vm").size();
        }
      }
      // The bodies are not used; get() itself expects a 200, which proves that each listed user
      // link leads somewhere.
      for (const auto& user_href : refs(org, "Users", "UserReference")) get(user_href);
    }
    EXPECT_EQ(vapps, 8u);
    EXPECT_EQ(vms, vcd_->VmCount());

    // vCenter servers hang off the extension document and not off an organisation, so they are
    // reached by a second path of two links from the session.
    const std::string ext = get(link(session, "down", "application/vnd.vmware.admin.vmwExtension" + suffix));
    const std::string vim_refs = get(link(ext, "down", "application/vnd.vmware.admin.vmwVimServerReferences" + suffix));
    const auto vims = refs(vim_refs, "", "VimServerReference");
    ASSERT_EQ(vims.size(), 2u);
    for (const auto& href : vims) get(href);

    // The resolver turns an organisation id into its admin view.
    const std::string resolver = link(session, "entityResolver", "application/vnd.vmware.vcloud.entity" + suffix);
    // The id is appended directly to the resolver's href, so that href has to end where an id can
    // follow.
    const std::string entity = get(resolver + vcd_->OrgIds().back());
    EXPECT_FALSE(link(entity, "alternate", "application/vnd.vmware.admin.organization" + suffix).empty());
  }
}

TEST_F(FakeVcdTest, TenantsComeInPagesOfTheServersSize) {
  FakeVcd::Options options;
  options.inventory.orgs = 5;
  options.inventory.published_orgs = 5;
  options.max_page_size = 2;
  Boot(options);
  const std::string token = Login();
  const std::string accept = "application/json;version=39.0";
  const std::string tenants = "/cloudapi/extensions/ui/" + vcd_->PluginId() + "/tenants";

  std::vector<std::string> seen;
  int page_count = 1;
  // page_count starts at 1 so that the first request is made, and its reply then sets the real
  // limit. Five tenants at two a page arrive as 2, 2 and 1, hence three pages.
  for (int page = 1; page <= page_count; ++page) {
    // The request asks for 10000 entries a page, far above max_page_size, so the server's limit
    // decides the size.
    auto res = Send("GET", tenants + "?page=" + std::to_string(page) + "&pageSize=10000", accept, token);
    ASSERT_EQ(res.status_code, 200) << res.body;
    const json body = json::parse(res.body);
    if (page == 1) page_count = body.at("pageCount");
    for (const auto& t : body.at("values")) seen.push_back(t.at("id"));
  }
  EXPECT_EQ(page_count, 3);
  std::vector<std::string> want = vcd_->OrgIds();
  want.erase(want.begin());  // System is not published by default
  // Compares order as well as content: pages joined together must list the organisations as OrgIds
  // does, with no gap or repeat.
  EXPECT_EQ(seen, want);
  EXPECT_EQ(vcd_->TenantOrgIds(), want);

  ASSERT_TRUE(vcd_->SetPluginPublished(want[0], false));
  auto first = json::parse(Send("GET", tenants + "?page=1&pageSize=10000", accept, token).body);
  // resultTotal counts the whole result and not the page: four tenants remain, though a page holds
  // two at most.
  EXPECT_EQ(first.at("resultTotal"), 4);

  // Filters name only the properties Cloud Director knows.
  const std::string vdc = vcd_->VdcIds(want[1]).at(0);
  // In the filters %3D%3D stands for "==" and %3B for ";", so the accepted one reads
  // isSizingOnly==true;isVgpuPolicy==false;policyType==VdcVmPolicy.
  const std::string policies = "/cloudapi/2.0.0/vdcs/" + vdc + "/computePolicies?page=1&pageSize=1000&filterEncoded=true&filter=";
  EXPECT_EQ(Send("GET", policies + "isSizingOnly%3D%3Dtrue%3BisVgpuPolicy%3D%3Dfalse%3BpolicyType%3D%3DVdcVmPolicy", accept,
                 token).status_code, 200);
  EXPECT_EQ(Send("GET", policies + "sizeOnly%3D%3Dtrue", accept, token).status_code, 400);
}

// Registration keeps Cloud Director's rules: one service per name and namespace,
// delete only after disable, and a second publication of a right fails in the database.
TEST_F(FakeVcdTest, ExtensionServicesAndRightsKeepCloudDirectorsRules) {
  Boot();
  const std::string token = Login();
  const std::string xml = "application/*+xml;version=37.1";
  const std::string service_type = "application/vnd.vmware.admin.service+xml";
  // An empty id leaves the attribute out, as for a service not yet created. The update passes the
  // id the fake assigned.
  auto service_body = [](bool enabled, const std::string& id) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vmext:Service xmlns=\"http://www.vmware.com/vcloud/v1.5\" "
                       "xmlns:vmext=\"http://www.vmware.com/vcloud/extension/v1.5\"") +
           (id.empty() ? "" : " id=\"" + id + "\"") + " name=\"sso\"><vmext:Namespace>com.demo.extension.sso</vmext:Namespace>"
           "<vmext:Enabled>" + (enabled ? "true" : "false") + "</vmext:Enabled><vmext:RoutingKey>q</vmext:RoutingKey>"
           "<vmext:Exchange>x</vmext:Exchange><vmext:ApiFilters><vmext:ApiFilter><vmext:UrlPattern>(/api/demo/sso)"
           "</vmext:UrlPattern></vmext:ApiFilter></vmext:ApiFilters></vmext:Service>";
  };
  const std::string services = "/api/admin/extension/service";
  auto created = Send("POST", services, xml, token, service_body(true, ""), service_type);
  ASSERT_EQ(created.status_code, 201) << created.body;
  EXPECT_EQ(Send("POST", services, xml, token, service_body(true, ""), service_type).status_code, 400);
  EXPECT_EQ(Send("POST", services, xml, token, service_body(true, ""), "application/xml").status_code, 400);

  auto query = Send("GET", services + "/query?filter=name%3D%3Dsso%3Bnamespace%3D%3Dcom.demo.extension.sso&filterEncoded=true",
                    xml, token);
  pugi::xml_document doc;
  // The href is copied into a string because doc is loaded again further down, which would leave a
  // node or a char pointer dangling.
  const std::string href = Root(doc, query.body).child("AdminServiceRecord").attribute("href").value();
  ASSERT_FALSE(href.empty()) << query.body;
  const std::string id = vcd_->ExtensionServices().at(0).id;
  // Refused while the service is enabled. The PUT sends the same service with Enabled set to
  // false, after which the same DELETE succeeds.
  EXPECT_EQ(Send("DELETE", href, xml, token).status_code, 400);
  EXPECT_EQ(Send("PUT", href, xml, token, service_body(false, id), service_type).status_code, 200);
  EXPECT_EQ(Send("DELETE", href, xml, token).status_code, 204);
  EXPECT_TRUE(vcd_->ExtensionServices().empty());

  // A right of a cloud API extension, found through the extension's Link header, published twice.
  const std::string cloud = "application/json;version=39.0";
  auto ext = Send("POST", "/cloudapi/extensions/api", cloud, token,
                  R"({"name":"sso","version":"0.0.1","vendor":"demo","priority":100,"enabled":true,"authorizationEnabled":false})",
                  "application/json");
  ASSERT_EQ(ext.status_code, 201) << ext.body;
  const std::string ext_id = json::parse(ext.body).at("id");
  // Fetches the extension and picks the rights link out of its Link headers by media type, or
  // returns an empty string when none matches.
  auto rights_of = [&](const std::string& extension_id) {
    auto got = Send("GET", "/cloudapi/extensions/api/" + extension_id, cloud, token);
    for (const auto& value : got.header.Values("Link")) {
      if (value.find("admin.rights+xml application/vnd.vmware.admin.rights+json") != std::string::npos) {
        return value.substr(1, value.find('>') - 1);
      }
    }
    return std::string();
  };
  const std::string rights = rights_of(ext_id);
  ASSERT_FALSE(rights.empty());
  auto right = Send("POST", rights, xml, token,
                    "<Right xmlns=\"http://www.vmware.com/vcloud/v1.5\" name=\"org-backup-operator\"><Description>d</Description>"
                    "<Category>c</Category><BundleKey>b</BundleKey><ServiceNamespace>sso</ServiceNamespace></Right>",
                    "application/vnd.vmware.admin.right+xml");
  ASSERT_EQ(right.status_code, 201) << right.body;
  // The fake builds the full name from ServiceNamespace and name, so "sso" and
  // "org-backup-operator" give "{sso}:org-backup-operator".
  EXPECT_STREQ(Root(doc, right.body).attribute("name").value(), "{sso}:org-backup-operator");
  const std::string right_href = Root(doc, right.body).attribute("href").value();

  const std::string org = vcd_->OrgIds().back();
  // Organisation ids are URNs, but this legacy path takes the bare UUID, which is the last 36
  // characters.
  const std::string org_rights = "/api/admin/org/" + org.substr(org.size() - 36) + "/rights";
  // The reference leaves name and type empty, so the href alone has to identify the right.
  const std::string add = "<OrgRights xmlns=\"http://www.vmware.com/vcloud/v1.5\"><RightReference href=\"" + right_href +
                          "\" name=\"\" type=\"\"></RightReference></OrgRights>";
  const std::string org_rights_type = "application/vnd.vmware.admin.org.rights+xml";
  EXPECT_EQ(Send("POST", org_rights, xml, token, add, org_rights_type).status_code, 200);
  auto again = Send("POST", org_rights, xml, token, add, org_rights_type);
  EXPECT_EQ(again.status_code, 500);
  EXPECT_NE(again.body.find("ERROR: duplicate key value violates unique constraint"), std::string::npos);
  // The failed second publication must leave the first in place and add no duplicate.
  const auto published = vcd_->OrgRights(org);
  EXPECT_EQ(std::count(published.begin(), published.end(), "{sso}:org-backup-operator"), 1);

  // The right outlives its extension: one created again under the same name lists it.
  const std::string disabled =
      R"({"name":"sso","version":"0.0.1","vendor":"demo","priority":100,"enabled":false,"authorizationEnabled":false})";
  EXPECT_EQ(Send("PUT", "/cloudapi/extensions/api/" + ext_id, cloud, token, disabled, "application/json").status_code,
            200);
  EXPECT_EQ(Send("DELETE", "/cloudapi/extensions/api/" + ext_id, cloud, token).status_code, 204);
  auto recreated = Send("POST", "/cloudapi/extensions/api", cloud, token,
                        R"({"name":"sso","version":"0.0.1","vendor":"demo","priority":100,"enabled":true,"authorizationEnabled":false})",
                        "application/json");
  ASSERT_EQ(recreated.status_code, 201) << recreated.body;
  // The right is not posted again, so a listing under the new extension can show it just because
  // the fake kept it after the delete.
  auto listed = Send("GET", rights_of(json::parse(recreated.body).at("id").get<std::string>()), xml, token);
  ASSERT_EQ(listed.status_code, 200) << listed.body;
  EXPECT_NE(listed.body.find("name=\"{sso}:org-backup-operator\""), std::string::npos) << listed.body;
  ASSERT_EQ(vcd_->CloudExtensions().size(), 1u);
  EXPECT_EQ(vcd_->CloudExtensions()[0].rights, std::vector<std::string>{"{sso}:org-backup-operator"});
}

}  // namespace
}  // namespace quillmark::fakes
