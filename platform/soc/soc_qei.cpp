// Model of the quadrature encoder interface.
#include "soc_qei.h"
#include "soc_qei_sim.h"

#include <cstddef>
#include <mutex>

#include "cpu_sim.h"
#include "rtos_sim.h"
#include "soc_clock_sim.h"
#include "soc_gpio_sim.h"

namespace sim::soc {
namespace {

// Gray-code order of the phases (A, B): 00, 01, 11, 10.
int phase_index(bool a, bool b) { return a ? (b ? 2 : 3) : (b ? 1 : 0); }

// Register accesses, pin changes and the model's own timed events all change the state here.
// on_pins() turns phase changes into steps of position_; while CTRL.MEASURE is set, arm_measure()
// keeps an event running for the period and arm_rest() one for the quiet time after the last edge.
// Each path works out irq_wanted() under mutex_ and raises the interrupt only after releasing it.
class QeiModel : public SocPeripheral {
 public:
  QeiModel() {
    pins_add_listener([this] { on_pins(); });
  }

  uint32_t reg_read(uint32_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_on()) return 0;
    switch (offset) {
      case offsetof(SocQeiRegs, CTRL): return ctrl_;
      case offsetof(SocQeiRegs, STATE):
        return (a_ ? QEI_STATE_PHASE_A : 0u) | (b_ ? QEI_STATE_PHASE_B : 0u) | (down_ ? QEI_STATE_DOWN : 0u);
      case offsetof(SocQeiRegs, POSITION): return position_;
      case offsetof(SocQeiRegs, POSITION_MATCH): return position_match_;
      case offsetof(SocQeiRegs, CLK_FREQ): return clk_freq_;
      case offsetof(SocQeiRegs, DELTA_TIME): return delta_time_;
      case offsetof(SocQeiRegs, VELOCITY): return velocity_;
      case offsetof(SocQeiRegs, VELOCITY_COUNT): return velocity_count_;
      case offsetof(SocQeiRegs, INTR_STATUS): return status_;
      case offsetof(SocQeiRegs, INTR_MASK):
      case offsetof(SocQeiRegs, INTR_UNMASK): return mask_;
      default: return 0;
    }
  }

