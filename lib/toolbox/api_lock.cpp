/*
 * Thin wrappers over one event flag, which holds all the state. Setting a bit that is already set
 * changes nothing, so two unlocks before a wait release only one wait, and nothing may use the
 * lock after the free.
 */
#include "api_lock.h"

#include "omek_check.h"

OmekApiLock omek_api_lock_alloc_locked(void) { return omek_event_flag_alloc(); }

void omek_api_lock_unlock(OmekApiLock lock) {
  omek_check(lock);
  const uint32_t result = omek_event_flag_set(lock, OMEK_API_LOCK_EVENT);
  omek_check((result & OmekFlagError) == 0);
}

void omek_api_lock_wait_unlock(OmekApiLock lock) {
  omek_check(lock);
  const uint32_t result = omek_event_flag_wait(lock, OMEK_API_LOCK_EVENT, OmekFlagWaitAny, OmekWaitForever);
  // Without a time-out the only error results are misuse (an interrupt).
  omek_check((result & OmekFlagError) == 0);
}

void omek_api_lock_free(OmekApiLock lock) { omek_event_flag_free(lock); }

void omek_api_lock_wait_unlock_and_free(OmekApiLock lock) {
  omek_api_lock_wait_unlock(lock);
  omek_api_lock_free(lock);
}
