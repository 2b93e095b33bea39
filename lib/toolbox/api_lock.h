// The API lock: a one-shot completion signal between a thread that posts a
// request and the thread (or interrupt) that serves it. The requester
// allocates the lock locked, usually embeds it in the request message,
// posts the message and waits; the server fills in the result and unlocks.
// The lock is an event flag (bit 0); the requester owns it and frees it
// after the wait. Alloc, wait and free are for threads only; unlock may also
// be called from an interrupt.
#pragma once

#include "omek_sync.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef OmekEventFlag* OmekApiLock;

// The event-flag bit that means "request done".
#define OMEK_API_LOCK_EVENT (1u)

// A new lock in the locked state. Fatal check: not in an interrupt.
OmekApiLock omek_api_lock_alloc_locked(void);

// Marks the request done and wakes the requester (at once or when it starts
// waiting). Any context; from an interrupt the RTOS timer task carries the
// change out. Fatal checks: `lock` non-null; the change was accepted (a
// refused unlock from an interrupt would leave the requester waiting for
// ever, so it stops the device instead).
void omek_api_lock_unlock(OmekApiLock lock);

// Waits without limit until the lock is unlocked, and locks it again.
// Fatal checks: a thread, `lock` non-null.
void omek_api_lock_wait_unlock(OmekApiLock lock);

// Frees the lock. Fatal checks: not in an interrupt, `lock` non-null.
void omek_api_lock_free(OmekApiLock lock);

// omek_api_lock_wait_unlock then omek_api_lock_free: the requester's usual
// end of a request.
void omek_api_lock_wait_unlock_and_free(OmekApiLock lock);

#ifdef __cplusplus
}
#endif
