// Copyright (c) corvane developers.
//
// corvane_powerloss CYCLES SEED [DIRECTORY]: runs CYCLES power-loss
// cycles (powerloss/harness.h) from SEED on a store in DIRECTORY (a new
// temporary directory, removed at the end, when not given), prints what it
// did and found, and exits 1 when a cycle found a fault (each one is
// described on stderr as it is found), 2 on bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "powerloss/harness.h"

namespace {

bool ParseCount(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  *out = value;
  return true;
}

void PrintFigures(const corvane::powerloss::Figures& f, uint64_t seed) {
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("power loss: seed %llu, %llu cycles (%llu lost power inside a store call, "
              "%llu from an empty directory), %llu store calls\n",
              u(seed), u(f.cycles), u(f.losses_inside_calls), u(f.fresh_stores),
              u(f.operations));
  std::printf("power lost inside:");
  const char* separator = " ";
  for (const auto& [call, count] : f.losses_by_call) {
    std::printf("%s%s %llu", separator, call.c_str(), u(count));
    separator = ", ";
  }
  std::printf("\n");
  std::printf("writes: %llu acknowledged, %llu of them promised durable; %llu key reads "
              "checked after a loss\n",
              u(f.writes_acknowledged), u(f.writes_promised), u(f.keys_checked));
  std::printf("found: %llu losses, %llu inconsistent stores, %llu failed opens, "
              "%llu wrong reads, %llu unexpected errors\n",
              u(f.losses_found), u(f.inconsistent_stores), u(f.failed_opens),
              u(f.wrong_reads), u(f.unexpected_errors));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t cycles = 0;
  uint64_t seed = 0;
  if (argc < 3 || argc > 4 || !ParseCount(argv[1], &cycles) ||
      !ParseCount(argv[2], &seed)) {
    std::fprintf(stderr, "usage: %s CYCLES SEED [DIRECTORY]\n", argv[0]);
    return 2;
  }
  std::string directory;
  std::string scratch;
  if (argc == 4) {
    directory = argv[3];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                          "/corvane-powerloss-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    scratch = pattern;
    directory = scratch + "/store";
  }
  bool clean = true;
  corvane::powerloss::Figures figures;
  {
    corvane::powerloss::Harness harness(directory, seed);
    for (uint64_t i = 0; i < cycles; ++i) clean = harness.RunCycle() && clean;
    figures = harness.figures();
  }
  PrintFigures(figures, seed);
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  return clean ? 0 : 1;
}
