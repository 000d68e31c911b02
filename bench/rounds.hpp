#pragma once

// Paired measurements that load on a shared machine cannot tilt: the two
// sides run alternately, round after round, the side that goes first changing
// every round, and each side keeps its best and its median round.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv_bench {

// Seconds per round of one side.
struct Samples {
  std::vector<double> seconds;
  double best() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    if (seconds.empty()) return 0;
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    const std::size_t m = s.size() / 2;
    return s.size() % 2 == 1 ? s[m] : (s[m - 1] + s[m]) / 2;
  }
};

struct Pair {
  Samples ours;
  Samples plain;
};

// Runs `rounds` rounds of both sides; each callable returns the seconds its
// timed part took (untimed set-up stays inside it, outside its clock).
template <typename Ours, typename Plain>
Pair alternate(int rounds, Ours&& ours, Plain&& plain) {
  Pair pair;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      pair.ours.seconds.push_back(ours());
      pair.plain.seconds.push_back(plain());
    } else {
      pair.plain.seconds.push_back(plain());
      pair.ours.seconds.push_back(ours());
    }
  }
  return pair;
}

// The machine's load averages, for printing beside the figures.
inline std::string load_average() {
  std::string text;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) text = buf;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace qv_bench
