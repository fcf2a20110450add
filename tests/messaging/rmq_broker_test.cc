// The AMQP consumer against a real RabbitMQ started once for this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "fakes/brokers/amqp_requester.h"
#include "fakes/brokers/broker_environment.h"
#include "fakes/brokers/process.h"
#include "fakes/brokers/rabbitmq_broker.h"
#include "fakes/log_capture/log_capture.h"
#include "fakes/tls_certs/tls_certs.h"
#include "messaging/fake_extension.h"
#include "messaging/rmq.h"
#include "messaging/rmq_message_handler.h"

namespace quillmark::messaging {
namespace {

using namespace std::chrono_literals;
using fakes::AmqpRequester;
using fakes::WaitUntil;

// The queue name is also its binding key, so requests are sent to the exchange with this name as
// routing key.
const std::string kQueue = "demoExtension.sso.queue";
const std::string kExchange = "demoExtension.sso.exchange";
// Three slots are required: the request, the calling user and a third that may be empty.
const std::string kRequest =
    R"([{"id":"r1","requestUri":"/api/demo/sso","queryString":"lang=en"},{"user":"u1","org":"o1"},{}])";

// A request of `user`, its third slot padded with `padding` bytes.
std::string RequestOf(const std::string& user, std::size_t padding = 0) {
  // RequestOf("slow") has the id "r-slow" and the user "slow". The padding goes into the third
  // slot, so a large body is still a well-formed request.
  return R"([{"id":"r-)" + user + R"(","requestUri":"/api/demo/sso","queryString":""},{"user":")" + user +
         R"(","org":"o1"},{"pad":")" + std::string(padding, 'p') + R"("}])";
}

// Null until the environment below has started the broker, so use it only from running tests, not
// from static initialisers.
fakes::RabbitMqBroker* broker = nullptr;

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, hence the bare new.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new fakes::BrokerEnvironment<fakes::RabbitMqBroker>([] { return fakes::RabbitMqBroker::Start({}); }, &broker));

// The handler configuration that the legacy registrator hands over.
HandlerConfig SsoHandlerConfig() {
  HandlerConfig c;
  // A direct exchange delivers on an exact match of the routing key, so the key bound below has to
  // equal the one the requests carry.
  c.ExchangeConfig = {true, kExchange, "direct", false, false, false, false};
  c.QueueConfig = {true, kQueue, false, false, false, false};
  c.QueueBindConfig.Keys = {kQueue};
  return c;
}

Config PlainConfig() {
  // The false inside the braces selects plain AMQP, and the last one leaves accept-all for
  // certificates off. The upper-case host must work like "localhost".
  return ConfigFromAmqpSettings({"LOCALHOST", broker->AmqpPort(), false, "/", "systemExchange"}, broker->User(),
                                broker->Password(), false);
}

RmqOptions TestOptions() {
  RmqOptions o;
  // The shortest whole-second heartbeat, so that a silent broker is noticed within the 15 seconds
  // the freeze test allows.
  o.heartbeat_seconds = 1;
  o.dial_timeout = 5s;
  o.rpc_timeout = 5s;
  return o;
}

// Runs one consumer on a thread of its own and talks to it through a separate requester
// connection. StartConsumer creates, registers and runs it, in that order, and TearDown releases
// held requests, stops it and joins the thread. Recovery delays run on a manual clock, so a lost
// connection stays lost until a test lets the delay pass. The log and the extension live as long
// as the test and add up what several consumers did.
class RmqBrokerTest : public ::testing::Test {
 protected:
  // Some expected lines, such as "handler registered", are logged at trace level only.
  void SetUp() override { core::DefaultLogger().SetLevel(core::Level::kTrace); }

