// FUZZ_CHECK: the fuzz targets' own assertion. A broken rule of the code
// under test stops the run at once (abort), so libFuzzer keeps the input
// as a crash; it holds in release builds, unlike assert().
#pragma once

#include <cstdlib>

#define FUZZ_CHECK(condition)        \
  do {                               \
    if (!(condition)) std::abort();  \
  } while (0)
