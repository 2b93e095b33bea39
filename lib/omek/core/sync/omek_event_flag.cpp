// Event flags: an RTOS event group created in place, followed by the
// event-loop link. The RTOS's interrupt forms hand the change to its timer
// task, so in an interrupt the result is what was asked, not what is.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

struct OmekEventFlag {
  StaticEventGroup_t container;
  OmekEventLoopLink link;
};
static_assert(offsetof(OmekEventFlag, container) == 0, "the RTOS handle is the object's address");
static_assert(offsetof(OmekEventFlag, link) == sizeof(StaticEventGroup_t), "the link follows the control block");

// Bits 0-23; the RTOS keeps the top byte of an event group for itself.
static const uint32_t kValidBits = 0x00FFFFFFu;

static EventGroupHandle_t handle_of(OmekEventFlag* flag) { return (EventGroupHandle_t)flag; }

static void check_flags(OmekEventFlag* flag, uint32_t flags) {
  omek_check(flag);
  omek_check((flags & ~kValidBits) == 0);
}

OmekEventFlag* omek_event_flag_alloc(void) {
  omek_check(!sync_in_exception());
  OmekEventFlag* flag = (OmekEventFlag*)omek_malloc(sizeof(OmekEventFlag));
  omek_check(xEventGroupCreateStatic(&flag->container) == handle_of(flag));
  return flag;
}

void omek_event_flag_free(OmekEventFlag* flag) {
  omek_check(!sync_in_exception());
  omek_check(flag);
  omek_check(!sync_is_subscribed(&flag->link));
  vEventGroupDelete(handle_of(flag));
  omek_free(flag);
}

uint32_t omek_event_flag_set(OmekEventFlag* flag, uint32_t flags) {
  check_flags(flag, flags);
  uint32_t result;
  // One step for any observer: the bits change and the link is notified
  // without a switch or an interrupt in between.
  __OmekCriticalInfo info = __omek_critical_enter();
  if (sync_in_exception()) {
    BaseType_t woken = pdFALSE;
    if (xEventGroupSetBitsFromISR(handle_of(flag), flags, &woken) == pdPASS) {
      result = flags;
      portYIELD_FROM_ISR(woken);
    } else {
      result = OmekFlagErrorResource;
    }
  } else {
    result = xEventGroupSetBits(handle_of(flag), flags);
  }
  if (result & flags) omek_event_loop_link_notify(&flag->link, OmekEventLoopEventIn);
  __omek_critical_exit(info);
  return result;
}

uint32_t omek_event_flag_clear(OmekEventFlag* flag, uint32_t flags) {
  check_flags(flag, flags);
  uint32_t result;
  __OmekCriticalInfo info = __omek_critical_enter();
  if (sync_in_exception()) {
    result = xEventGroupGetBitsFromISR(handle_of(flag));
    if (xEventGroupClearBitsFromISR(handle_of(flag), flags) == pdPASS) {
      // The timer task carries the clear out; let it run as soon as the
      // handler returns.
      portYIELD_FROM_ISR(pdTRUE);
    } else {
      result = OmekFlagErrorResource;
    }
  } else {
    result = xEventGroupClearBits(handle_of(flag), flags);
  }
  if (result & flags) omek_event_loop_link_notify(&flag->link, OmekEventLoopEventOut);
  __omek_critical_exit(info);
  return result;
}

uint32_t omek_event_flag_wait(OmekEventFlag* flag, uint32_t flags, uint32_t options, OmekWait timeout) {
  omek_check(!sync_in_exception());
  check_flags(flag, flags);
  // The RTOS cannot wait for no bit at all.
  omek_check(flags != 0);
  bool wait_all = (options & OmekFlagWaitAll) != 0;
  bool clear = (options & OmekFlagNoClear) == 0;
  uint32_t bits = xEventGroupWaitBits(handle_of(flag), flags, clear ? pdTRUE : pdFALSE,
                                      wait_all ? pdTRUE : pdFALSE, timeout);
  bool satisfied = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
  if (!satisfied) return timeout != 0 ? OmekFlagErrorTimeout : OmekFlagErrorResource;
  omek_event_loop_link_notify(&flag->link, OmekEventLoopEventOut);
  return bits;
}