  // Registers the echo extension, runs the consumer and waits until it consumes.
  void StartConsumer(const Config& config, RmqOptions options = TestOptions()) {
    // This already connects: a refused login or an untrusted certificate fails here, not in Run.
    auto rmq = NewRmq(config, clock_, std::move(options));
    ASSERT_TRUE(rmq.has_value()) << rmq.error().Text();
    rmq_ = std::move(*rmq);
    // Has to come before Run, since registrations after it are refused.
    ASSERT_TRUE(rmq_->Register(SsoHandlerConfig(), std::make_shared<RmqMessageHandler>(extension_)).has_value());
    // Run blocks until Stop. The status is written on this thread and may be read only after the
    // join.
    run_ = std::jthread([this] { run_status_ = rmq_->Run(); });
    log_consumers_ += 1;
    // The log still holds the lines of earlier consumers. A second StartConsumer in the same test
    // therefore waits for two such lines, not one.
    ASSERT_TRUE(WaitUntil([&] { return Count(R"("msg":"consumer started")") >= log_consumers_; }, 10s));
    ConnectRequester();
  }

  void ConnectRequester() {
    // The old connection goes first, so after a failed connect the pointer is null and not stale.
    requester_.reset();
    auto r = AmqpRequester::Connect(broker->AmqpPort(), broker->User(), broker->Password());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    requester_ = std::move(*r);
  }

  void TearDown() override {
    // A test that failed while requests were held must not hang in the stop.
    extension_->Release();
    // Null when the test made its own Rmq or never got one. Otherwise Stop must precede the join,
    // or the join would wait forever for Run.
    if (rmq_) {
      rmq_->Stop();
      run_.join();
      EXPECT_TRUE(run_status_.has_value()) << run_status_.error().Text();
    }
    requester_.reset();
  }

  // One request through the reply exchange; the reply or an error.
  core::Result<AmqpRequester::Reply> Ask(const std::string& id, std::chrono::milliseconds bound = 10s) {
    // A failed ASSERT in StartConsumer or ConnectRequester returns only from that helper, so the
    // test can arrive here without a requester.
    if (!requester_) return core::Fail("no requester");
    if (auto st = requester_->Send(kExchange, kQueue, kRequest, id, "replyExchange"); !st) {
      return std::unexpected(st.error());
    }
    // Takes the next reply to arrive, whichever request it answers, so callers compare the
    // correlation id.
    return requester_->Receive(bound);
  }

  bool Logged(const std::string& text) { return log_.Text().find(text) != std::string::npos; }
  // Counts log lines, not occurrences: a line holding the text twice counts once.
  std::size_t Count(const std::string& text) {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // Lets the pending recovery delay pass on the injected clock.
  void PassRecoveryDelay() {
    // The recovery task must be waiting before the clock moves. Were the clock advanced first, the
    // 5 seconds would start from the later time and not run out. The 20 seconds are real time.
    ASSERT_TRUE(clock_.AwaitWaiters(1, 20s));
    clock_.Advance(5s);
  }

  fakes::LogCapture log_;
  core::ManualClock clock_;
  std::shared_ptr<RecordingExtension> extension_ = std::make_shared<RecordingExtension>();
  std::unique_ptr<Rmq> rmq_;
  // Declared after rmq_, so it is destroyed, and thereby joined, before the object its thread
  // uses.
  std::jthread run_;
  core::Status run_status_;
  std::unique_ptr<AmqpRequester> requester_;
  std::size_t log_consumers_ = 0;
};

TEST_F(RmqBrokerTest, AnswersThroughTheReplyExchangeAfterDeclaringQueue) {
  StartConsumer(PlainConfig());
  EXPECT_TRUE(Logged(R"("msg":"rmq connected")"));
  EXPECT_TRUE(Logged(R"("level":"trace","msg":"handler registered","key":"demoExtension.sso.queue")"));
  ASSERT_TRUE(requester_);
  EXPECT_TRUE(requester_->QueueExists(kQueue));
  auto reply = Ask("corr-1");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "corr-1");
  // The exchange comes from the request's header, and the requester's reply queue serves as the
  // routing key.
  EXPECT_EQ(reply->exchange, "replyExchange");
  EXPECT_EQ(reply->routing_key, requester_->ReplyQueue());
  EXPECT_TRUE(reply->only_correlation_id);
  EXPECT_NE(reply->body.find("\t\"id\": \"r1\""), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find("\"body\": \"eyJzc29fbGluayI6IngifQ==\""), std::string::npos);
  ASSERT_EQ(extension_->Requests().size(), 1u);
  EXPECT_EQ(extension_->Requests()[0].UserInfo.User, "u1");
  EXPECT_TRUE(Logged(R"("msg":"rmq request")"));
  EXPECT_TRUE(Logged(R"("msg":"rmq response")"));
  // Checked with trace logging on, so even the most detailed lines must leave the password out.
  EXPECT_FALSE(Logged(broker->Password()));
}

