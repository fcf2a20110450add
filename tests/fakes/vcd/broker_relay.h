#pragma once

#include <functional>

#include "core/error.h"
#include "fakes/brokers/mosquitto_broker.h"
#include "fakes/vcd/fake_vcd.h"

namespace quillmark::fakes {

// Makes `broker` Cloud Director's own broker behind /messaging/mqtt: upgrades are
// relayed to its WebSocket listener over TLS, and each extension token the cloud
// API issues becomes a broker account "<vendor>/<name>/<version>", as Cloud
// Director's broker accepts it; `on_failure` (when given) hears of an account that
// could not be added. The broker must outlive the fake.
void ServeBrokerOf(FakeVcd::Options& options, MosquittoBroker& broker,
                   std::function<void(const core::Error&)> on_failure = nullptr);

}  // namespace quillmark::fakes