  void reg_write(uint32_t offset, uint32_t value) override {
    bool raise;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clock_on()) return;
      switch (offset) {
        case offsetof(SocQeiRegs, CTRL): {
          bool was = ctrl_ & QEI_CTRL_MEASURE;
          ctrl_ = value & (QEI_CTRL_CNTR_INIT_MODE_Msk | QEI_CTRL_MEASURE);
          bool now = ctrl_ & QEI_CTRL_MEASURE;
          // Only a change of the bit starts or stops the timers, so writing CTRL again with
          // MEASURE still set does not restart the period.
          if (now && !was) start_measuring();
          if (!now && was) stop_measuring();
          break;
        }
        case offsetof(SocQeiRegs, POSITION): position_ = uint16_t(value); break;
        case offsetof(SocQeiRegs, POSITION_MATCH): position_match_ = value & 0xFFFFu; break;
        case offsetof(SocQeiRegs, CLK_FREQ): clk_freq_ = value & 0xFFFFu; break;
        case offsetof(SocQeiRegs, DELTA_TIME): delta_time_ = value & 0xFFFFFu; break;
        case offsetof(SocQeiRegs, VELOCITY): velocity_ = value & 0xFFFFu; break;
        case offsetof(SocQeiRegs, INTR_ACK): status_ &= ~value; break;
        case offsetof(SocQeiRegs, INTR_MASK): mask_ |= value & QEI_INTR_ALL; break;
        case offsetof(SocQeiRegs, INTR_UNMASK): mask_ &= ~value; break;
        default: break;
      }
      // Unmasking a condition that is already latched raises the interrupt, and so does an
      // acknowledge that leaves another unmasked one latched.
      raise = irq_wanted();
    }
    if (raise) sim::cpu::raise_irq(SOC_IRQ_QEI);
  }

  uint16_t position() {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
  }

  uint64_t period_us() {
    std::lock_guard<std::mutex> lock(mutex_);
    return measure_period_us();
  }

 private:
  static bool clock_on() { return clock_gate_on(ClockRegister::kM4Reg2, M4CLK_REG2_QEI_PCLK); }

  bool irq_wanted() const { return (status_ & ~mask_ & QEI_INTR_ALL) != 0; }

  // Call with mutex_ held. DELTA_TIME 18000 and CLK_FREQ 9 at 180 MHz give 18000 * 10 * 1000000 /
  // 180000000 = 1000 us. A quotient that rounds down to 0 becomes 1, so the next period's event
  // does not fall on the same instant.
  uint64_t measure_period_us() const {
    uint64_t hz = m4_core_hz();
    if (hz == 0) return 0;
    uint64_t us = uint64_t(delta_time_) * (clk_freq_ + 1) * 1000000u / hz;
    return us == 0 ? 1 : us;
  }

  // A phase as the unit sees it: the SoC pad on the QEI function, else idle
  // high.
  static bool phase(unsigned pad) {
    if (pin_config(PinDomain::kHp, pad).mode != SOC_QEI_PAD_MODE) return true;
    return pin_level(PinDomain::kHp, pad);
  }

  void on_pins() {
    bool a = phase(SOC_QEI_PHASE_A_PAD);
    bool b = phase(SOC_QEI_PHASE_B_PAD);
    bool raise = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      int before = phase_index(a_, b_);
      int after = phase_index(a, b);
      // Stored even while the clock gate is off, so the first edge after it opens is compared with
      // the phases just before it, not with stale ones.
      a_ = a;
      b_ = b;
      if (before == after || !clock_on()) return;
      // Steps around the cycle of four: index 3 to 0 is -3 & 3 = 1, up; index 0 to 3 is 3, down.
      int step = (after - before) & 3;
      if (step == 2) return;  // both phases at once: a lost edge, not counted
      bool down = step == 3;
      position_ = uint16_t(position_ + (down ? -1 : 1));
      if (!(mask_ & QEI_INTR_COUNT)) status_ |= QEI_INTR_COUNT;
      if (down != down_ && !(mask_ & QEI_INTR_DIRECTION)) status_ |= QEI_INTR_DIRECTION;
      down_ = down;
      last_edge_us_ = sim::rtos::now_us();
      if (ctrl_ & QEI_CTRL_MEASURE) {
        ++edges_in_period_;
        arm_rest(last_edge_us_);
      }
      raise = irq_wanted();
    }
    if (raise) sim::cpu::raise_irq(SOC_IRQ_QEI);
  }

  void start_measuring() {
    ++generation_;
    edges_in_period_ = 0;
    uint64_t now = sim::rtos::now_us();
    arm_measure(now);
    // On a knob already at rest the quarter period may be over; arm_rest() then schedules STOP for
    // now instead of a time in the past.
    arm_rest(last_edge_us_ > now ? now : last_edge_us_);
  }

  void stop_measuring() {
    // A handler that still gets to run after the cancel finds a different generation and returns
    // without touching the state.
    ++generation_;
    if (measure_event_) sim::cpu::cancel_event(measure_event_);
    if (rest_event_) sim::cpu::cancel_event(rest_event_);
    measure_event_ = rest_event_ = 0;
  }

  void arm_measure(uint64_t from_us) {
    uint64_t generation = generation_;
    measure_event_ = sim::cpu::schedule_event(from_us + measure_period_us(), [this, generation] {
      bool raise;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return;
        velocity_count_ = edges_in_period_;
        if (edges_in_period_ > 0) status_ |= QEI_INTR_MEASURE;
        edges_in_period_ = 0;
        // Reads the registers as they are now, so a new DELTA_TIME or CLK_FREQ takes effect from
        // the next period.
        arm_measure(sim::rtos::now_us());
        raise = irq_wanted();
      }
      if (raise) sim::cpu::raise_irq(SOC_IRQ_QEI);
    });
  }

  void arm_rest(uint64_t last_edge_us) {
    // Each counted edge replaces the pending event, so STOP waits for the edges to cease: with a
    // 1000 us period, 250 us after the last one.
    if (rest_event_) sim::cpu::cancel_event(rest_event_);
    uint64_t generation = generation_;
    uint64_t at = last_edge_us + measure_period_us() / 4;
    uint64_t now = sim::rtos::now_us();
    rest_event_ = sim::cpu::schedule_event(at < now ? now : at, [this, generation] {
      bool raise;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return;
        // The event is spent; another counted edge or a new start of measuring is needed to arm it
        // again.
        rest_event_ = 0;
        status_ |= QEI_INTR_STOP;
        raise = irq_wanted();
      }
      if (raise) sim::cpu::raise_irq(SOC_IRQ_QEI);
    });
  }

  std::mutex mutex_;
  uint32_t ctrl_ = 0;
  uint16_t position_ = 0;
  uint32_t position_match_ = 0, clk_freq_ = 0, delta_time_ = 0, velocity_ = 0, velocity_count_ = 0;
  uint32_t status_ = 0;
  // A set bit means masked. The timed handlers latch MEASURE and STOP without looking at it, so
  // these can already be pending when they are unmasked.
  uint32_t mask_ = QEI_INTR_ALL;
  // High is the level phase() reports for a pad that is not on the QEI function, so idle phases do
  // not count as a step at the first pin change.
  bool a_ = true, b_ = true, down_ = false;
  uint64_t last_edge_us_ = 0;
  uint32_t edges_in_period_ = 0;
  uint64_t generation_ = 0;
  uint64_t measure_event_ = 0, rest_event_ = 0;
};

struct QeiBoard {
  QeiModel model;
  SocBlock<SocQeiRegs> block{&model};
};

QeiBoard& board() {
  static QeiBoard b;
  return b;
}

}  // namespace

uint16_t qei_position() { return board().model.position(); }
uint64_t qei_measure_period_us() { return board().model.period_us(); }

}  // namespace sim::soc

// Initialising this pointer builds the board, which maps the registers and hooks up the pins,
// unless an earlier call to board() did so.
SocQeiRegs* const QEI = sim::soc::board().block.regs();
