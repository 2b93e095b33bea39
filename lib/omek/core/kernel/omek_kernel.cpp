// Tick, delay, scheduler lock and critical section over the RTOS and the
// core registers.
#include "omek_kernel.h"

#include "cpu.h"
#include "omek_check.h"
#include "rtos.h"

static bool in_exception(void) { return __get_IPSR() != 0; }
static bool masked(void) { return __get_PRIMASK() != 0 || __get_BASEPRI() != 0; }

bool omek_kernel_is_irq_or_masked(void) {
  if (in_exception()) return true;
  if (xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED) return false;
  return masked();
}

bool omek_kernel_is_running(void) { return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED; }

int32_t omek_kernel_lock(void) {
  omek_check(!omek_kernel_is_irq_or_masked());
  switch (xTaskGetSchedulerState()) {
    case taskSCHEDULER_SUSPENDED: return 1;
    case taskSCHEDULER_RUNNING: vTaskSuspendAll(); return 0;
    default: return -1;
  }
}

int32_t omek_kernel_restore_lock(int32_t lock) {
  omek_check(!omek_kernel_is_irq_or_masked());
  BaseType_t state = xTaskGetSchedulerState();
  if (state != taskSCHEDULER_SUSPENDED && state != taskSCHEDULER_RUNNING) return -1;
  if (lock == 1) {
    // Suspend only once: a caller restoring "was locked" must not deepen
    // the suspension it will undo with a single restore_lock(0).
    if (state == taskSCHEDULER_RUNNING) vTaskSuspendAll();
    return 1;
  }
  if (lock == 0) {
    if (state == taskSCHEDULER_SUSPENDED) xTaskResumeAll();
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 0 : -1;
  }
  return -1;
}

uint32_t omek_kernel_get_tick_frequency(void) { return configTICK_RATE_HZ; }

uint32_t omek_get_tick(void) {
  if (omek_kernel_is_irq_or_masked()) return xTaskGetTickCountFromISR();
  return xTaskGetTickCount();
}

uint32_t omek_ms_to_ticks(uint32_t ms) { return ms; }

void omek_delay_tick(uint32_t ticks) {
  omek_check(!omek_kernel_is_irq_or_masked());
  omek_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
  if (ticks == 0) {
    taskYIELD();
    return;
  }
  vTaskDelay(ticks);
}

void omek_delay_ms(uint32_t ms) {
  bool thread_context = !omek_kernel_is_irq_or_masked() && xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
  if (thread_context) {
    // One extra tick so the sleep is never shorter than asked, whatever
    // the phase of the current tick.
    omek_delay_tick(ms > 0 && ms < 0xFFFFFFFEu ? ms + 1 : ms);
    return;
  }
  // Busy-wait in slices so ms x 1000 never overflows the microsecond count.
  while (ms > 0) {
    uint32_t slice = ms > 1000u ? 1000u : ms;
    omek_delay_us(slice * 1000u);
    ms -= slice;
  }
}

void omek_delay_us(uint32_t us) {
  omek_check(us < 0xFFFFFFFFu / CPU_CYCLES_PER_US);
  uint32_t start = DWT->CYCCNT;
  uint32_t cycles = us * CPU_CYCLES_PER_US;
  while (uint32_t(DWT->CYCCNT - start) < cycles) {
  }
}

__OmekCriticalInfo __omek_critical_enter(void) {
  __OmekCriticalInfo info = {0, false, false};
  info.from_isr = in_exception() || masked();
  info.kernel_running = omek_kernel_is_running();
  if (info.from_isr) {
    info.isrm = __get_BASEPRI();
    __set_BASEPRI_MAX(configMAX_SYSCALL_INTERRUPT_PRIORITY);
    __DSB();
    __ISB();
  } else if (info.kernel_running) {
    taskENTER_CRITICAL();
  } else {
    __disable_irq();
  }
  return info;
}

void __omek_critical_exit(__OmekCriticalInfo info) {
  if (info.from_isr) {
    __set_BASEPRI(info.isrm);
  } else if (info.kernel_running) {
    taskEXIT_CRITICAL();
  } else {
    __enable_irq();
  }
}
