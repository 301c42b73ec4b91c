// URL keys per second over 100k generated bookmark addresses, the work of a migration that
// keys a whole library; and the domain rule over the same addresses.
#include "address_generator.hpp"
#include "dedupe/url_key.hpp"
#include "metadata/domain.hpp"

#include <benchmark/benchmark.h>

namespace {

const std::vector<std::string>& addresses() {
  static const std::vector<std::string> generated = tessalytack::bench::generate_addresses(100'000);
  return generated;
}

void url_key(benchmark::State& state) {
  std::string key;
  for (auto _ : state) {
    for (const std::string& address : addresses()) {
      benchmark::DoNotOptimize(tessalytack::dedupe::url_key_into(address, key));
      benchmark::DoNotOptimize(key.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * addresses().size()));
  state.counters["keys_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * addresses().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(url_key)->Unit(benchmark::kMillisecond);

void url_key_owned(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& address : addresses())
      benchmark::DoNotOptimize(tessalytack::dedupe::url_key(address));
  }
  state.counters["keys_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * addresses().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(url_key_owned)->Unit(benchmark::kMillisecond);

void domain_of_url(benchmark::State& state) {
  std::string domain;
  for (auto _ : state) {
    for (const std::string& address : addresses()) {
      tessalytack::metadata::domain_of_url_into(address, domain);
      benchmark::DoNotOptimize(domain.data());
    }
  }
  state.counters["domains_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * addresses().size()), benchmark::Counter::kIsRate);
}
BENCHMARK(domain_of_url)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