TEST_F(RmqBrokerTest, WithoutReplyExchangeHeaderAnswersThroughDefaultExchange) {
  StartConsumer(PlainConfig());
  ASSERT_TRUE(requester_->Send(kExchange, kQueue, kRequest, "corr-2", std::nullopt).has_value());
  auto reply = requester_->Receive(10s);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // The default exchange has an empty name and routes to the queue named by the routing key, so
  // the reply queue's name is enough to reach the requester.
  EXPECT_EQ(reply->exchange, "");
  EXPECT_EQ(reply->correlation_id, "corr-2");
}

TEST_F(RmqBrokerTest, ManyRequestsInFlightAreAllAnswered) {
  StartConsumer(PlainConfig());
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(requester_->Send(kExchange, kQueue, kRequest, "c" + std::to_string(i), "replyExchange").has_value());
  }
  std::vector<std::string> ids;
  // Exactly as many replies are read as requests were sent. A request answered twice would push
  // another id out of the list and fail the comparison.
  for (int i = 0; i < kCount; ++i) {
    auto reply = requester_->Receive(10s);
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().Text();
    ids.push_back(reply->correlation_id);
  }
  // Handled on a small pool: each once, in no promised order.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want;
  for (int i = 0; i < kCount; ++i) want.push_back("c" + std::to_string(i));
  // String order differs from counting order, as "c10" sorts before "c2", so the expected ids need
  // sorting as well.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(RmqBrokerTest, MalformedBodiesAreDroppedAndTheNextRequestAnswered) {
  StartConsumer(PlainConfig());
  // In turn: no JSON at all, two slots, four slots, and three slots with a number where the id
  // must be a string.
  const char* bodies[] = {"not json", R"([{"id":"a"},{"user":"u"}])", R"([{},{},{},{}])", R"([{"id":1},{},{}])"};
  for (const char* body : bodies) {
    ASSERT_TRUE(requester_->Send(kExchange, kQueue, body, "bad", "replyExchange").has_value());
  }
  auto reply = Ask("good");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "good");
  // Workers handle deliveries side by side: the good one may be answered first.
  EXPECT_TRUE(WaitUntil([&] { return Count(R"("msg":"can't process message")") == 4u; }, 10s))
      << Count(R"("msg":"can't process message")");
  EXPECT_TRUE(Logged("can't handle message: failed to handle rmq message: incorrect size of array in rmq message"));
  // Rejected without requeueing: a new consumer on the queue sees none of them again.
  rmq_->Stop();
  run_.join();
  // The old consumer is gone before the next one connects, so whatever the queue still held would
  // go to the new one.
  rmq_.reset();
  StartConsumer(PlainConfig());
  auto again = Ask("after");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->correlation_id, "after");
  // The log covers both consumers, so a total that stays at four means the second one met no
  // malformed message.
  EXPECT_EQ(Count(R"("msg":"can't process message")"), 4u);
}

TEST_F(RmqBrokerTest, TlsVerifiesTheBrokerUnlessAcceptAll) {
  const AmqpSettings tls{"localhost", broker->AmqpsPort(), true, "/", ""};
  {
    RmqOptions options = TestOptions();
    // With the broker's own authority as trust file the certificate verifies, though accept-all is
    // off.
    options.ca_file = broker->CaFile();
    auto rmq = NewRmq(ConfigFromAmqpSettings(tls, broker->User(), broker->Password(), false), clock_, options);
    EXPECT_TRUE(rmq.has_value()) << rmq.error().Text();
  }
  {
    // The test authority is not among the system's trust anchors.
    auto rmq = NewRmq(ConfigFromAmqpSettings(tls, broker->User(), broker->Password(), false), clock_, TestOptions());
    ASSERT_FALSE(rmq.has_value());
    // The error text may be logged or shown, so it must not carry the password.
    EXPECT_EQ(rmq.error().Text().find(broker->Password()), std::string::npos);
  }
  {
    // Another authority's file replaces the system's roots and does not vouch for the broker.
    const std::string dir = fakes::MakeTempDir("rmq-other-ca");
    auto other = fakes::MakeTestPki(dir);
    ASSERT_TRUE(other.has_value()) << other.error().Text();
    RmqOptions options = TestOptions();
    options.ca_file = other->ca_file;
    auto rmq = NewRmq(ConfigFromAmqpSettings(tls, broker->User(), broker->Password(), false), clock_, options);
    // Only after NewRmq has returned, because the file must exist while the connection is being
    // set up.
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(rmq.has_value());
  }
  // Accept-all is now on and no authority file is given: the same trust setup that was refused
  // above gets through.
  StartConsumer(ConfigFromAmqpSettings(tls, broker->User(), broker->Password(), true));
  auto reply = Ask("tls");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
}

TEST_F(RmqBrokerTest, RefusedLoginFailsWithoutThePassword) {
  auto rmq = NewRmq(ConfigFromAmqpSettings({"localhost", broker->AmqpPort(), false, "/", ""}, broker->User(),
                                           "wrong-p@ss", false),
                    clock_, TestOptions());
  ASSERT_FALSE(rmq.has_value());
  EXPECT_EQ(rmq.error().Text().find("wrong-p@ss"), std::string::npos);
  EXPECT_FALSE(Logged("wrong-p@ss"));
  // The "@" would be written as "%40" inside a connection URI, so the escaped form is searched for
  // too.
  EXPECT_FALSE(Logged("wrong-p%40ss"));
}

TEST_F(RmqBrokerTest, FailedFirstStartEndsRun) {
  auto rmq = NewRmq(PlainConfig(), clock_, TestOptions());
  ASSERT_TRUE(rmq.has_value());
  HandlerConfig bad = SsoHandlerConfig();
  // Neither NewRmq nor Register objects to the kind, because the exchange is declared only once
  // Run starts consuming.
  bad.ExchangeConfig.Kind = "no-such-kind";
  ASSERT_TRUE((*rmq)->Register(bad, std::make_shared<RmqMessageHandler>(extension_)).has_value());
  // Called on the test's own thread: a first start that fails must return, not wait for a
  // recovery, since nobody advances the clock here.
  const auto st = (*rmq)->Run();
  ASSERT_FALSE(st.has_value());
  // rfind with position 0 matches only at the start. The broker's own reason follows the prefix
  // and is left open.
  EXPECT_EQ(st.error().Text().rfind(
                "failed to start rmq messsages consuming: failed to register consumer: can't declare exchange: ", 0),
            0u)
      << st.error().Text();
}

TEST_F(RmqBrokerTest, SlowRequestDoesNotHoldTheOthers) {
  StartConsumer(PlainConfig());
  extension_->Hold("slow");
  ASSERT_TRUE(requester_->Send(kExchange, kQueue, RequestOf("slow"), "slow", "replyExchange").has_value());
  // The slow request has to be inside the handler before the quick one is sent, or the test would
  // not show that they overlap.
  ASSERT_TRUE(WaitUntil([&] { return extension_->Requests().size() == 1; }, 10s));
  auto quick = Ask("quick", 5s);
  // Released before the checks, so the slow reply can follow even when the quick one failed to
  // come.
  extension_->Release();
  ASSERT_TRUE(quick.has_value()) << quick.error().Text();
  EXPECT_EQ(quick->correlation_id, "quick");
  auto slow = requester_->Receive(10s);
  ASSERT_TRUE(slow.has_value()) << slow.error().Text();
  EXPECT_EQ(slow->correlation_id, "slow");
}

TEST_F(RmqBrokerTest, ReplyToAMissingExchangeLeavesTheConsumerRunning) {
  StartConsumer(PlainConfig());
  ASSERT_TRUE(requester_->Send(kExchange, kQueue, kRequest, "lost", "no-such-exchange").has_value());
  // RabbitMQ closes a channel that publishes to an unknown exchange. Waiting for that makes the
  // next request arrive after the loss.
  ASSERT_TRUE(WaitUntil([&] { return Logged("closed by the broker"); }, 10s));
  auto reply = Ask("next", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "next");
  // Replies must not share the consumer's channel. If they did, the close would end the consuming
  // and need a recovery, for which the clock never moves here.
  EXPECT_FALSE(Logged("delivery channel of consumer is broken"));
  EXPECT_FALSE(Logged(R"("msg":"AMQP error has occurred")"));
}

TEST_F(RmqBrokerTest, OversizeBodyIsRefusedWithoutHandlingOrRequeue) {
  StartConsumer(PlainConfig());
  // The padding alone is 1048576 bytes, and the JSON around it lifts the body above that size.
  const std::string big = RequestOf("big", 1 << 20);
  ASSERT_GT(big.size(), 1u << 20);
  ASSERT_TRUE(requester_->Send(kExchange, kQueue, big, "big", "replyExchange").has_value());
  auto reply = Ask("small");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "small");
  EXPECT_TRUE(Logged(R"("msg":"rmq message refused: body too large")"));
  // The single request seen belongs to "u1", so the big one, whose user is "big", did not reach
  // the extension.
  ASSERT_EQ(extension_->Requests().size(), 1u);
  EXPECT_EQ(extension_->Requests()[0].UserInfo.User, "u1");
  // Rejected without requeueing: nothing is left for the next consumer.
  EXPECT_EQ(requester_->ReadyMessages(kQueue), std::optional<std::uint32_t>(0));
}

TEST_F(RmqBrokerTest, LogsNeitherRequestNorReplyBody) {
  StartConsumer(PlainConfig());
  const std::string token = "caller-token-0123456789";
  const std::string body = R"([{"id":"r9","requestUri":"/api/demo/sso","queryString":"","headers":{"x-vcloud-authorization":")" +
                           token + R"("}},{"user":"u1","org":"o1"},{}])";
  ASSERT_TRUE(requester_->Send(kExchange, kQueue, body, "tok", "replyExchange").has_value());
  auto reply = requester_->Receive(10s);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // Both lines must be there first, or the missing token below would prove nothing.
  EXPECT_TRUE(Logged(R"("msg":"rmq request")"));
  EXPECT_TRUE(Logged(R"("msg":"rmq response")"));
  EXPECT_FALSE(Logged(token));
  EXPECT_FALSE(Logged("eyJzc29fbGluayI6IngifQ==")) << "the reply's body";
}

