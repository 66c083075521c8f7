// Copyright (c) corvane developers.
//
// chunk_cutter_bench: single-core throughput of the content-defined chunk
// cutter on pseudo-random bytes, fed in 1 MiB pieces as a streaming put
// would. Prints the median and best GB/s over the rounds, by wall-clock time
// and by the thread's CPU time (the fairer figure on a shared machine, where
// the thread waits for a core), and the mean chunk size it cut.
//
// Usage: chunk_cutter_bench [--avg BYTES] [--mib N] [--rounds N]
//   --avg     average chunk size (default 16384)
//   --mib     bytes cut per round, in MiB (default 256)
//   --rounds  timed rounds (default 5)
// Under callgrind, `--mib 16 --rounds 1` gives instructions per byte.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "format/chunk_cutter.h"

namespace {

using corvane::internal::ChunkCutter;
using corvane::internal::ChunkSizes;

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Cuts `data` in 1 MiB feeds; returns the number of chunks.
size_t CutOnce(const ChunkSizes& sizes, std::string_view data) {
  constexpr size_t kFeed = size_t{1} << 20;
  ChunkCutter cutter(sizes);
  std::vector<uint64_t> cuts;
  cuts.reserve(data.size() / sizes.min_bytes + 1);
  for (size_t at = 0; at < data.size(); at += kFeed) {
    cutter.Feed(data.substr(at, kFeed), &cuts);
  }
  cutter.Finish(&cuts);
  return cuts.size();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t avg = 16384;
  size_t mib = 256;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--avg") == 0) {
      avg = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--mib") == 0) {
      mib = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  ChunkSizes sizes;
  rocksdb::Status s = corvane::internal::ChunkSizesForAverage(avg, &sizes);
  if (!s.ok() || mib == 0 || rounds < 1) {
    std::fprintf(stderr, "%s\n", s.ok() ? "--mib and --rounds must be positive"
                                        : s.ToString().c_str());
    return 2;
  }
  std::string data = RandomBytes(mib << 20);
  std::vector<double> wall_gbps;
  std::vector<double> cpu_gbps;
  size_t chunks = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = ThreadCpuSeconds();
    chunks = CutOnce(sizes, data);
    double cpu = ThreadCpuSeconds() - cpu_start;
    std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    wall_gbps.push_back(data.size() / wall.count() / 1e9);
    cpu_gbps.push_back(data.size() / cpu / 1e9);
  }
  std::printf("avg %llu: %zu MiB, %zu chunks, mean chunk %.0f bytes; GB/s "
              "over %d rounds: wall median %.2f best %.2f, CPU time median "
              "%.2f best %.2f\n",
              static_cast<unsigned long long>(avg), mib, chunks,
              static_cast<double>(data.size()) / chunks, rounds,
              Median(wall_gbps),
              *std::max_element(wall_gbps.begin(), wall_gbps.end()),
              Median(cpu_gbps),
              *std::max_element(cpu_gbps.begin(), cpu_gbps.end()));
  return 0;
}
