#pragma once
// Figures the capture benchmarks print: min and median of rounds, and the cores both sides run
// on (the load average is bench_process.h's).
#include <sched.h>

#include <algorithm>
#include <vector>

namespace bench {

struct Rounds {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

// Keeps this process, its threads and every program it starts on the first `cores` of the cores
// it was started on (as taskset does); may be called again with another count. False when there
// are fewer.
inline bool restrictToCores(int cores) {
  static const cpu_set_t allowed = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    return set;
  }();
  if (cores <= 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  return taken == cores && ::sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

}  // namespace bench