TEST_F(RmqBrokerTest, RegistrationAfterRunIsRefused) {
  StartConsumer(PlainConfig());
  HandlerConfig other = SsoHandlerConfig();
  // A different queue name, so the refusal is due to the timing and not to a repeated
  // registration.
  other.QueueConfig.Name = "other.queue";
  const auto st = rmq_->Register(other, std::make_shared<RmqMessageHandler>(extension_));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "can't register a consumer after the consumer has run");
}

// Deliveries already handed to the agent when their channel ends are not handled
// after it: they can no longer be acknowledged, and the broker hands them out again.
TEST_F(RmqBrokerTest, DeliveriesQueuedWhenTheChannelEndsAreDropped) {
  StartConsumer(PlainConfig());
  // The user in kRequest, so each of the ten requests blocks once it reaches the extension.
  extension_->Hold("u1");
  constexpr std::size_t kCount = 10;
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(requester_->Send(kExchange, kQueue, kRequest, "q" + std::to_string(i), "replyExchange").has_value());
  }
  // All handed out (no prefetch limit here), the first ones held in the handler.
  ASSERT_TRUE(WaitUntil([&] { return requester_->ReadyMessages(kQueue) == std::optional<std::uint32_t>(0); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return !extension_->Requests().empty(); }, 10s));
  // Ends the consuming while handlers are still held and further deliveries wait behind them.
  ASSERT_TRUE(requester_->DeleteQueue(kQueue));
  // Kept and asserted only after the release, so the handlers are let go in either case.
  const bool ended = WaitUntil([&] { return Logged("delivery channel of consumer is broken"); }, 10s);
  // Read while the handlers are blocked. If 4 of the 10 had got in, 4 failed acknowledgements are
  // expected, and 5 requests in total once the one sent after recovery is answered.
  const std::size_t handled = extension_->Requests().size();
  extension_->Release();
  ASSERT_TRUE(ended);
  // The held ones can no longer be acknowledged: logged, and never answered (their
  // messages may be handed out again).
  EXPECT_TRUE(WaitUntil([&] { return Count("can't ack message") == handled; }, 10s)) << log_.Text();
  // The recovery declares the deleted queue again, which is why the next request finds it.
  PassRecoveryDelay();
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: recovered"); }, 20s));
  auto reply = Ask("after");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "after");
  EXPECT_EQ(extension_->Requests().size(), handled + 1) << "deliveries of the ended channel were handled";
}

