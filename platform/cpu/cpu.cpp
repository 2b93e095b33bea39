// The core registers of the simulated Cortex-M4: interrupt masks and the
// active exception number (kept per context by the kernel), the DWT cycle
// counter, the register capture of fatal checks, and the routing of host
// fault signals to the firmware's fault hook.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cpu.h"
#include "kernel_sim_internal.h"

using namespace sim::rtos::detail;

uint32_t __get_IPSR(void) { return cpu_active_exception(); }
uint32_t __get_PRIMASK(void) { return cpu_primask(); }

void __set_PRIMASK(uint32_t value) {
  cpu_primask() = value & 1u;
  if (value == 0) preemption_point();  // unmasking lets pending interrupts in
}

void __disable_irq(void) { cpu_primask() = 1; }
void __enable_irq(void) { __set_PRIMASK(0); }
uint32_t __get_BASEPRI(void) { return cpu_basepri(); }

void __set_BASEPRI(uint32_t value) {
  cpu_basepri() = value & 0xFFu;
  if (value == 0) preemption_point();
}

void __set_BASEPRI_MAX(uint32_t value) {
  uint32_t& basepri = cpu_basepri();
  if (value != 0 && (basepri == 0 || value < basepri)) basepri = value & 0xFFu;
}

// Each read is a preemption point; in virtual time it costs one microsecond
// so that a loop polling the counter ends.
uint32_t cpu_cycle_counter(void) {
  clock_charge_busy_wait(1);
  preemption_point();
  return uint32_t(clock_now_us() * CPU_CYCLES_PER_US);
}

static CpuDwtRegisters dwt_registers;
CpuDwtRegisters* const DWT = &dwt_registers;

uint32_t cpu_debug_dhcsr(void) { return 0; }

void cpu_capture_registers(CpuCapturedRegisters* out, const void* return_address) {
  uintptr_t regs[12] = {};
#if defined(__i386__)
  __asm__ volatile(
      "movl %%eax, 0(%0)\n\tmovl %%ebx, 4(%0)\n\tmovl %%ecx, 8(%0)\n\tmovl %%edx, 12(%0)\n\t"
      "movl %%esi, 16(%0)\n\tmovl %%edi, 20(%0)\n\tmovl %%ebp, 24(%0)\n\tmovl %%esp, 28(%0)\n\t"
      "pushfl\n\tpopl 32(%0)\n\tmovw %%cs, 36(%0)\n\tmovw %%ss, 40(%0)\n\tmovw %%ds, 44(%0)\n\t"
      :
      : "r"(regs)
      : "memory");
#elif defined(__x86_64__)
  __asm__ volatile(
      "movq %%rax, 0(%0)\n\tmovq %%rbx, 8(%0)\n\tmovq %%rcx, 16(%0)\n\tmovq %%rdx, 24(%0)\n\t"
      "movq %%rsi, 32(%0)\n\tmovq %%rdi, 40(%0)\n\tmovq %%rbp, 48(%0)\n\tmovq %%rsp, 56(%0)\n\t"
      "movq %%r8, 64(%0)\n\tmovq %%r9, 72(%0)\n\tmovq %%r10, 80(%0)\n\tmovq %%r11, 88(%0)\n\t"
      :
      : "r"(regs)
      : "memory");
#endif
  for (int i = 0; i < 12; ++i) out->r[i] = uint32_t(regs[i]);
  out->lr = uint32_t(reinterpret_cast<uintptr_t>(return_address));
}

// ---------------------------------------------------------------------------
// Faults

static std::atomic<CpuFaultHook> fault_hook{nullptr};

void cpu_set_fault_hook(CpuFaultHook hook) { fault_hook.store(hook); }

static CpuFault classify(int sig, const siginfo_t* info) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  switch (sig) {
    case SIGFPE: return CpuFaultDivideByZero;
    case SIGILL: return CpuFaultIllegalInstruction;
    case SIGBUS: return CpuFaultBus;
    default: break;
  }
  if (addr < 0x100000u) return CpuFaultNullPointer;
  Context* c = current_context();
  if (c && c->host_stack_low) {
    uintptr_t low = reinterpret_cast<uintptr_t>(c->host_stack_low);
    if (addr + 65536u >= low && addr < low + 4096u) return CpuFaultStackOverflow;
  }
  return CpuFaultMemory;
}

static void on_fault(int sig, siginfo_t* info, void*) {
  if (current_context() == nullptr) {
    // Not firmware code: let the default action (or a sanitizer) report it.
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  CpuFault fault = classify(sig, info);
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (CpuFaultHook hook = fault_hook.load()) hook(fault, addr);
  char line[96];
  int n = snprintf(line, sizeof line, "simulated core fault %d at address 0x%08lx\n", int(fault),
                   static_cast<unsigned long>(addr));
  (void)!write(2, line, size_t(n));
  _exit(134);
}

static void install_process_handlers() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}

namespace sim::rtos::detail {

// Each task handles its faults on an alternate stack, so that running off
// the end of its own stack still reaches the fault path.
void install_fault_handlers_for_thread(Context* c) {
  install_process_handlers();
  stack_t existing{};
  if (sigaltstack(nullptr, &existing) == 0 && !(existing.ss_flags & SS_DISABLE)) return;  // a sanitizer's own
  constexpr size_t kAltStack = 64 * 1024;
  c->alt_stack = std::make_unique<uint8_t[]>(kAltStack);
  stack_t ss{};
  ss.ss_sp = c->alt_stack.get();
  ss.ss_size = kAltStack;
  sigaltstack(&ss, nullptr);
}

}  // namespace sim::rtos::detail
