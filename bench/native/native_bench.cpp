// Figures for the event fan-out and the engine-thread call path:
//   - Events::try_send throughput with 1 and 4 listeners (values/s, delivery included);
//   - synchronous and asynchronous call round trips through the engine thread (calls/s),
//     beside their anchor: a bare round trip to a thread of its own through a mutex and a
//     condition variable, the least two thread hand-offs cost on this machine at that moment.
// Run with --benchmark_repetitions=5 for min and median of the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/framework/testing/harness.hpp"
#include "src/events.hpp"
#include "src/on_event.hpp"

namespace {

using framework::Value;

// The lowest figure of the rounds (of times: the fastest round).
double min_of(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

quillmere::Events& bench_events() {
  static auto* events = new quillmere::Events();
  return *events;
}

framework::AsyncBody async_identity(framework::SystemServices, base::Json v) {
  co_return Value::from_json(v);
}

framework::UiSet bench_set() {
  framework::UiSet set("bench");
  set.add_class({"Bench",
                 {quillmere::on_event_function("Bench", bench_events()),
                  framework::sync_function<base::Json>(
                      "Bench", "syncIdentity", {"value"},
                      [](framework::CallHost&, base::Json v) -> framework::BodyResult {
                        return Value::from_json(v);
                      }),
                  framework::async_function<base::Json>("Bench", "asyncIdentity", {"value"},
                                                        async_identity)}});
  return set;
}

framework::testing::Harness& harness() {
  static auto* h = new framework::testing::Harness({bench_set()});
  return *h;
}

void BM_TrySend(benchmark::State& state) {
  auto& h = harness();
  const auto listeners = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<framework::testing::RecordingFunction>> recorders;
  std::vector<framework::FunctionRef> stops;
  for (std::size_t i = 0; i < listeners; ++i) {
    recorders.push_back(h.recording_function());
    stops.push_back(h.call("Bench", "onEvent", {Value(recorders.back())})->as_function());
  }
  const base::Json value = {{"event", "progress"}, {"downloadId", "d1"}, {"bytes", 1234567}};
  std::size_t sent = 0;
  for (auto _ : state) {
    quillmere::Events::try_send(bench_events(), value);
    ++sent;
  }
  for (auto& r : recorders) {
    r->wait_for(sent, std::chrono::seconds(60));
  }
  for (auto& stop : stops) {
    stop->call({});
  }
  // The listeners are released on the engine thread; let that finish outside later timings.
  h.run_on_engine([] {});
  h.run_on_engine([] {});
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrySend)->Arg(1)->Arg(4)->UseRealTime()->ComputeStatistics("min", min_of);

void BM_SyncCall(benchmark::State& state) {
  auto& h = harness();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.call("Bench", "syncIdentity", {Value(1)}));
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncCall)->UseRealTime()->ComputeStatistics("min", min_of);

void BM_AsyncCall(benchmark::State& state) {
  auto& h = harness();
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.call("Bench", "asyncIdentity", {Value(1)}));
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncCall)->UseRealTime()->ComputeStatistics("min", min_of);

// The anchor of the call round trips.
void BM_BareRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t asked = 0;     // guarded by mutex
  std::uint64_t answered = 0;  // guarded by mutex
  bool done = false;           // guarded by mutex
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return done || asked > answered; });
      if (done) {
        return;
      }
      answered = asked;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    ++asked;
    changed.notify_all();
    changed.wait(lock, [&] { return answered == asked; });
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  worker.join();
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->ComputeStatistics("min", min_of);

}  // namespace

BENCHMARK_MAIN();
