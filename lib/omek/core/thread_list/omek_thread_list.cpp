/*
 * Keeps a table of the system's tasks with their state, stack figures and share of CPU time. An
 * enumeration takes a snapshot with the scheduler suspended, finds or adds a row for each task in
 * it and stamps the row with the current tick. The processing step then drops rows with an older
 * stamp and turns counter differences into percentages. Shares compare two samples, so a list has
 * to be enumerated at least twice before they mean anything.
 */
#include "omek_thread_list.h"

#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_cpu.h"
#include "omek_hal_interrupt.h"
#include "omek_kernel.h"
#include "rtos.h"

// Rows in insertion order; the lookup by task is a linear search, which is
// enough for the few dozen tasks of this system.
struct OmekThreadList {
  // Each row is its own allocation, so row pointers stay valid when the array grows or shifts.
  OmekThreadListItem** items;
  size_t count;
  uint32_t runtime_previous;
  uint32_t runtime_current;
  uint32_t isr_previous;
  uint32_t isr_current;
};

namespace {

// The RTOS's own tasks (idle, timers) get their stacks from the runtime's
// bring-up, 2048 bytes each.
constexpr uint32_t kForeignTaskStackBytes = 2048;
constexpr BaseType_t kThreadSlot = 2;  // the thread layer's slot holding the OmekThread*

const char* state_name(eTaskState state) {
  switch (state) {
    case eRunning: return "Running";
    case eReady: return "Ready";
    case eBlocked: return "Blocked";
    case eSuspended: return "Suspended";
    case eDeleted: return "Deleted";
    case eInvalid: return "Invalid";
  }
  return "?";
}

void remove_at(OmekThreadList* list, size_t position) {
  omek_free(list->items[position]);
  // With count 5 and position 1, three pointers move down; removing the last row moves none.
  memmove(&list->items[position], &list->items[position + 1], (list->count - position - 1) * sizeof(list->items[0]));
  list->count--;
}

}  // namespace

OmekThreadList* omek_thread_list_alloc(void) {
  // No field is set here: an empty list relies on omek_malloc handing out zeroed memory.
  return static_cast<OmekThreadList*>(omek_malloc(sizeof(OmekThreadList)));
}

void omek_thread_list_free(OmekThreadList* list) {
  omek_check(list != nullptr);
  for (size_t i = 0; i < list->count; i++) omek_free(list->items[i]);
  omek_free(list->items);
  omek_free(list);
}

size_t omek_thread_list_size(OmekThreadList* list) {
  omek_check(list != nullptr);
  return list->count;
}

// The row still belongs to the list and is freed once an enumeration no longer finds its task, so
// do not keep the pointer across one.
OmekThreadListItem* omek_thread_list_get_at(OmekThreadList* list, size_t position) {
  omek_check(list != nullptr);
  omek_check(position < list->count);
  return list->items[position];
}

OmekThreadListItem* omek_thread_list_get_or_insert(OmekThreadList* list, OmekThread* thread) {
  omek_check(list != nullptr);
  for (size_t i = 0; i < list->count; i++)
    if (list->items[i]->thread == thread) return list->items[i];
  auto* item = static_cast<OmekThreadListItem*>(omek_malloc(sizeof(OmekThreadListItem)));
  item->thread = thread;
  list->items = static_cast<OmekThreadListItem**>(omek_realloc(list->items, (list->count + 1) * sizeof(list->items[0])));
  list->items[list->count++] = item;
  return item;
}

void omek_thread_list_process(OmekThreadList* list, uint32_t runtime, uint32_t tick) {
  omek_assert(list != nullptr);
  list->runtime_previous = list->runtime_current;
  list->runtime_current = runtime;
  list->isr_previous = list->isr_current;
  list->isr_current = omek_hal_interrupt_get_time_in_isr_total();
  uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
  for (size_t i = 0; i < list->count;) {
    OmekThreadListItem* item = list->items[i];
    if (item->tick != tick) {
      // The next row slides into position i, so i must not advance.
      remove_at(list, i);
      continue;
    }
    uint32_t delta = item->counter_current - item->counter_previous;  // wraps correctly
    // A previous counter of 0 means there is no earlier sample to compare with. Otherwise 250 us
    // of a 1000 us interval give 25 percent.
    if (delta == 0 || item->counter_previous == 0 || item->counter_current == 0 || runtime_delta == 0) {
      item->cpu = 0;
    } else {
      item->cpu = float(delta) / float(runtime_delta) * 100.0f;
      if (item->cpu > 200.0f) item->cpu = 0;
    }
    i++;
  }
}

float omek_thread_list_get_isr_time(OmekThreadList* list) {
  omek_check(list != nullptr);
  uint32_t runtime = list->runtime_current - list->runtime_previous;
  if (runtime == 0) return 0;
  // The RTOS counts run time in microseconds, the interrupt layer in CPU
  // cycles: bring the interrupt time to the same unit.
  uint32_t per_us = omek_hal_cpu_get_cycles_per_us();
  // At 64 cycles per us, 64000 cycles are 1000 us; over a 100000 us interval the result is 0.01, a
  // fraction and not a percentage like cpu.
  float isr_us = float(list->isr_current - list->isr_previous) / float(per_us ? per_us : 1);
  return isr_us / float(runtime);
}

bool omek_thread_enumerate(OmekThreadList* list) {
  omek_check(list != nullptr);
  omek_check(!omek_kernel_is_irq_or_masked());
  // Keeps tasks from coming or going between the count, the snapshot and the reads through each
  // handle, so the table is large enough and the handles stay valid.
  vTaskSuspendAll();
  uint32_t tick = omek_get_tick();
  UBaseType_t capacity = uxTaskGetNumberOfTasks();
  // The heap runs with the scheduler suspended, so allocating here is safe.
  auto* table = static_cast<TaskStatus_t*>(omek_malloc(capacity * sizeof(TaskStatus_t)));
  uint32_t total = 0;
  UBaseType_t filled = uxTaskGetSystemState(table, capacity, &total);
  for (UBaseType_t i = 0; i < filled; i++) {
    const TaskStatus_t& status = table[i];
    auto* thread = static_cast<OmekThread*>(pvTaskGetThreadLocalStoragePointer(status.xHandle, kThreadSlot));
    // The handle serves as the key even for tasks without a thread object, so the row's thread
    // pointer must not be dereferenced for those.
    OmekThreadListItem* row = omek_thread_list_get_or_insert(list, reinterpret_cast<OmekThread*>(status.xHandle));
    row->app_id = omek_thread_get_appid(status.xHandle);
    row->name = status.pcTaskName;
    row->priority = uint8_t(status.uxCurrentPriority);
    row->stack_address = uint32_t(reinterpret_cast<uintptr_t>(status.pxStackBase));
    row->heap = thread ? thread->heap_size : 0;
    row->stack_size = thread ? uint32_t(thread->stack_size) : kForeignTaskStackBytes;
    row->stack_min_free = omek_thread_get_stack_space(status.xHandle);
    row->state = state_name(status.eCurrentState);
    row->counter_previous = row->counter_current;
    row->counter_current = status.ulRunTimeCounter;
    row->tick = tick;
  }
  omek_free(table);
  omek_thread_list_process(list, total, tick);
  xTaskResumeAll();
  return true;
}
