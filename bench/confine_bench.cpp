// What setting up the converter's confinement costs: spawn_confined with
// a start that starts nothing (the thread, the probes, the Landlock
// ruleset and its rules, no-new-privs, the domain and the seccomp filter,
// all thrown away with the thread), against the same thread doing nothing.
// The difference is what every run pays before pstoedit starts; the
// converter's own calls pay for the filter only at clone (the kernel lets
// the others through by a bitmap made as the filter is loaded), and for
// Landlock at each path it opens.
//
//   confine_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// PATH's entries each add a rule: run it with the PATH the program will
// see. Under `strace -f -e inject=landlock_create_ruleset:error=ENOSYS`
// it runs without Landlock (the tracer's own cost aside).
#include "posix.h"

#include <benchmark/benchmark.h>

#include <pthread.h>

namespace {

pid_t start_nothing(void *)
{
    return 1;
}

void *do_nothing(void *)
{
    return nullptr;
}

void BM_ConfinedThread(benchmark::State &state)
{
    for (auto _ : state)
        if (spawn_confined(start_nothing, nullptr) != 1) {
            state.SkipWithError("a layer the kernel offers could not be applied");
            break;
        }
}
BENCHMARK(BM_ConfinedThread)->UseRealTime();

void BM_PlainThread(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, do_nothing, nullptr) != 0 || pthread_join(thread, nullptr) != 0) {
            state.SkipWithError("no thread");
            break;
        }
    }
}
BENCHMARK(BM_PlainThread)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
