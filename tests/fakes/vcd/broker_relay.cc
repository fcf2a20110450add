/*
 * Points the fake cloud's broker options at a real Mosquitto listener and installs a callback that
 * turns each issued extension token into the password of a broker account; the callback keeps a
 * reference to the broker.
 */
#include "fakes/vcd/broker_relay.h"

#include <utility>

namespace quillmark::fakes {

void ServeBrokerOf(FakeVcd::Options& options, MosquittoBroker& broker,
                   std::function<void(const core::Error&)> on_failure) {
  options.mqtt_broker = {"127.0.0.1", broker.WssPort(), true, broker.CaFile()};
  options.on_extension_token = [&broker, on_failure = std::move(on_failure)](const VcdCloudExtension& ext,
                                                                            const VcdExtensionToken& token) {
    auto st = broker.AddAccount({ext.vendor + "/" + ext.name + "/" + ext.version, token.token});
    if (!st && on_failure) on_failure(st.error());
  };
}

}  // namespace quillmark::fakes
