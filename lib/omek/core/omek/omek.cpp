/*
 * Boots the core runtime in two steps, setup and scheduler start, each guarded by the same context
 * check, and supplies FreeRTOS with memory for its idle and timer tasks through one shared helper.
 */
#include "omek.h"

#include "cpu.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "rtos.h"

static void check_boot_context(void) {
  omek_check(__get_IPSR() == 0);
  omek_check(__get_PRIMASK() == 0 && __get_BASEPRI() == 0);
  omek_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

void omek_init(void) {
  check_boot_context();
  omek_thread_init();
  omek_log_init();
  omek_record_init();
}

void omek_run(void) {
  check_boot_context();
  vTaskStartScheduler();
}

void omek_background(void) { omek_thread_scrub(); }

// The RTOS's own tasks live in memory that is never freed.
static void task_memory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
  // FreeRTOS takes the stack depth in words, not bytes: with a 4-byte StackType_t, these 2048
  // bytes are reported as 512.
  constexpr uint32_t kStackBytes = 2048;
  *tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
  *stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(kStackBytes));
  *words = kStackBytes / sizeof(StackType_t);
}

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
  task_memory(tcb, stack, words);
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
  task_memory(tcb, stack, words);
}
