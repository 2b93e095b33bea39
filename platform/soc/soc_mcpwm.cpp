// Model of the MCPWM unit's configuration and outputs.
#include "soc_mcpwm.h"

#include <cstddef>
#include <mutex>
#include <vector>

#include "rtos_sim.h"
#include "soc_clock_sim.h"

namespace sim::soc {
namespace {

// Registers are plain words in regs_, except the counters, which are worked out on read from a
// channel's start time. Nothing ticks: reg_write() stores a value and then calls the listeners
// without arguments, and a listener that wants the new waveform asks output(), which derives it
// from the stored words. mutex_ guards regs_ and started_us_; listeners_mutex_ guards the list
// alone.
class McpwmModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_on()) return 0;
    unsigned word = offset / 4;
    if (word >= kWords) return 0;
    if (offset >= offsetof(SocMcpwmRegs, COUNTER) && offset < offsetof(SocMcpwmRegs, COUNTER_RESET))
      return counter((offset - offsetof(SocMcpwmRegs, COUNTER)) / 4);
    if (offset == offsetof(SocMcpwmRegs, COUNTER_RESET)) return 0;
    return regs_[word];
  }

  void reg_write(uint32_t offset, uint32_t value) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clock_on()) return;
      unsigned word = offset / 4;
      if (word >= kWords) return;
      if (offset >= offsetof(SocMcpwmRegs, COUNTER) && offset < offsetof(SocMcpwmRegs, COUNTER_RESET)) return;
      // A count is not stored, so resetting it means moving the channel's start time to now. The
      // outputs do not depend on it, and the early return skips the listeners.
      if (offset == offsetof(SocMcpwmRegs, COUNTER_RESET)) {
        for (unsigned ch = 0; ch < SOC_MCPWM_CHANNELS; ++ch)
          if (value & (1u << ch)) started_us_[ch] = sim::rtos::now_us();
        return;
      }
      if (offset >= offsetof(SocMcpwmRegs, CH_CTRL) && offset < offsetof(SocMcpwmRegs, TIME_PERIOD)) {
        unsigned ch = (offset - offsetof(SocMcpwmRegs, CH_CTRL)) / 4;
        // Only starting a stopped channel restarts its count; rewriting the scalers of a running
        // one does not. The test needs the old word, so it must come before the store below.
        if ((value & MCPWM_CH_RUN) && !(regs_[word] & MCPWM_CH_RUN)) started_us_[ch] = sim::rtos::now_us();
      }
      if (offset >= offsetof(SocMcpwmRegs, TIME_PERIOD) && offset < offsetof(SocMcpwmRegs, OUTPUT_MODE))
        value &= 0xFFFFu;
      regs_[word] = value;
    }
    // Called with mutex_ released, because a listener may call pwm_output(), which takes the same
    // non-recursive mutex.
    notify();
  }

  PwmOutput output(unsigned ch) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ch >= SOC_MCPWM_CHANNELS) return PwmOutput{0, 0};
    uint32_t period = reg(offsetof(SocMcpwmRegs, TIME_PERIOD) + 4 * ch);
    uint32_t duty = reg(offsetof(SocMcpwmRegs, DUTY) + 4 * ch) & 0xFFFFu;
    // Keeps period - duty from wrapping below zero. With period 1000 and duty 300, high is 300
    // when active high and 700 when active low.
    if (duty > period) duty = period;
    bool active = clock_on() && (reg(offsetof(SocMcpwmRegs, GLOBAL_CTRL)) & MCPWM_GLOBAL_ENABLE) &&
                  (reg(offsetof(SocMcpwmRegs, CH_CTRL) + 4 * ch) & MCPWM_CH_RUN) &&
                  !(reg(offsetof(SocMcpwmRegs, OVERRIDE_CTRL)) & MCPWM_HOLD_INACTIVE) &&
                  !(reg(offsetof(SocMcpwmRegs, FAULT_A_CTRL)) & MCPWM_HOLD_INACTIVE) &&
                  !(reg(offsetof(SocMcpwmRegs, FAULT_B_CTRL)) & MCPWM_HOLD_INACTIVE);
    if (!active || period == 0) return PwmOutput{period, 0};
    bool active_high = reg(offsetof(SocMcpwmRegs, POLARITY)) & MCPWM_POLARITY_HIGH_SIDE;
    return PwmOutput{period, active_high ? duty : period - duty};
  }

  void add_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
  }

 private:
  static constexpr unsigned kWords = sizeof(SocMcpwmRegs) / 4;

  static bool clock_on() { return clock_gate_on(ClockRegister::kM4Reg2, M4CLK_REG2_MCPWM_PCLK); }
  uint32_t reg(size_t offset) const { return regs_[offset / 4]; }

  // Free-running count from the channel's start, in core clock counts
  // divided by its pre-scaler; good enough for code that samples it.
  uint32_t counter(unsigned ch) {
    uint32_t ctrl = reg(offsetof(SocMcpwmRegs, CH_CTRL) + 4 * ch);
    uint32_t period = reg(offsetof(SocMcpwmRegs, TIME_PERIOD) + 4 * ch);
    if (!(ctrl & MCPWM_CH_RUN) || period == 0) return 0;
    uint32_t pre = 1u << ((ctrl & MCPWM_CH_PRE_SCALE_Msk) >> MCPWM_CH_PRE_SCALE_Pos);
    // At 180 MHz with a pre-scale field of 2, pre is 4, and 100 us after the start counts is 100 *
    // 180 / 4 = 4500; a period of 999 then reads 4500 % 1000 = 500. The count runs from 0 to
    // period inclusive, hence the + 1.
    uint64_t counts = (sim::rtos::now_us() - started_us_[ch]) * (m4_core_hz() / 1000000u) / pre;
    return uint32_t(counts % (uint64_t(period) + 1));
  }

  void notify() {
    // Works on a copy, so a listener may itself add a listener; that one is first called on a
    // later write.
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(listeners_mutex_);
      listeners = listeners_;
    }
    for (auto& l : listeners) l();
  }

  static std::vector<uint32_t> reset_values() {
    std::vector<uint32_t> r(kWords, 0);
    r[offsetof(SocMcpwmRegs, OVERRIDE_CTRL) / 4] = MCPWM_HOLD_INACTIVE;
    r[offsetof(SocMcpwmRegs, FAULT_A_CTRL) / 4] = MCPWM_HOLD_INACTIVE;
    r[offsetof(SocMcpwmRegs, FAULT_B_CTRL) / 4] = MCPWM_HOLD_INACTIVE;
    return r;
  }

  std::mutex mutex_;
  std::vector<uint32_t> regs_ = reset_values();
  uint64_t started_us_[SOC_MCPWM_CHANNELS] = {};
  std::mutex listeners_mutex_;
  std::vector<std::function<void()>> listeners_;
};

struct McpwmBoard {
  McpwmModel model;
  SocBlock<SocMcpwmRegs> block{&model};
};

// Built on first use, so the functions below also work during static construction, whichever file
// is initialised first.
McpwmBoard& board() {
  static McpwmBoard b;
  return b;
}

}  // namespace

PwmOutput pwm_output(unsigned channel) { return board().model.output(channel); }
void pwm_add_listener(std::function<void()> listener) { board().model.add_listener(std::move(listener)); }

}  // namespace sim::soc

SocMcpwmRegs* const MCPWM = sim::soc::board().block.regs();