// A consume that fails (here: the queue is gone and the consumer does not declare
// it) is reported and recovered; no "recovered" while nothing consumes.
TEST_F(RmqBrokerTest, FailedConsumeIsRecoveredOnceTheQueueExistsAgain) {
  const std::string queue = "undeclared.queue";
  auto rmq = NewRmq(PlainConfig(), clock_, TestOptions());
  ASSERT_TRUE(rmq.has_value()) << rmq.error().Text();
  rmq_ = std::move(*rmq);
  HandlerConfig config;
  // Only the name is set, so the consumer neither declares the queue nor binds it to an exchange.
  config.QueueConfig.Name = queue;
  ASSERT_TRUE(rmq_->Register(config, std::make_shared<RmqMessageHandler>(extension_)).has_value());
  ConnectRequester();
  // The requester has to create the queue before Run, as a failed first start would end it.
  // StartConsumer connects the requester too late for this.
  ASSERT_TRUE(requester_->DeclareQueue(queue));
  run_ = std::jthread([this] { run_status_ = rmq_->Run(); });
  ASSERT_TRUE(WaitUntil([&] { return Logged(R"("msg":"consumer started")"); }, 10s));
  // No binding exists, so the request goes through the default exchange with the queue name as
  // key.
  ASSERT_TRUE(requester_->Send("", queue, kRequest, "first", "replyExchange").has_value());
  ASSERT_TRUE(requester_->Receive(10s).has_value());

  ASSERT_TRUE(requester_->DeleteQueue(queue));
  PassRecoveryDelay();
  ASSERT_TRUE(WaitUntil([&] { return Count("can't consume message") >= 1; }, 20s)) << log_.Text();
  // The failed consume itself asks for the next recovery.
  ASSERT_TRUE(clock_.AwaitWaiters(1, 20s));
  // Reliable at this point: the next attempt is waiting on the clock, which has not moved since.
  EXPECT_FALSE(Logged("rmqImpl: recovered"));

  ASSERT_TRUE(requester_->DeclareQueue(queue));
  // No PassRecoveryDelay needed, as the waiting task was already awaited above.
  clock_.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: recovered"); }, 20s));
  ASSERT_TRUE(requester_->Send("", queue, kRequest, "second", "replyExchange").has_value());
  auto reply = requester_->Receive(10s);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(reply->correlation_id, "second");
}

