#pragma once
// Shared by the parser fuzz targets: with TV_FUZZ_WRITE_SEEDS=<folder> set, a
// target writes its case table into that folder as its seed corpus and exits;
// without libFuzzer (FUZZ off) the same source runs every seed once as a test.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/serverLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz_seeds {

struct Seed {
  std::string name;
  std::string bytes;
};

std::vector<Seed> seeds();  // defined by each target from its case table

// A property of the target that must hold: a finding when it does not.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline void writeSeedsIfAsked() {
  const char* folder = std::getenv("TV_FUZZ_WRITE_SEEDS");
  if (folder == nullptr) return;
  for (const Seed& seed : seeds()) {
    const std::string path = std::string(folder) + "/" + seed.name;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f);
      std::fclose(f);
    }
  }
  std::exit(0);
}

inline void quietLog() { ServerLogger::setLevel("none"); }

}  // namespace fuzz_seeds

#ifdef TV_FUZZ_WITH_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_seeds::quietLog();
  fuzz_seeds::writeSeedsIfAsked();
  return 0;
}
#else
#include <gtest/gtest.h>
// Without libFuzzer every seed goes through the target once: the harness and
// the table stay in step, and each case runs under the normal test build.
// The suite is named after the target (TV_FUZZ_NAME, set by tv_parser_fuzz),
// so each target's test has a name of its own in CTest.
#ifndef TV_FUZZ_NAME
#define TV_FUZZ_NAME FuzzSeeds
#endif
TEST(TV_FUZZ_NAME, EverySeedRunsThroughTheTarget) {
  fuzz_seeds::quietLog();
  const auto all = fuzz_seeds::seeds();
  ASSERT_FALSE(all.empty());
  for (const auto& seed : all) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size()), 0);
  }
  ServerLogger::setLevel("info");
}
#endif
