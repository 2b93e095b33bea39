// The core runtime's view of the RTOS: status and wait conventions shared by
// every core object, tick and delay functions, scheduler locking and the
// critical section. All of it works from threads; the functions marked so
// also work from interrupts and before the scheduler starts.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of core operations. Programming errors are never returned: they
// are fatal checks.
typedef enum {
  OmekStatusOk = 0,
  OmekStatusError = -1,
  OmekStatusErrorTimeout = -2,
  OmekStatusErrorResource = -3,
  OmekStatusErrorParameter = -4,
  OmekStatusErrorNoMemory = -5,
  OmekStatusErrorISR = -6,
  OmekStatusReserved = 0x7FFFFFFF,
} OmekStatus;

// Time-outs are ticks (1 tick = 1 ms); this value waits without limit.
typedef uint32_t OmekWait;
#define OmekWaitForever ((OmekWait)0xFFFFFFFFu)

// Options and error results of the flag operations (thread flags, event
// flags). A result with bit 31 set is an error; flags use bits 0-30.
typedef enum {
  OmekFlagWaitAny = 0,
  OmekFlagWaitAll = 1,
  OmekFlagNoClear = 2,
} OmekFlagOption;
#define OmekFlagError 0x80000000u
#define OmekFlagErrorUnknown 0xFFFFFFFFu
#define OmekFlagErrorTimeout 0xFFFFFFFEu
#define OmekFlagErrorResource 0xFFFFFFFDu
#define OmekFlagErrorParameter 0xFFFFFFFCu
#define OmekFlagErrorISR 0xFFFFFFFAu

// True in an exception handler; before the scheduler starts false; after it,
// true while interrupts are masked. Any context.
bool omek_kernel_is_irq_or_masked(void);
// The scheduler has been started (and may be suspended). Any context.
bool omek_kernel_is_running(void);

// Scheduler locking from threads (fatal check: not in an interrupt, not
// masked). lock: 1 if already suspended, 0 after suspending it, -1 before
// the scheduler starts. restore_lock(1) keeps it suspended (suspending only
// when it is not already), restore_lock(0) resumes; -1 on any other value
// or when the scheduler is not running afterwards.
int32_t omek_kernel_lock(void);
int32_t omek_kernel_restore_lock(int32_t lock);

uint32_t omek_kernel_get_tick_frequency(void);
// Ticks since the scheduler started. Any context.
uint32_t omek_get_tick(void);
uint32_t omek_ms_to_ticks(uint32_t ms);

// Sleeps `ticks` (0 yields). Threads only, never the idle task.
void omek_delay_tick(uint32_t ticks);
// In a thread with the scheduler running: sleeps ms + 1 ticks (0 yields,
// values from 0xFFFFFFFE sleep exactly ms). Elsewhere: busy-waits.
void omek_delay_ms(uint32_t ms);
// Busy-waits on the cycle counter. Any context.
void omek_delay_us(uint32_t us);

// Critical section usable from threads, interrupts and before the scheduler
// runs. Pass the value returned by enter to the matching exit.
typedef struct {
  uint32_t isrm;
  bool from_isr;
  bool kernel_running;
} __OmekCriticalInfo;
__OmekCriticalInfo __omek_critical_enter(void);
void __omek_critical_exit(__OmekCriticalInfo info);

#ifdef __cplusplus
}
#endif