TEST(RmqNoop, RunReturnsAtOnce) {
  auto rmq = NewNoopRmq();
  // Accepts even a null handler, and a Stop after Run has returned does nothing harmful.
  EXPECT_TRUE(rmq->Register(SsoHandlerConfig(), nullptr).has_value());
  EXPECT_TRUE(rmq->Run().has_value());
  rmq->Stop();
}

TEST_F(RmqBrokerTest, StopBeforeRunMakesRunReturnAtOnce) {
  auto rmq = NewRmq(PlainConfig(), clock_, TestOptions());
  ASSERT_TRUE(rmq.has_value());
  (*rmq)->Stop();
  // The earlier Stop must be remembered. Run is on the test's own thread, so otherwise it would
  // block the test.
  EXPECT_TRUE((*rmq)->Run().has_value());
}

// Faults last: they restart the broker.

TEST_F(RmqBrokerTest, FrozenBrokerPastHeartbeatIsRecovered) {
  StartConsumer(PlainConfig());
  broker->Freeze();
  // A frozen broker keeps its connections open but silent, so only missed heartbeats give it away.
  // The result is asserted after the thaw, or a failure would leave the broker frozen for the
  // tests that follow.
  const bool noticed = WaitUntil([&] { return Logged("delivery channel of consumer is broken"); }, 15s);
  broker->Thaw();
  ASSERT_TRUE(noticed);
  EXPECT_TRUE(Logged(R"("msg":"AMQP error has occurred")"));
  EXPECT_TRUE(Logged(R"("msg":"Failed to consume messages")"));
  PassRecoveryDelay();
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: recovered"); }, 20s));
  auto reply = Ask("after-freeze");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
}

