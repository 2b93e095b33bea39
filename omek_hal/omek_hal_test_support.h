// For the hardware abstraction's tests: the parts of the bring-up sequence
// the modules under test stand on, run from a thread of the booted runtime.
#pragma once

#include <string>

#include "omek_hal_clock.h"
#include "omek_hal_cpu.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_resources.h"

namespace velkor::testing {

inline void hal_bring_up() {
  omek_hal_cortex_init_early();
  omek_hal_clock_init_early();
  omek_hal_resources_init_early();
  omek_hal_clock_init();
  omek_hal_interrupt_init();
  omek_hal_resources_init();
}

// A POSIX extended regular expression matching `text` literally.
inline std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("[]().*+?{}|^$\\").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace velkor::testing
