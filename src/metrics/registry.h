#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/metrics.h"

namespace quillmark::metrics {

// Metric names of the service's catalogue (what a Registry serves).
inline constexpr std::string_view kBuildInfo = "quillmark_build_info";                    // gauge {version, build}
inline constexpr std::string_view kObjects = "quillmark_objects";                         // gauge {type, state}
inline constexpr std::string_view kObjectsHeldBack = "quillmark_objects_held_back";       // gauge
inline constexpr std::string_view kWalkLastStart = "quillmark_walk_last_start_timestamp_seconds";  // gauge
inline constexpr std::string_view kWalkLastDuration = "quillmark_walk_last_duration_seconds";      // gauge
inline constexpr std::string_view kWalkLastSuccess = "quillmark_walk_last_success";      // gauge, 1 or 0
inline constexpr std::string_view kWalks = "quillmark_walks_total";                       // counter {outcome}
inline constexpr std::string_view kPushBatches = "quillmark_push_batches_total";          // counter {outcome}
inline constexpr std::string_view kPushObjects = "quillmark_push_objects_total";          // counter {outcome}
inline constexpr std::string_view kVcdRequests = "quillmark_vcd_requests_total";          // counter {outcome}
inline constexpr std::string_view kManagementCalls = "quillmark_management_calls_total";  // counter {operation, outcome}
inline constexpr std::string_view kBrokerConnected = "quillmark_broker_connected";        // gauge {transport}
inline constexpr std::string_view kBrokerReconnects = "quillmark_broker_reconnects_total";  // counter {transport}
inline constexpr std::string_view kBrokerLoginRefusals = "quillmark_broker_login_refusals";  // gauge {transport}, in a row
inline constexpr std::string_view kSignOnRequests = "quillmark_sign_on_requests_total";   // counter {outcome}
inline constexpr std::string_view kSignOnDuration = "quillmark_sign_on_duration_seconds";  // histogram

// The catalogue above, kept in memory and written in the Prometheus text format
// (prometheus-cpp stays inside registry.cc). Thread-safe.
class Registry final : public core::Metrics {
 public:
  Registry();
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Add(std::string_view name, const core::MetricLabels& labels, double value = 1) override;
  void Set(std::string_view name, const core::MetricLabels& labels, double value) override;
  void Observe(std::string_view name, const core::MetricLabels& labels, double value) override;

  // `collect` runs at the start of every Scrape, for values read on demand (store
  // counts, connection state); it reports through the sink it is given.
  void OnScrape(std::function<void(core::Metrics&)> collect);

  // Every family in the text exposition format (version 0.0.4).
  std::string Scrape();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmark::metrics
