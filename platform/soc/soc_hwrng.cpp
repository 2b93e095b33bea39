// Model of the application core's hardware random generator.
#include "soc_hwrng.h"

#include <sys/random.h>

#include <cstddef>
#include <mutex>
#include <random>

#include "soc_clock_sim.h"

namespace sim::soc {
namespace {

class HwrngModel : public SocPeripheral {
 public:
  HwrngModel() {
    uint64_t seed = 0;
    // If the system gives no full seed, a fixed one is used and the sequence is then the same on
    // every run.
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) seed = 0x56454C4B;
    engine_.seed(seed);
  }

  uint32_t reg_read(uint32_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_on()) return 0;
    switch (offset) {
      case offsetof(SocHwrngRegs, CTRL): return ctrl_;
      case offsetof(SocHwrngRegs, LFSR): return lfsr_;
      // Each enabled read advances the engine by one 64-bit step and returns the low 32 bits.
      // Disabled or unclocked reads return 0 and leave the sequence where it was.
      case offsetof(SocHwrngRegs, RAND_NUM): return (ctrl_ & HWRNG_CTRL_ENABLE) ? uint32_t(engine_()) : 0u;
      default: return 0;
    }
  }

  void reg_write(uint32_t offset, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_on()) return;
    if (offset == offsetof(SocHwrngRegs, CTRL)) ctrl_ = value & HWRNG_CTRL_ENABLE;
    // Only stored and read back; it does not affect the numbers produced.
    if (offset == offsetof(SocHwrngRegs, LFSR)) lfsr_ = value;
  }

  // Restarts the sequence, so equal seeds give equal reads. CTRL and LFSR keep their values, and
  // the clock gate is not consulted.
  void seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    engine_.seed(seed);
  }

 private:
  static bool clock_on() { return clock_gate_on(ClockRegister::kM4Reg1, M4CLK_REG1_HWRNG_PCLK); }

  // Reads need the lock too, because drawing a number changes the engine.
  std::mutex mutex_;
  std::mt19937_64 engine_;
  uint32_t ctrl_ = 0, lfsr_ = 0;
};

struct HwrngBoard {
  HwrngModel model;
  SocBlock<SocHwrngRegs> block{&model};
};

HwrngBoard& board() {
  static HwrngBoard b;
  return b;
}

}  // namespace

void hwrng_seed(uint64_t seed) { board().model.seed(seed); }

}  // namespace sim::soc

SocHwrngRegs* const HWRNG = sim::soc::board().block.regs();
