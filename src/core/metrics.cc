/*
 * Provides a metrics sink whose calls do nothing, as one stateless object built on first use and
 * shared by its callers.
 */
#include "core/metrics.h"

namespace quillmark::core {
namespace {

class Noop final : public Metrics {
 public:
  void Add(std::string_view, const MetricLabels&, double) override {}
  void Set(std::string_view, const MetricLabels&, double) override {}
  void Observe(std::string_view, const MetricLabels&, double) override {}
};

}  // namespace

Metrics& NoopMetrics() {
  static Noop noop;
  return noop;
}

}  // namespace quillmark::core
