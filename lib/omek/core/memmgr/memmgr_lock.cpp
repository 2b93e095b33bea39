// The heap's contacts with the scheduler and the interrupt state, on the RTOS
// and the core registers. Kept apart from the allocator so that the
// allocator's unit test links without the RTOS.

#include "cpu.h"
#include "memmgr_internal.h"
#include "rtos.h"

// The active exception number is non-zero in any handler, fault or interrupt.
bool memmgr_lock_in_interrupt(void) { return __get_IPSR() != 0; }

// The scheduler, not a mutex: the heap is used before the scheduler starts
// and by code that has already suspended it (the thread list), and a
// suspension nests where a mutex would deadlock or be refused.
void memmgr_lock_suspend(void) { vTaskSuspendAll(); }

void memmgr_lock_resume(void) { (void)xTaskResumeAll(); }
