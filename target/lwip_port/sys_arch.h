// lwIP's operating-system port on the core runtime (sys_arch): protection
// by one recursive mutex, normal mutexes, mailboxes as message queues of
// pointers, threads, time in ticks, lwIP's heap on the firmware heap within
// MEM_SIZE, and assertions that end in the fatal stop.
//
// Contexts: threads only (lwIP is never entered from an interrupt). Owns
// lwip_protect_mutex and lwIP's heap accounting. There are no semaphores,
// no freeing of mailboxes or mutexes and no sequential-API support.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of lwIP's heap in use (what mem_malloc holds now); for tests and
// netstat-like figures.
size_t lwip_port_heap_used(void);

#ifdef __cplusplus
}
#endif
