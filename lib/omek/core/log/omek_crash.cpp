// The fatal stop: one crash report on the log outputs (with no log handler
// yet, on the log UART through the hardware abstraction, by polling its
// transmitter), then the device halts once the log UART has sent it all.
// It allocates nothing and takes no lock; a fatal stop inside the report
// (or before the log and heap exist) still ends in a report and a halt.
#include <stdint.h>
#include <string.h>

#include "cpu.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_cpu.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_nvm.h"
#include "omek_hal_serial_control.h"
#include "omek_log.h"
#include "omek_log_internal.h"
#include "rtos.h"

namespace {

// Read after the halt (by a debugger on the chip, by a core dump here).
volatile const char* crash_message;
volatile CpuCapturedRegisters crash_registers;
volatile bool crashing = false;
bool to_board = false;  // no handler to write to: straight onto the log UART

constexpr int kHaltStatus = 1;

void out(const char* text, size_t size) {
  if (to_board) omek_hal_serial_control_log_write_polled(text, size);
  else omek_log_crash_tx(text, size);
}

void out_str(const char* text) { out(text, strlen(text)); }

void out_number(uint32_t value, uint32_t base) {
  char digits[11];
  size_t n;
  const char* text = log_digits(value, base, digits, &n);
  out(text, n);
}

void out_u32(uint32_t value) { out_number(value, 10); }
void out_hex32(uint32_t value) { out_number(value, 16); }

const char* message_text(const char* message) {
  switch (reinterpret_cast<uintptr_t>(message)) {
    case 0: return "Fatal Error";
    case 1: return "omek_assert failed";
    case 2: return "omek_check failed";
    default: return message;
  }
}

void write_origin(bool in_isr, uint32_t exception) {
  if (in_isr) {
    out_str("[ISR ");
    if (const char* name = omek_hal_interrupt_get_name(exception)) out_str(name);
    else out_u32(exception);
    out_str("] ");
    return;
  }
  TaskHandle_t task = xTaskGetCurrentTaskHandle();
  out_str("[");
  out_str(task ? pcTaskGetName(task) : "main");
  out_str("] ");
}

void write_report(const char* text, bool in_isr, uint32_t exception) {
  out_str("\r\n\x1b[0;31m[CRASH]");
  write_origin(in_isr, exception);
  out_str(text);
  for (uint32_t i = 0; i < 12; ++i) {
    out_str("\r\n\tr");
    out_u32(i);
    out_str(" : ");
    out_hex32(crash_registers.r[i]);
  }
  out_str("\r\n\tlr : ");
  out_hex32(crash_registers.lr);
  if (!in_isr) {
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    out_str("\r\n\tstack watermark: ");
    out_u32(task ? uint32_t(uxTaskGetStackHighWaterMark(task) * 4) : 0);
  }
  bool heap = memmgr_heap_is_set_up();
  out_str("\r\n\t     heap total: ");
  out_u32(heap ? uint32_t(memmgr_get_total_heap()) : 0);
  out_str("\r\n\t      heap free: ");
  out_u32(uint32_t(memmgr_get_free_heap()));
  out_str("\r\n\t heap watermark: ");
  out_u32(uint32_t(memmgr_get_minimum_free_heap()));
  out_str("\r\n\n");
}

// The report has left the log UART's transmitter before the core stops:
// a halt or reset would lose what is still in its FIFO.
[[noreturn]] void halt() {
  omek_hal_serial_control_log_write_polled(nullptr, 0);
  omek_hal_cortex_halt(kHaltStatus);
}

[[noreturn]] void stop_nested(const char* text) {
  // A check failed while the report was being written: say so and halt.
  to_board = true;
  out_str("\r\n\x1b[0;31m[CRASH] during the crash report: ");
  out_str(text);
  out_str("\x1b[0m\r\n");
  halt();
}

}  // namespace

extern "C" __attribute__((weak)) bool omek_crash_handler(bool) { return false; }

extern "C" [[noreturn]] __attribute__((noinline)) void __omek_crash_implementation(const char* message) {
  CpuCapturedRegisters regs;
  CPU_CAPTURE_REGISTERS(&regs);
  __disable_irq();
  if (crashing) stop_nested(message_text(message));
  crashing = true;
  crash_message = message;
  for (int i = 0; i < 12; ++i) crash_registers.r[i] = regs.r[i];
  crash_registers.lr = regs.lr;
  uint32_t exception = __get_IPSR();
  bool in_isr = exception != 0;
  const char* text = message_text(message);
  to_board = !omek_log_has_handlers();
  if (to_board || omek_log_crash_may_write()) write_report(text, in_isr, exception);
  bool debugger = (cpu_debug_dhcsr() & CoreDebug_DHCSR_C_DEBUGEN_Msk) != 0;
  if (omek_crash_handler(debugger)) {
    omek_hal_nvm_set_fault_data("Check serial logs");
    out_str("\r\nRebooting system.\r\n");
    out_str("\x1b[0m\r\n");
    halt();
  }
  out_str("\r\nSystem halted. Connect debugger for more info\r\n");
  out_str("\x1b[0m\r\n");
  halt();
}

// The RTOS's own assertions end in the same fatal stop.
extern "C" void vAssertCalled(const char*, int) { omek_crash("FreeRTOS Assert"); }
