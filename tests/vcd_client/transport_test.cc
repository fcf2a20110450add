/*
 * Checks what the transport and the XML client send, and what they make of the replies. A test
 * scripts the reply in a handler, makes its calls, then looks at the decoded result, the error or
 * the requests the doer recorded, so no network is involved. Error texts are mostly compared in
 * full because their prefixes show the path a failure took. The last tests go through
 * RelatedEntityLinkXml, which uses the transport to fetch an entity and picks one of its links.
 */
#include "vcd_client/transport.h"

#include <gtest/gtest.h>

#include "fakes/log_capture/log_capture.h"
#include "http/http_error.h"
#include "vcd_client/entity_links.h"
#include "vcd_client/record_codec.h"
#include "vcd_client/scripted_doer.h"

namespace quillmark::vcd_client {
namespace {

using testing::Reply;
using testing::ScriptedDoer;

// Both links have the rel alternate and differ in type and address, so a lookup by rel alone could
// not find the right one.
constexpr char kEntityXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Entity xmlns="http://www.vmware.com/vcloud/v1.5" id="urn:vcloud:org:1" name="org1" type="application/vnd.vmware.vcloud.entity+xml">
  <Link rel="alternate" type="application/vnd.vmware.vcloud.org+xml" href="https://vcd/api/org/1"/>
  <Link rel="alternate" type="application/vnd.vmware.admin.organization+xml" href="https://vcd/api/admin/org/1"/>
</Entity>)";

// Puts a transport on top of a scripted doer. The doer is shared with the client, so a test can
// read the recorded requests after its calls.
struct Fixture {
  explicit Fixture(ScriptedDoer::Handler handler, XmlConfig config = {})
      : doer(std::make_shared<ScriptedDoer>(std::move(handler))),
        transport(std::make_shared<const XmlClient>(doer, config), "37.1") {}
  // Must stay declared before transport: members are initialised in declaration order, and the
  // transport's client is built from this pointer.
  std::shared_ptr<ScriptedDoer> doer;
  Transport transport;
};

TEST(TransportTest, GetSetsAcceptAndDecodesTheResult) {
  Fixture f([](const http::Request&) { return Reply(200, kEntityXml); });
  vcd::Entity entity;
  ASSERT_TRUE(f.transport.Get("https://vcd/api/entity/x", XmlInto(entity)));
  EXPECT_EQ(entity.Name, "org1");
  ASSERT_EQ(entity.Link.size(), 2u);
  const auto sent = f.doer->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // Comparing with a one-element list also catches a header sent twice. The version is the 37.1
  // that Fixture passes to the transport.
  EXPECT_EQ(sent[0].header.Values("Accept"), std::vector<std::string>{"application/*+xml;version=37.1"});
  EXPECT_FALSE(sent[0].header.Has("Content-Type"));
  EXPECT_TRUE(sent[0].body.empty());
}

TEST(TransportTest, PostAndPutSendTheirContentTypeAndBody) {
  // The config turns on the default content type, so this also shows that the type given to Post
  // and Put wins and that a Delete without a body still gets none.
  Fixture f([](const http::Request&) { return Reply(201, kEntityXml); }, XmlConfig{true});
  vcd::Link body;
  body.Href = "https://vcd/x";
  body.Rel = "add";
  ASSERT_TRUE(f.transport.Post("https://vcd/p", "application/vnd.test+xml", XmlBodyOf(body), nullptr));
  ASSERT_TRUE(f.transport.Put("https://vcd/q", "application/vnd.other+xml", XmlBodyOf(body), nullptr));
  ASSERT_TRUE(f.transport.Delete("https://vcd/d", nullptr));
  const auto sent = f.doer->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header.Values("Content-Type"), std::vector<std::string>{"application/vnd.test+xml"});
  EXPECT_TRUE(sent[0].body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << sent[0].body;
  EXPECT_NE(sent[0].body.find("href=\"https://vcd/x\""), std::string::npos) << sent[0].body;
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].header.Values("Content-Type"), std::vector<std::string>{"application/vnd.other+xml"});
  EXPECT_EQ(sent[2].method, "DELETE");
  EXPECT_FALSE(sent[2].header.Has("Content-Type"));
}

// Four sends through one doer, told apart by their order: a body with the default on gets
// application/xml, with the default off it gets nothing, a type set by the caller is kept, and a
// request without a body gets none.
TEST(XmlClientTest, DefaultsContentTypeOnlyForBodiesWithoutOne) {
  auto doer = std::make_shared<ScriptedDoer>([](const http::Request&) { return Reply(200); });
  vcd::Link body;
  const XmlClient with_default(doer, XmlConfig{true});
  const XmlClient without_default(doer, XmlConfig{false});

  XmlRequest plain;
  plain.body = XmlBodyOf(body);
  ASSERT_TRUE(with_default.Do(plain));
  ASSERT_TRUE(without_default.Do(plain));
  XmlRequest typed = plain;
  // Written in lower case on purpose: the header lookup must ignore case, or the default would be
  // added on top.
  typed.header.Set("content-type", "application/vnd.x+xml");
  ASSERT_TRUE(with_default.Do(typed));
  ASSERT_TRUE(with_default.Do(XmlRequest{}));

  const auto sent = doer->Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].header.Values("Content-Type"), std::vector<std::string>{"application/xml"});
  EXPECT_FALSE(sent[1].header.Has("Content-Type"));
  EXPECT_EQ(sent[2].header.Values("Content-Type"), std::vector<std::string>{"application/vnd.x+xml"});
  EXPECT_FALSE(sent[3].header.Has("Content-Type"));
  // The client adds no Accept header of its own; in the tests above it comes with the transport.
  EXPECT_FALSE(sent[3].header.Has("Accept"));
}

