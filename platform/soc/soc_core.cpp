// Model of the core's system registers: exception priorities and enables,
// fault status latched by the fault path, SysTick configuration (the
// kernel keeps the tick itself; the model keeps what was programmed), trace
// enables and the system reset request.
#include "soc_core.h"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "board.h"

namespace {

// Plain atomics rather than a mutex: the fault path writes these from a
// signal handler, where a lock could already be held by the faulting code.
class CoreModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t offset) override { return offset / 4 < kWords ? words_[offset / 4].load() : 0; }

  void reg_write(uint32_t offset, uint32_t value) override {
    if (offset / 4 >= kWords) return;
    if (offset == offsetof(SocScbRegs, CFSR)) {
      words_[offset / 4].fetch_and(~value);  // write 1 to clear
      return;
    }
    if (offset == offsetof(SocScbRegs, AIRCR)) {
      if ((value & 0xFFFF0000u) == SCB_AIRCR_VECTKEY && (value & SCB_AIRCR_SYSRESETREQ)) {
        static const char kLine[] = "velkor-sim: system reset requested; the board powers off\n";
        (void)!write(2, kLine, sizeof kLine - 1);
        board_halt(0);
      }
      return;
    }
    words_[offset / 4].store(value);
  }

  static constexpr uint32_t kWords = sizeof(SocScbRegs) / 4;
  std::atomic<uint32_t> words_[kWords] = {};
};

class SysTickModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t offset) override {
    switch (offset) {
      case offsetof(SocSysTickRegs, CTRL): return ctrl_.load();
      case offsetof(SocSysTickRegs, LOAD): return load_.load();
      case offsetof(SocSysTickRegs, VAL): return val_.load();
      default: return 0;
    }
  }
  void reg_write(uint32_t offset, uint32_t value) override {
    switch (offset) {
      case offsetof(SocSysTickRegs, CTRL): ctrl_ = value & 7u; break;
      case offsetof(SocSysTickRegs, LOAD): load_ = value & 0xFFFFFFu; break;
      case offsetof(SocSysTickRegs, VAL): val_ = 0; break;
      default: break;
    }
  }

 private:
  std::atomic<uint32_t> ctrl_{0}, load_{0}, val_{0};
};

class DebugModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t offset) override {
    return offset == offsetof(SocCoreDebugRegs, DEMCR) ? demcr_.load() : 0;  // DHCSR: no debugger
  }
  void reg_write(uint32_t offset, uint32_t value) override {
    if (offset == offsetof(SocCoreDebugRegs, DEMCR)) demcr_ = value;
  }

 private:
  std::atomic<uint32_t> demcr_{0};
};

class DwtControlModel : public SocPeripheral {
 public:
  uint32_t reg_read(uint32_t) override { return ctrl_.load(); }
  // The counter only counts with trace enabled, as on the chip.
  void reg_write(uint32_t, uint32_t value) override;

  std::atomic<uint32_t> ctrl_{0};
};

struct CoreBoard {
  CoreModel scb;
  SysTickModel systick;
  DebugModel debug;
  DwtControlModel dwt;
  SocBlock<SocScbRegs> scb_block{&scb};
  SocBlock<SocSysTickRegs> systick_block{&systick};
  SocBlock<SocCoreDebugRegs> debug_block{&debug};
  SocBlock<SocDwtControlRegs> dwt_block{&dwt};
};

CoreBoard& board() {
  static CoreBoard b;
  return b;
}

void DwtControlModel::reg_write(uint32_t, uint32_t value) {
  if (!(board().debug.reg_read(offsetof(SocCoreDebugRegs, DEMCR)) & CoreDebug_DEMCR_TRCENA)) return;
  ctrl_ = value;
}

}  // namespace

SocScbRegs* const SCB = board().scb_block.regs();
SocSysTickRegs* const SysTick = board().systick_block.regs();
SocCoreDebugRegs* const CoreDebug = board().debug_block.regs();
SocDwtControlRegs* const DWT_CONTROL = board().dwt_block.regs();

uint32_t soc_core_take_fault(CpuFault fault, uintptr_t address) {
  auto& w = board().scb.words_;
  auto word = [&](size_t offset) -> std::atomic<uint32_t>& { return w[offset / 4]; };
  uint32_t shcsr = word(offsetof(SocScbRegs, SHCSR)).load();
  uint32_t status = 0;
  uint32_t exception = SOC_EXCEPTION_HARDFAULT;
  uint32_t enable = 0;
  switch (fault) {
    case CpuFaultNullPointer:
    case CpuFaultStackOverflow:
      // The MPU guards the first megabyte (null pointers) and each task's
      // stack guard region: a data access violation with its address.
      status = SCB_CFSR_DACCVIOL | SCB_CFSR_MMARVALID;
      word(offsetof(SocScbRegs, MMFAR)) = uint32_t(address);
      exception = SOC_EXCEPTION_MEMMANAGE;
      enable = SCB_SHCSR_MEMFAULTENA;
      break;
    case CpuFaultMemory:
      status = SCB_CFSR_PRECISERR | SCB_CFSR_BFARVALID;
      word(offsetof(SocScbRegs, BFAR)) = uint32_t(address);
      exception = SOC_EXCEPTION_BUSFAULT;
      enable = SCB_SHCSR_BUSFAULTENA;
      break;
    case CpuFaultBus:
      status = SCB_CFSR_IMPRECISERR;
      exception = SOC_EXCEPTION_BUSFAULT;
      enable = SCB_SHCSR_BUSFAULTENA;
      break;
    case CpuFaultDivideByZero:
      status = SCB_CFSR_DIVBYZERO;
      exception = SOC_EXCEPTION_USAGEFAULT;
      enable = SCB_SHCSR_USGFAULTENA;
      break;
    case CpuFaultIllegalInstruction:
      status = SCB_CFSR_UNDEFINSTR;
      exception = SOC_EXCEPTION_USAGEFAULT;
      enable = SCB_SHCSR_USGFAULTENA;
      break;
  }
  word(offsetof(SocScbRegs, CFSR)).fetch_or(status);
  if (!(shcsr & enable)) {
    word(offsetof(SocScbRegs, HFSR)).fetch_or(1u << 30);  // FORCED
    return SOC_EXCEPTION_HARDFAULT;
  }
  return exception;
}
