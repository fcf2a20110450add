/*
 * Records values in a metrics registry and checks the lines of the text it returns for a scrape.
 * Values come in two ways: set directly beforehand, or supplied by a callback that runs during the
 * scrape.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

namespace quillmark::metrics {
namespace {

bool Has(const std::string& text, std::string_view line) { return text.find(line) != std::string::npos; }

TEST(RegistryTest, ServesTheCatalogueInTheTextFormat) {
  Registry registry;
  registry.Add(kPushBatches, {{"outcome", "ok"}});
  // The call above adds the default of 1, so the counter reads 1 + 2 = 3.
  registry.Add(kPushBatches, {{"outcome", "ok"}}, 2);
  registry.Add(kPushObjects, {{"outcome", "accepted"}}, 40);
  registry.Add(kPushObjects, {{"outcome", "accepted"}}, -5);  // counters never go down
  registry.Set(kBrokerConnected, {{"transport", "mqtt"}}, 1);
  // Buckets are cumulative: 0.2 is above 0.1 and below 0.25, so the first stays at 0 and the
  // second counts 1.
  registry.Observe(kSignOnDuration, {}, 0.2);
  // A name outside the catalogue is ignored without an error.
  registry.Add("quillmark_unknown_total", {}, 1);
  registry.Set(kObjects, {{"type", "vm"}, {"state", "pending"}}, 3);
  const std::string text = registry.Scrape();
  EXPECT_TRUE(Has(text, "# TYPE quillmark_push_batches_total counter\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_push_batches_total{outcome=\"ok\"} 3\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_push_objects_total{outcome=\"accepted\"} 40\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_broker_connected{transport=\"mqtt\"} 1\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_sign_on_duration_seconds_bucket{le=\"0.25\"} 1\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_sign_on_duration_seconds_bucket{le=\"0.1\"} 0\n")) << text;
  EXPECT_TRUE(Has(text, "quillmark_sign_on_duration_seconds_count 1\n")) << text;
  // Labels come out sorted by name, not in the order given.
  EXPECT_TRUE(Has(text, "quillmark_objects{state=\"pending\",type=\"vm\"} 3\n")) << text;
  EXPECT_FALSE(Has(text, "quillmark_unknown_total")) << text;
}

TEST(RegistryTest, CollectorsRunOnEveryScrape) {
  Registry registry;
  int scrapes = 0;
  // Each new number shows in the same scrape, so the callback runs before the text is written.
  registry.OnScrape([&](core::Metrics& sink) { sink.Set(kObjectsHeldBack, {}, ++scrapes); });
  EXPECT_TRUE(Has(registry.Scrape(), "quillmark_objects_held_back 1\n"));
  EXPECT_TRUE(Has(registry.Scrape(), "quillmark_objects_held_back 2\n"));
}

}  // namespace
}  // namespace quillmark::metrics
