// Model of the M4 and ULP clock blocks: gate bits, two PLLs with a lock
// delay, and clock selects that refuse a source that is not running.
#include "soc_clock.h"
#include "soc_clock_sim.h"

#include <cstddef>
#include <mutex>

#include "cpu_sim.h"
#include "rtos_sim.h"

namespace {

// PLL lock time after enabling, in microseconds of simulated time.
constexpr uint64_t kPllLockUs = 50;

// `ctrl` holds the last accepted setting, while `locked` turns true only later, from a scheduled
// event. A `lock_event` of 0 means that none is pending.
struct Pll {
  uint32_t ctrl = 0;
  bool locked = false;
  uint64_t lock_event = 0;
  uint64_t generation = 0;  // a lock event of an older setting is ignored

  // Works on a raw control value, so SystemCoreClockUpdate can use it on what it reads from the
  // register. M = 9 and N = 2 give 40 MHz * 9 / 2 = 180 MHz. The product needs 64 bits: with M =
  // 255 it is 10.2 billion. A disabled PLL or a zero field gives 0, which also avoids dividing by
  // zero.
  static uint64_t output_hz(uint32_t ctrl) {
    uint32_t m = (ctrl & PLL_CTRL_M_Msk) >> PLL_CTRL_M_Pos;
    uint32_t n = (ctrl & PLL_CTRL_N_Msk) >> PLL_CTRL_N_Pos;
    if (!(ctrl & PLL_CTRL_ENABLE) || m == 0 || n == 0) return 0;
    return uint64_t(SOC_XTAL_HZ) * m / n;
  }
  uint64_t hz() const { return locked ? output_hz(ctrl) : 0; }
};

// One mutex guards all the clock state. The public methods take it, while program() and select()
// expect it to be held already; it is not recursive, so they must not call back into a public
// method.
class ClockModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (offset) {
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG1):
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG1): return gates_[0];
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG2):
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG2): return gates_[1];
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG3):
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG3): return gates_[2];
      case offsetof(SocM4ClkRegs, SOC_PLL_CTRL): return soc_pll_.ctrl;
      case offsetof(SocM4ClkRegs, INTF_PLL_CTRL): return intf_pll_.ctrl;
      case offsetof(SocM4ClkRegs, PLL_STATUS):
        return (soc_pll_.locked ? PLL_STATUS_SOC_LOCK : 0u) | (intf_pll_.locked ? PLL_STATUS_INTF_LOCK : 0u);
      case offsetof(SocM4ClkRegs, M4_CLK_SEL): return m4_sel_;
      case offsetof(SocM4ClkRegs, QSPI_CLK_SEL): return qspi_sel_;
      case offsetof(SocM4ClkRegs, CLK_SWITCH_STATUS): return switch_status_;
      default: return 0;
    }
  }

  // Writes to the status registers and to unknown offsets fall through to the default and are
  // dropped.
  void reg_write(uint32_t offset, uint32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (offset) {
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG1): gates_[0] |= value; break;
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG1): gates_[0] &= ~value; break;
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG2): gates_[1] |= value; break;
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG2): gates_[1] &= ~value; break;
      case offsetof(SocM4ClkRegs, CLK_ENABLE_SET_REG3): gates_[2] |= value; break;
      case offsetof(SocM4ClkRegs, CLK_ENABLE_CLR_REG3): gates_[2] &= ~value; break;
      case offsetof(SocM4ClkRegs, SOC_PLL_CTRL):
        // Reprogramming the PLL that clocks the core would stop the core;
        // the block ignores it, as the chip's clock switch guard does.
        if (m4_sel_ == CLK_SEL_PLL) break;
        // To change this PLL, firmware has to select the reference clock, write the new setting,
        // wait for the lock bit and only then select the PLL again.
        program(soc_pll_, value);
        break;
      case offsetof(SocM4ClkRegs, INTF_PLL_CTRL):
        if (qspi_sel_ == CLK_SEL_PLL) break;
        program(intf_pll_, value);
        break;
      case offsetof(SocM4ClkRegs, M4_CLK_SEL): select(m4_sel_, soc_pll_, value, CLK_SWITCH_M4_OK); break;
      case offsetof(SocM4ClkRegs, QSPI_CLK_SEL): select(qspi_sel_, intf_pll_, value, CLK_SWITCH_QSPI_OK); break;
      default: break;
    }
  }

  uint32_t ulp_read() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ulp_gates_;
  }
  void ulp_write(uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ulp_gates_ = value;
  }

  bool gate_on(sim::soc::ClockRegister reg, uint32_t mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The other enumerators index `gates_` directly, so their values must stay within 0 to 2.
    uint32_t bits = reg == sim::soc::ClockRegister::kUlp ? ulp_gates_ : gates_[int(reg)];
    return (bits & mask) == mask;
  }

  uint32_t core_hz() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The cast cannot lose bits, since a PLL locks only up to 200 MHz. A selected PLL also stays
    // locked: select() demands the lock and reg_write refuses to reprogram it.
    return m4_sel_ == CLK_SEL_PLL ? uint32_t(soc_pll_.hz()) : SOC_XTAL_HZ;
  }
  uint32_t qspi_hz() {
    std::lock_guard<std::mutex> lock(mutex_);
    return qspi_sel_ == CLK_SEL_PLL ? uint32_t(intf_pll_.hz()) : SOC_XTAL_HZ;
  }

 private:
  void program(Pll& pll, uint32_t value) {
    if (pll.lock_event) sim::cpu::cancel_event(pll.lock_event);
    pll.lock_event = 0;
    pll.ctrl = value & (PLL_CTRL_M_Msk | PLL_CTRL_N_Msk | PLL_CTRL_ENABLE);
    pll.locked = false;
    // If an older callback is already waiting for the mutex, its captured number no longer matches
    // and it cannot mark the new setting as locked.
    uint64_t generation = ++pll.generation;
    uint64_t hz = Pll::output_hz(pll.ctrl);
    // A cleared enable bit gives 0 Hz and returns here as well. M = 10 with N = 1 would be 400
    // MHz, so it stays unlocked with no event pending.
    if (hz < 20000000u || hz > 200000000u) return;  // never locks
    // The callback takes the mutex that is held here, so it must run later and not from inside
    // schedule_event.
    pll.lock_event = sim::cpu::schedule_event(sim::rtos::now_us() + kPllLockUs, [this, &pll, generation] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pll.generation == generation) pll.locked = true;
      pll.lock_event = 0;
    });
  }

  void select(uint32_t& sel, const Pll& pll, uint32_t value, uint32_t ok_bit) {
    // Only bit 0 counts, so writing 2 selects the reference clock. That choice needs no lock and
    // therefore succeeds every time.
    value &= 1u;
    if (value == CLK_SEL_PLL && !pll.locked) {
      switch_status_ &= ~ok_bit;
      return;
    }
    sel = value;
    switch_status_ |= ok_bit;
  }

  std::mutex mutex_;
  uint32_t gates_[3] = {};
  uint32_t ulp_gates_ = 0;
  Pll soc_pll_;
  Pll intf_pll_;
  uint32_t m4_sel_ = CLK_SEL_ULP_REF;
  uint32_t qspi_sel_ = CLK_SEL_ULP_REF;
  uint32_t switch_status_ = CLK_SWITCH_M4_OK | CLK_SWITCH_QSPI_OK;
};

