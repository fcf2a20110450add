/*
 * Keeps a fixed catalogue of Prometheus families and renders them as text on request. The
 * constructor registers the families; Add, Set and Observe then find one by name and update the
 * series for the given labels. Scrape first runs the collectors handed to OnScrape, which report
 * back through those same methods, and then serialises everything. Measurements that cannot be
 * recorded are dropped without an error.
 */
#include "metrics/registry.h"

#include <exception>
#include <map>
#include <mutex>
#include <variant>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace quillmark::metrics {
namespace {

using Labels = std::map<std::string, std::string>;

// The map is sorted by label name, so the order in which a caller lists the labels does not
// matter: both orders reach the same series.
Labels ToMap(const core::MetricLabels& labels) { return Labels(labels.begin(), labels.end()); }

// Sign-on answers wait on the management service: milliseconds to tens of seconds.
const prometheus::Histogram::BucketBoundaries kLatencyBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1,    2.5,   5,    10,  30};

}  // namespace

// The name maps are filled by the constructor and only read afterwards, which is why lookups take
// no lock. A change that registers families later would have to add one.
struct Registry::Impl {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  // The pointers refer to families owned by `registry`, which must live as long as these maps.
  // std::less<> allows lookup by string_view without building a string.
  std::map<std::string, prometheus::Family<prometheus::Counter>*, std::less<>> counters;
  std::map<std::string, prometheus::Family<prometheus::Gauge>*, std::less<>> gauges;
  std::map<std::string, prometheus::Family<prometheus::Histogram>*, std::less<>> histograms;
  std::mutex collect_mutex;  // one scrape at a time runs the collectors
  std::vector<std::function<void(core::Metrics&)>> collectors;

  void Counter(std::string_view name, std::string help) {
    counters.emplace(name, &prometheus::BuildCounter().Name(std::string(name)).Help(std::move(help)).Register(*registry));
  }
  void Gauge(std::string_view name, std::string help) {
    gauges.emplace(name, &prometheus::BuildGauge().Name(std::string(name)).Help(std::move(help)).Register(*registry));
  }
  void Histogram(std::string_view name, std::string help) {
    histograms.emplace(name,
                       &prometheus::BuildHistogram().Name(std::string(name)).Help(std::move(help)).Register(*registry));
  }
};

// A metric must be registered here, with the right type, to be recorded at all: a name missing
// from this list is ignored by the update methods.
Registry::Registry() : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.Gauge(kBuildInfo, "Version and build number of the running agent (always 1).");
  i.Gauge(kObjects, "Stored inventory objects by type and state (pending, acknowledged, tombstoned).");
  i.Gauge(kObjectsHeldBack, "Objects held back from pushes after the management service refused them.");
  i.Gauge(kWalkLastStart, "Start of the last completed inventory walk, Unix seconds.");
  i.Gauge(kWalkLastDuration, "Duration of the last completed inventory walk, seconds.");
  i.Gauge(kWalkLastSuccess, "1 when the last inventory walk succeeded, 0 when it failed.");
  i.Counter(kWalks, "Inventory walks by outcome.");
  i.Counter(kPushBatches, "Object batches pushed to the management service by outcome.");
  i.Counter(kPushObjects, "Objects pushed by outcome (accepted, refused, failed).");
  i.Counter(kVcdRequests, "Requests to Cloud Director by outcome (status class or error).");
  i.Counter(kManagementCalls, "Calls to the management service by operation and outcome.");
  i.Gauge(kBrokerConnected, "1 while the sign-on channel is connected to its broker.");
  i.Counter(kBrokerReconnects, "Connections to the sign-on broker after the first.");
  i.Gauge(kBrokerLoginRefusals, "Broker logins refused in a row.");
  i.Counter(kSignOnRequests, "Single sign-on link requests by outcome.");
  i.Histogram(kSignOnDuration, "Time to obtain a single sign-on link, seconds.");
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Registry::~Registry() = default;

// The library throws on label names it refuses; a measurement is never worth a failure.
void Registry::Add(std::string_view name, const core::MetricLabels& labels, double value) try {
  // Counters only go up, so a negative amount is dropped before it can create a series.
  if (value < 0) return;
  // Only counters are searched: Add with the name of a gauge, such as kObjects, finds nothing and
  // does nothing. The first use of a label set creates its series; later uses update the same one.
  if (auto it = impl_->counters.find(name); it != impl_->counters.end()) it->second->Add(ToMap(labels)).Increment(value);
} catch (const std::exception&) {
}

void Registry::Set(std::string_view name, const core::MetricLabels& labels, double value) try {
  if (auto it = impl_->gauges.find(name); it != impl_->gauges.end()) it->second->Add(ToMap(labels)).Set(value);
} catch (const std::exception&) {
}

void Registry::Observe(std::string_view name, const core::MetricLabels& labels, double value) try {
  if (auto it = impl_->histograms.find(name); it != impl_->histograms.end()) {
    // The boundaries matter only when the label set is new. With them, 0.3 is first counted in the
    // bucket up to 0.5, and 45 only in the unbounded one.
    it->second->Add(ToMap(labels), kLatencyBuckets).Observe(value);
  }
} catch (const std::exception&) {
}

// Waits for collectors that are running. A collector must not call OnScrape or Scrape itself,
// because this mutex is already held then and is not recursive.
void Registry::OnScrape(std::function<void(core::Metrics&)> collect) {
  std::lock_guard lock(impl_->collect_mutex);
  impl_->collectors.push_back(std::move(collect));
}

std::string Registry::Scrape() {
  {
    // The inner scope releases the lock before serialising, so rendering the text does not hold up
    // another scrape's collectors. Values may therefore change between collection and output.
    std::lock_guard lock(impl_->collect_mutex);
    for (const auto& collect : impl_->collectors) collect(*this);
  }
  return prometheus::TextSerializer().Serialize(impl_->registry->Collect());
}

}  // namespace quillmark::metrics