// Three outcomes: an error document gives its message attribute, a body that is not one is quoted
// whole and leaves a debug line, and a 2xx reply that cannot be decoded is a parsing error without
// an HTTPError.
TEST(TransportTest, JudgesFailedReplies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_text;
    int want_http_status;  // 0: no HTTPError in the chain
    bool want_debug_line;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const Case cases[] = {
      {"error document", 403,
       R"(<Error xmlns="http://www.vmware.com/vcloud/v1.5" majorErrorCode="403" message="Access is forbidden" minorErrorCode="ACCESS_TO_RESOURCE_IS_FORBIDDEN"/>)",
       "GET request failed: status code returned 403: Access is forbidden", 403, false},
      {"html body", 502, html, "GET request failed: status code returned 502: " + html, 502, true},
      {"2xx without a body", 200, "", "", 0, false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so a line logged for one row is not found in the next.
    fakes::LogCapture logs;
    core::DefaultLogger().SetLevel(core::Level::kDebug);
    Fixture f([&](const http::Request&) { return Reply(c.status, c.body); });
    vcd::Entity entity;
    auto st = f.transport.Get("https://vcd/api/x", XmlInto(entity));
    ASSERT_FALSE(st) << c.name;
    // Only the prefix is compared, since what follows is the decoder's own text. The checks below
    // need an HTTPError, which this row does not have.
    if (c.want_http_status == 0) {
      EXPECT_TRUE(st.error().Text().starts_with("GET result parsing failed: ")) << c.name << ": " << st.error().Text();
      continue;
    }
    EXPECT_EQ(st.error().Text(), c.want_text) << c.name;
    const auto* http_error = st.error().Find<http::HTTPError>();
    ASSERT_NE(http_error, nullptr) << c.name;
    EXPECT_EQ(http_error->Code(), c.want_http_status) << c.name;
    const bool logged = logs.Text().find("body can't be unmarshalled as vcd task xml error") != std::string::npos;
    EXPECT_EQ(logged, c.want_debug_line) << c.name << ": " << logs.Text();
  }
}

// The reply is an ordinary error document with status 500; the duplicate key text in its message
// is what turns it into kDBInconsistencyError.
TEST(TransportTest, DuplicateKeyBodyIsTheDbInconsistencyErrorThroughAnyWrapping) {
  Fixture f([](const http::Request&) {
    return Reply(500, R"(<Error message="[ 1 ] ERROR: duplicate key value violates unique constraint &quot;x&quot;"/>)");
  });
  auto st = f.transport.Post("https://vcd/api/org/rights", "application/vnd.vmware.admin.org.rights+xml",
                             XmlBodyOf(vcd::Link{}), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vCD DB inconsistency error");
  EXPECT_TRUE(st.error().Is(kDBInconsistencyError));
  // The HTTP error is replaced, not wrapped, so a caller cannot get the status code from this
  // failure.
  EXPECT_EQ(st.error().Find<http::HTTPError>(), nullptr);

  const core::Error wrapped = core::Error::Wrap(
      "failed to publish", core::Error::Wrap("failed to add org right references", st.error()));
  EXPECT_TRUE(wrapped.Is(kDBInconsistencyError));
  // Is() does not go by the text: a new error with the same words is not a match.
  EXPECT_FALSE(core::Error("vCD DB inconsistency error").Is(kDBInconsistencyError));
}

TEST(TransportTest, SendingFailureNamesTheMethod) {
  Fixture f([](const http::Request&) -> core::Result<http::Response> { return core::Fail("connection refused"); });
  auto st = f.transport.Delete("https://vcd/x", nullptr);
  ASSERT_FALSE(st);
  // Outermost prefix first, with the cause from the handler last.
  EXPECT_EQ(st.error().Text(), "DELETE request failed: xml http request failed: connection refused");
}

TEST(RelatedEntityLinkTest, AppendsTheIdVerbatimAndFindsTheAlternateLink) {
  Fixture f([](const http::Request&) { return Reply(200, kEntityXml); });
  auto link = RelatedEntityLinkXml(f.transport, "https://vcd/api/entity/", "urn:vcloud:org:1",
                                   "application/vnd.vmware.admin.organization+xml");
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->Href, "https://vcd/api/admin/org/1");
  // The id is joined to the given address as it stands, colons unescaped, so the address must
  // bring its own trailing slash.
  EXPECT_EQ(f.doer->Requests().at(0).url, "https://vcd/api/entity/urn:vcloud:org:1");

  // The entity is fetched again and decodes well, but neither link has this type. The failure
  // comes from the search and names both the id and the type.
  auto missing = RelatedEntityLinkXml(f.transport, "https://vcd/api/entity/", "urn:vcloud:org:1",
                                      "application/vnd.vmware.admin.vdc+xml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "failed to get link for entity with ID urn:vcloud:org:1: alternate link with type "
            "application/vnd.vmware.admin.vdc+xml not found");
}

TEST(RelatedEntityLinkTest, FetchFailureIsWrappedTwiceWithTheId) {
  Fixture f([](const http::Request&) { return Reply(404, R"(<Error message="No such entity"/>)"); });
  auto link = RelatedEntityLinkXml(f.transport, "https://vcd/api/entity/", "urn:x", "t");
  ASSERT_FALSE(link);
  // The repeated phrase with the id is expected: two layers add the same prefix, and the text is
  // compared in full.
  EXPECT_EQ(link.error().Text(),
            "failed to get entity with ID urn:x: failed to get entity with ID urn:x: failed to get entity: "
            "GET request failed: status code returned 404: No such entity");
}

}  // namespace
}  // namespace quillmark::vcd_client
