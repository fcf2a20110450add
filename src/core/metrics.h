#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark::core {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Where components report what they count and measure. The names belong to the
// sink's catalogue (src/metrics); a name or label set the sink does not know is
// dropped, never an error. Components take a sink through their constructors and
// default to NoopMetrics(). Implementations are thread-safe.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // Adds `value` (not negative) to a counter.
  virtual void Add(std::string_view name, const MetricLabels& labels, double value = 1) = 0;
  // Sets a gauge.
  virtual void Set(std::string_view name, const MetricLabels& labels, double value) = 0;
  // Records one observation of a histogram.
  virtual void Observe(std::string_view name, const MetricLabels& labels, double value) = 0;
};

// The sink that drops everything.
Metrics& NoopMetrics();

}  // namespace quillmark::core
