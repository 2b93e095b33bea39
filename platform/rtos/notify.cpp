// Direct-to-task notifications: the task forms, the interrupt forms and the
// waits. Called by firmware tasks and (FromISR forms) interrupt handlers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "cpu.h"
#include "cpu_sim.h"
#include "kernel_state.h"
#include "rtos_sim.h"

using namespace sim::rtos::detail;

// ---------------------------------------------------------------------------
// Notifications

static void check_index(UBaseType_t index) { configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES); }

// State of one notification slot. kReceived means a notification is pending, whatever its value,
// so a value of zero can still count as received.
enum : uint8_t { kNotWaiting = 0, kWaiting = 1, kReceived = 2 };

// Updates the slot and only reports through `wake` whether the task must be woken; notify_and_wake
// does the switching. `previous` gets the old value even if the action is refused.
static BaseType_t notify(Tcb* t, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous,
                         bool* wake) {
  check_index(index);
  if (previous) *previous = t->notify_value[index];
  uint8_t old_state = t->notify_state[index];
  BaseType_t result = pdPASS;
  switch (action) {
    case eNoAction: break;
    case eSetBits: t->notify_value[index] |= value; break;
    case eIncrement: ++t->notify_value[index]; break;
    case eSetValueWithOverwrite: t->notify_value[index] = value; break;
    case eSetValueWithoutOverwrite:
      // A pending value is kept: with 5 unread, sending 7 leaves 5 and returns pdFAIL.
      if (old_state == kReceived) result = pdFAIL;
      else t->notify_value[index] = value;
      break;
  }
  // The wake test below needs old_state, saved before this overwrite. It also requires the task to
  // be still blocked on this index: one already made ready finds kReceived when it runs.
  if (result == pdPASS) t->notify_state[index] = kReceived;
  *wake = old_state == kWaiting && t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kNotify &&
          t->wait_index == index;
  return result;
}

// Both forms: a woken task outranking the caller runs at once from a task,
// or is reported through `woken` from an interrupt.
static BaseType_t notify_and_wake(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                                  uint32_t* previous, BaseType_t* woken) {
  check_caller();
  Tcb* t = tcb_from_handle(handle);
  bool wake = false;
  BaseType_t r = notify(t, index, value, action, previous, &wake);
  if (wake) {
    wake_task(t);
    yield_if_woken(t, woken);
  }
  return r;
}

BaseType_t xTaskGenericNotify(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                              uint32_t* previous) {
  assert_not_in_handler();
  return notify_and_wake(handle, index, value, action, previous, nullptr);
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t handle, UBaseType_t index, uint32_t value, eNotifyAction action,
                                     uint32_t* previous, BaseType_t* woken) {
  return notify_and_wake(handle, index, value, action, previous, woken);
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t handle, UBaseType_t index, BaseType_t* woken) {
  // Increment ignores the value 0 and cannot fail, so the result is dropped.
  xTaskGenericNotifyFromISR(handle, index, 0, eIncrement, nullptr, woken);
}

// Marks the slot before blocking so that notify() can recognise the waiter. With zero ticks it
// returns at once; callers judge the outcome from the slot and reset kWaiting themselves.
static void wait_notification(Tcb* t, UBaseType_t index, TickType_t ticks) {
  t->notify_state[index] = kWaiting;
  t->wait_index = uint8_t(index);
  if (ticks > 0) block_current(nullptr, ticks, WaitKind::kNotify, nullptr);
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit, uint32_t* value,
                                  TickType_t ticks) {
  check_caller();
  check_index(index);
  configASSERT(!in_isr());
  Tcb* t = kern()->current;
  // A pending notification is taken at once, without applying clear_on_entry, so its bits survive.
  if (t->notify_state[index] != kReceived) {
    t->notify_value[index] &= ~clear_on_entry;
    wait_notification(t, index, ticks);
  }
  // Copied before clear_on_exit, and also on a time-out.
  if (value) *value = t->notify_value[index];
  BaseType_t r = pdFALSE;
  // With value 5 and clear_on_exit 1, the caller reads 5 and 4 stays. A time-out clears nothing
  // here.
  if (t->notify_state[index] == kReceived) {
    t->notify_value[index] &= ~clear_on_exit;
    r = pdTRUE;
  }
  t->notify_state[index] = kNotWaiting;
  return r;
}

// Treats the value as a counter: a non-zero value, not kReceived, decides whether to wait.
uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks) {
  check_caller();
  check_index(index);
  configASSERT(!in_isr());
  Tcb* t = kern()->current;
  if (t->notify_value[index] == 0) wait_notification(t, index, ticks);
  uint32_t v = t->notify_value[index];
  // From 3, returns 3 and leaves 2, or 0 with clear_on_exit. The zero check keeps a time-out from
  // wrapping the counter.
  if (v != 0) t->notify_value[index] = clear_on_exit ? 0 : v - 1;
  t->notify_state[index] = kNotWaiting;
  return v;
}

// Drops only the pending mark; the value stays. pdFAIL means nothing was pending.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t handle, UBaseType_t index) {
  check_index(index);
  Tcb* t = tcb_from_handle(handle);
  if (t->notify_state[index] != kReceived) return pdFAIL;
  t->notify_state[index] = kNotWaiting;
  return pdPASS;
}

// Returns the value from before the clearing. The state is untouched, so a pending notification
// stays pending.
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t handle, UBaseType_t index, uint32_t bits) {
  check_index(index);
  Tcb* t = tcb_from_handle(handle);
  uint32_t v = t->notify_value[index];
  t->notify_value[index] &= ~bits;
  return v;
}

