/*
 * Calls the AMQP message handler directly with body texts, without a broker. A body is a JSON
 * array of three slots; the handler passes the request and the user to a recording extension and
 * returns the reply as a value, or an error. Nothing is sent, so the tests look at the returned
 * result and at what the extension saw.
 */
#include "messaging/rmq_message_handler.h"

#include <gtest/gtest.h>

#include "messaging/fake_extension.h"

namespace quillmark::messaging {
namespace {

TEST(RmqMessageHandler, AnswersInTheReplyEnvelope) {
  auto extension = std::make_shared<RecordingExtension>();
  RmqMessageHandler handler(extension);
  const std::string body =
      R"([{"id":"req-1","requestUri":"/api/demo/sso","queryString":"lang=en","method":"GET"},)"
      R"({"user":"u1","org":"o1","roles":["x"]},{"anything":true}])";
  auto reply = handler.Handle("key", "queue", Message{body});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // Two layers: the outer one holds success or error, the inner one says whether there is a reply
  // to send.
  ASSERT_TRUE(reply->has_value());
  // Matches the exact text, including tabs and member order.
  EXPECT_EQ((*reply)->Body,
            "{\n\t\"id\": \"req-1\",\n\t\"headers\": {\n\t\t\"Content-Length\": \"16\",\n\t\t\"Content-Type\": "
            "\"application/*+json;version=33.0\"\n\t},\n\t\"statusCode\": 200,\n\t\"body\": "
            "\"eyJzc29fbGluayI6IngifQ==\",\n\t\"request\": false\n}");
  const auto requests = extension->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Payload.RequestUri, "/api/demo/sso");
  EXPECT_EQ(requests[0].Payload.QueryString, "lang=en");
  EXPECT_EQ(requests[0].UserInfo.User, "u1");
  EXPECT_EQ(requests[0].UserInfo.Org, "o1");
}

TEST(RmqMessageHandler, MalformedBodiesFailWithoutCallingTheExtension) {
  struct Case {
    const char* name;
    std::string body;
    std::string error_prefix;
  };
  // Parser errors are matched up to the parser's own wording. The deeply nested body is valid JSON
  // with three slots, so only the limit of 128 levels turns it down.
  const Case cases[] = {
      {"not json", "hello", "failed to handle rmq message: failed to unmarshal json: "},
      {"object", R"({"id":"x"})", "failed to handle rmq message: failed to unmarshal json: "},
      {"two", R"([{"id":"x"},{"user":"u"}])", "failed to handle rmq message: incorrect size of array in rmq message"},
      {"four", R"([{},{},{},{}])", "failed to handle rmq message: incorrect size of array in rmq message"},
      {"wrong type", R"([{"id":5},{},{}])", "failed to handle rmq message: failed to unmarshal json: "},
      {"caller not object", R"([{},"u",{}])", "failed to handle rmq message: failed to unmarshal json: "},
      {"nested 120000 levels", "[{},{}," + std::string(120000, '[') + std::string(120000, ']') + "]",
       "failed to handle rmq message: failed to unmarshal json: JSON nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    // New for each case, so the empty check covers this body alone.
    auto extension = std::make_shared<RecordingExtension>();
    RmqMessageHandler handler(extension);
    auto reply = handler.Handle("", "", Message{c.body});
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().Text().rfind(c.error_prefix, 0), 0u) << c.name << ": " << reply.error().Text();
    EXPECT_TRUE(extension->Requests().empty()) << c.name;
  }
}

TEST(RmqMessageHandler, NullSlotsLeaveTheRequestEmpty) {
  auto extension = std::make_shared<RecordingExtension>();
  RmqMessageHandler handler(extension);
  // A null slot still counts towards the three and leaves its part at the defaults, so the
  // extension is called, with an empty URI.
  auto reply = handler.Handle("", "", Message{"[null,null,null]"});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(extension->Requests().size(), 1u);
  EXPECT_EQ(extension->Requests()[0].Payload.RequestUri, "");
}

}  // namespace
}  // namespace quillmark::messaging
