// Thread list: snapshots of every RTOS task (application id, name, state,
// priority, stack figures, CPU share since the previous snapshot). The
// caller keeps one list across snapshots: rows persist per task so that
// run-time counters can be differenced, rows of vanished tasks are dropped
// and new tasks are appended. The list belongs to the caller's thread;
// snapshots are taken with the scheduler suspended. Threads only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  OmekThread* thread;  // the task's id (the RTOS handle for foreign tasks)
  const char* app_id;
  const char* name;
  uint8_t priority;
  uint32_t stack_address;  // lowest address of the stack
  size_t heap;             // accounted heap bytes, 0 when not accounted
  uint32_t stack_size;     // bytes
  uint32_t stack_min_free;
  const char* state;
  float cpu;  // percent since the previous snapshot
  uint32_t counter_previous;
  uint32_t counter_current;
  uint32_t tick;  // tick of the snapshot that last saw the task
} OmekThreadListItem;

typedef struct OmekThreadList OmekThreadList;

OmekThreadList* omek_thread_list_alloc(void);
void omek_thread_list_free(OmekThreadList* list);
size_t omek_thread_list_size(OmekThreadList* list);
// Fatal check: position < size.
OmekThreadListItem* omek_thread_list_get_at(OmekThreadList* list, size_t position);
// The row of `thread`, or a new zero-filled row appended at the end.
OmekThreadListItem* omek_thread_list_get_or_insert(OmekThreadList* list, OmekThread* thread);
// CPU shares from the counters; rows whose tick is not `tick` are dropped.
void omek_thread_list_process(OmekThreadList* list, uint32_t runtime, uint32_t tick);
// Fraction (0..1) of the time between the last two snapshots spent in
// interrupts.
float omek_thread_list_get_isr_time(OmekThreadList* list);
// Takes a snapshot: false when the status table cannot be had.
bool omek_thread_enumerate(OmekThreadList* list);

#ifdef __cplusplus
}
#endif