// The ULP block has a single register, so the offset is ignored and the value lives in ClockModel
// under its mutex.
class UlpClockPort : public SocPeripheral {
 public:
  explicit UlpClockPort(ClockModel* model) : model_(model) {}
  uint32_t reg_read(uint32_t) override { return model_->ulp_read(); }
  void reg_write(uint32_t, uint32_t value) override { model_->ulp_write(value); }

 private:
  ClockModel* model_;
};

// Member order matters: the port and the register blocks are given pointers to members declared
// before them.
struct ClockBoard {
  ClockModel model;
  UlpClockPort ulp_port{&model};
  SocBlock<SocM4ClkRegs> m4_block{&model};
  SocBlock<SocUlpClkRegs> ulp_block{&ulp_port};
};

// Built on first use, so a call from another file's static initialiser still finds a complete
// model.
ClockBoard& board() {
  static ClockBoard b;
  return b;
}

}  // namespace

// These pointers are themselves filled in during static initialisation, so initialisers in other
// files must not rely on them being set yet.
SocM4ClkRegs* const M4CLK = board().m4_block.regs();
SocUlpClkRegs* const ULPCLK = board().ulp_block.regs();

// Call it after switching the M4 clock; the register model does not update SystemCoreClock itself.
// The lock bit need not be checked, because the select reads as PLL only after a switch to a
// locked one.
void SystemCoreClockUpdate(void) {
  uint32_t sel = M4CLK->M4_CLK_SEL;
  if (sel != CLK_SEL_PLL) {
    SystemCoreClock = SOC_XTAL_HZ;
    return;
  }
  uint32_t ctrl = M4CLK->SOC_PLL_CTRL;
  SystemCoreClock = uint32_t(Pll::output_hz(ctrl));
}

namespace sim::soc {

bool clock_gate_on(ClockRegister reg, uint32_t mask) { return board().model.gate_on(reg, mask); }
uint32_t m4_core_hz() { return board().model.core_hz(); }
uint32_t qspi_hz() { return board().model.qspi_hz(); }

}  // namespace sim::soc
