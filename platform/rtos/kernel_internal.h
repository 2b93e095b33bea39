// Internals shared by the parts of the RTOS stand-in (tasks and scheduler,
// queues, event groups, stream buffers, timers). Not for firmware code.
//
// Everything here is touched only by the context holding the CPU token,
// except where a comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos.h"

namespace sim::rtos::detail {

// ---------------------------------------------------------------------------
// Intrusive circular doubly linked list. Nodes live inside control blocks
// that sit in firmware memory, so they are plain data with no destructors.
struct ListNode {
  ListNode* prev;
  ListNode* next;
  bool linked() const { return next != nullptr; }
};

struct List {
  ListNode head;
  void init() { head.prev = head.next = &head; }
  bool empty() const { return head.next == &head; }
  ListNode* first() const { return empty() ? nullptr : head.next; }
};

void list_insert_before(ListNode* position, ListNode* node);
void list_push_back(List* list, ListNode* node);
void list_remove(ListNode* node);

#define SIM_CONTAINER_OF(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

// ---------------------------------------------------------------------------
// Tasks

enum class TaskState : uint8_t { kReady, kBlocked, kSuspended, kDeleted };
enum class WaitKind : uint8_t { kNone, kDelay, kNotify, kQueueSend, kQueueReceive, kMutex,
                                kSemaphore, kEventGroup, kStreamSend, kStreamReceive, kSuspend };

struct QueueCB;
struct Context;

constexpr uint32_t kTaskMagic = 0x7a5c0b1e;
constexpr uint32_t kDeadMagic = 0xdeadda5c;
constexpr uint64_t kNoDeadline = UINT64_MAX;

struct Tcb {
  uint32_t magic;
  ListNode state_node;  // ready list, delayed list or blocked-for-ever list
  ListNode event_node;  // wait list of the object waited on
  uint8_t priority;     // effective priority (with inheritance)
  uint8_t base_priority;
  TaskState state;
  bool woken;           // last wait ended by an event, not by its time-out
  bool aborted;         // last wait ended by xTaskAbortDelay
  WaitKind wait_kind;
  uint8_t wait_index;   // notification index waited on
  uint64_t wake_tick;   // kNoDeadline when waiting for ever
  const void* wait_object;
  List* wait_list;
  uint32_t event_bits_wanted;  // event group wait: bits, options and result
  uint8_t event_wait_all;
  uint8_t event_clear;
  uint32_t event_result;
  uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES];
  uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES];
  void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS];
  uint32_t critical_nesting;
  uint32_t basepri;
  uint32_t primask;
  StackType_t* stack;
  uint32_t stack_words;
  uint32_t run_time_us;
  uint64_t switched_in_us;
  uint64_t slice_tick;  // tick at which this task last got the CPU
  uint32_t task_number;
  QueueCB* held_mutexes;  // chain of mutexes this task holds
  Context* context;
  char name[configMAX_TASK_NAME_LEN];
};

inline Tcb* tcb_of_state(ListNode* n) { return SIM_CONTAINER_OF(n, Tcb, state_node); }
inline Tcb* tcb_of_event(ListNode* n) { return SIM_CONTAINER_OF(n, Tcb, event_node); }

// ---------------------------------------------------------------------------
// Kernel services used by the object modules. All require the CPU token.

// Fails with "FreeRTOS Assert" unless the caller may use the kernel now.
void check_caller();
bool in_isr();
// Asserts ("FreeRTOS Assert") when called from an interrupt handler: the
// calls that are not interrupt-safe enter a task-level critical section on
// the chip, which asserts in handler mode. Harness calls (with_cpu) pass.
void assert_not_in_handler();
bool scheduler_running();
Tcb* current_task();
uint64_t tick64();

// Wait list ordered by priority (FIFO among equals).
void wait_list_insert(List* list, Tcb* task);

// Blocks the current task on `wait_list` (may be null) for `ticks`
// (portMAX_DELAY: for ever). Returns true when woken by an event, false on
// time-out. Asserts when blocking is not allowed in the caller's context.
bool block_current(List* wait_list, TickType_t ticks, WaitKind kind, const void* object);

// True when the current task's last wait was ended by xTaskAbortDelay: the
// call it was in returns its failure value, even for an endless wait.
bool wait_aborted();

// After the current task's inherited priority dropped (it gave a mutex):
// it now queues behind its equals, so it yields to them at once, or at the
// end of the critical section / suspension it is in.
void yield_after_disinherit();

// Readies the first waiter of `list` (nullptr when empty). The switch to a
// woken task of higher priority happens at the caller's next yield_if_woken.
Tcb* wake_first(List* list);
void wake_task(Tcb* task);

// After an operation that readied `task`: in a task, switches at once if it
// outranks the caller (deferred inside critical sections / suspension); in
// an interrupt, records the request and returns true through `woken`.
void yield_if_woken(Tcb* task, BaseType_t* woken);

// Priority inheritance.
void raise_priority(Tcb* task, uint8_t priority);
void recompute_priority(Tcb* task);

// Runs `fn(a, b)` in the timer task (used by the deferred ISR forms).
BaseType_t pend_to_timer_task(PendedFunction_t fn, void* a, uint32_t b, BaseType_t* woken, bool from_isr);

// Timer-task entry and set-up, in timers.cpp.
void timers_create_task();
void timers_reset();

const char* wait_kind_name(WaitKind kind);
TaskHandle_t mutex_holder_of(const void* object);

// Queue control block, shared with the deadlock report.
struct QueueCB {
  uint32_t magic;
  uint8_t type;  // queueQUEUE_TYPE_*
  uint32_t length;
  uint32_t item_size;
  uint32_t count;
  uint32_t read_index;
  uint8_t* storage;
  List senders;
  List receivers;
  Tcb* holder;             // mutexes
  uint32_t recursion;      // recursive mutexes
  QueueCB* next_held;      // chain of the holder's mutexes
};

}  // namespace sim::rtos::detail
