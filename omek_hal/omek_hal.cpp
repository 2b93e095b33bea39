/*
 * Runs the drivers' start-up routines in two fixed sequences and hands the log over between them.
 * The early sequence ends by adding a polled log handler, and the later one removes it just before
 * serial control starts. The remaining functions are fixed answers: no heap tracking, a dummy boot
 * mode, and fault data that is dropped.
 */
#include "omek_hal.h"

#include "omek_hal_bus.h"
#include "omek_hal_clock.h"
#include "omek_hal_crypto.h"
#include "omek_hal_cpu.h"
#include "omek_hal_dma.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_memory.h"
#include "omek_hal_nvm.h"
#include "omek_hal_pwm.h"
#include "omek_hal_resources.h"
#include "omek_hal_serial_control.h"
#include "omek_log.h"

// Until serial control puts the log on the log UART, the early log lines
// (version block, boot) go out on the log UART by polling.
static void omek_hal_early_log_tx(const char* data, size_t size, void*) {
  omek_hal_serial_control_log_write_polled(data, size);
}
static const OmekLogHandler omek_hal_early_log = {omek_hal_early_log_tx, NULL};

void omek_hal_init_early(void) {
  omek_hal_cortex_init_early();
  omek_hal_clock_init_early();
  omek_hal_bus_init_early();
  omek_hal_dma_init_early();
  omek_hal_resources_init_early();
  omek_log_add_handler(omek_hal_early_log);
}

void omek_hal_init(void) {
  omek_hal_clock_init();
  omek_hal_random_init();
  // Comes after the clock start-up, so that its "Init OK" line still goes out through this
  // handler.
  omek_log_remove_handler(omek_hal_early_log);
  omek_hal_serial_control_init();
  omek_hal_interrupt_init();
  omek_hal_resources_init();
  omek_hal_pwm_init();
}

OmekHalMemoryHeapTrackMode omek_hal_memory_get_heap_track_mode(void) { return OmekHalMemoryHeapTrackModeNone; }

OmekHalNvmBootMode omek_hal_nvm_get_boot_mode(void) { return OmekHalRtcBootModeDummy; }

void omek_hal_nvm_set_fault_data(const char*) {}
