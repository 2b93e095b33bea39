// Inside the heap module only (and its unit test): the allocator's three
// contacts with the scheduler and the interrupt state, and the reset that
// gives each unit test a fresh heap. memmgr.cpp calls the contacts;
// memmgr_lock.cpp implements them on the RTOS and the core registers, and a
// unit test implements them with its own stand-ins.

#ifndef VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_INTERNAL_H
#define VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_INTERNAL_H

#include <stdint.h>

// True while an interrupt handler (or any exception) is active.
bool memmgr_lock_in_interrupt(void);

// Suspends the scheduler (interrupts stay enabled). Nests: an allocation made
// by code that already suspended it is allowed.
void memmgr_lock_suspend(void);

// Undoes one memmgr_lock_suspend; a switch asked for meanwhile happens here.
void memmgr_lock_resume(void);

// Forgets every block and returns the heap to its state before the first
// allocation, with every byte of the region set to `fill` (a non-zero fill
// shows that allocation zeroes memory rather than finding it zero). For unit
// tests: the firmware itself sets the heap up once per boot.
void memmgr_heap_reset(uint8_t fill);

#endif  // VELKOR_LIB_OMEK_CORE_MEMMGR_MEMMGR_INTERNAL_H
