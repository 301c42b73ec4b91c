// URL keys per second over 100k generated bookmark addresses, the work of a migration that
// keys a whole library; and the domain rule over the same addresses. Each also reports its
// heap allocations per address. The floor, timed in the same run (url_parse_floor): a bare parse
// of the same addresses by the program's URL parser into one reused URL, nothing made of it.
#include "address_generator.hpp"
#include "metadata/domain.hpp"
#include "url/url.hpp"
#include "url/url_key.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}

// Out of line, so that no call site sees malloc and free meet new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size))
    return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

const std::vector<std::string>& addresses() {
  static const std::vector<std::string> generated = tessalytack::bench::generate_addresses(100'000);
  return generated;
}

// Runs work over every address per iteration and reports the rate and the allocations.
template <typename Work> void run(benchmark::State& state, const char* rate_name, Work&& work) {
  for (const std::string& address : addresses())
    work(address); // warms the per-thread buffers
  const long before = allocations.load();
  for (auto _ : state) {
    for (const std::string& address : addresses())
      work(address);
  }
  const auto done = static_cast<double>(state.iterations()) * static_cast<double>(addresses().size());
  state.counters[rate_name] = benchmark::Counter(done, benchmark::Counter::kIsRate);
  state.counters["allocations_per_address"] = static_cast<double>(allocations.load() - before) / done;
}

void url_key(benchmark::State& state) {
  std::string key;
  run(state, "keys_per_second", [&](const std::string& address) {
    benchmark::DoNotOptimize(tessalytack::url::url_key_into(address, key));
    benchmark::DoNotOptimize(key.data());
  });
}
BENCHMARK(url_key)->Unit(benchmark::kMillisecond);

void url_parse_floor(benchmark::State& state) {
  tessalytack::url::Url parsed;
  run(state, "parses_per_second", [&](const std::string& address) {
    benchmark::DoNotOptimize(tessalytack::url::parse_into(parsed, address).has_value());
    benchmark::DoNotOptimize(parsed.host().data());
  });
}
BENCHMARK(url_parse_floor)->Unit(benchmark::kMillisecond);

void url_key_owned(benchmark::State& state) {
  run(state, "keys_per_second",
      [](const std::string& address) { benchmark::DoNotOptimize(tessalytack::url::url_key(address)); });
}
BENCHMARK(url_key_owned)->Unit(benchmark::kMillisecond);

void domain_of_url(benchmark::State& state) {
  std::string domain;
  run(state, "domains_per_second", [&](const std::string& address) {
    tessalytack::metadata::domain_of_url_into(address, domain);
    benchmark::DoNotOptimize(domain.data());
  });
}
BENCHMARK(domain_of_url)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