TEST_F(RmqBrokerTest, KilledBrokerIsRetriedEvery5SecondsOneRecoveryAtATime) {
  StartConsumer(PlainConfig());
  // This connection would not survive the kill. A new one is made once the broker is back.
  requester_.reset();
  broker->Kill();
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: wait 5 seconds and try to recover"); }, 10s));
  // The first wait is logged before the loop, and each failed attempt adds one more: after round 1
  // there is 1 failure and 2 waits, after round 3 there are 3 and 4.
  for (std::size_t round = 1; round <= 3; ++round) {
    PassRecoveryDelay();
    ASSERT_TRUE(WaitUntil([&] { return Count("rmqImpl: recovery failed, will try again") == round; }, 10s)) << round;
    ASSERT_TRUE(clock_.AwaitWaiters(1, 10s));
    // Exactly one recovery task waits for its turn.
    EXPECT_EQ(clock_.Waiters(), 1u);
    EXPECT_EQ(Count("rmqImpl: wait 5 seconds and try to recover"), round + 1);
  }
  ASSERT_TRUE(broker->Restart().has_value());
  PassRecoveryDelay();
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: recovered"); }, 20s));
  ConnectRequester();
  auto reply = Ask("after-kill");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
}

// The state feeds the broker metrics: down from the error until the recovery.
TEST_F(RmqBrokerTest, RestartedBrokerIsRecovered) {
  StartConsumer(PlainConfig());
  ASSERT_TRUE(WaitUntil([&] { return rmq_->State().connected; }, 10s));
  EXPECT_EQ(rmq_->State().recoveries, 0u);
  requester_.reset();
  ASSERT_TRUE(broker->Restart().has_value());
  ASSERT_TRUE(WaitUntil([&] { return Logged("delivery channel of consumer is broken"); }, 10s));
  // The recovery can't start before the clock moves, so the down state lasts until it has been
  // seen.
  ASSERT_TRUE(WaitUntil([&] { return !rmq_->State().connected; }, 10s));
  PassRecoveryDelay();
  ASSERT_TRUE(WaitUntil([&] { return Logged("rmqImpl: recovered"); }, 20s));
  // Read without waiting: the state has to be up to date by the time "recovered" is logged.
  EXPECT_TRUE(rmq_->State().connected);
  EXPECT_EQ(rmq_->State().recoveries, 1u);
  ConnectRequester();
  auto reply = Ask("after-restart");
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
}

}  // namespace
}  // namespace quillmark::messaging
