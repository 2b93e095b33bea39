// Event groups of the simulated kernel: 24 usable bits, waiters satisfied by
// any or all of their bits. The ISR forms are deferred to the timer task, as
// in the kernel this models, so an ISR never walks the waiter list.
#include <new>

#include "kernel_internal.h"

using namespace sim::rtos::detail;

namespace {

constexpr uint32_t kGroupMagic = 0x0e0e0e02;
constexpr EventBits_t kUsableBits = 0x00FFFFFFu;

struct GroupCB {
  uint32_t magic;
  EventBits_t bits;
  List waiters;
};

GroupCB* group_of(EventGroupHandle_t h) {
  auto* g = reinterpret_cast<GroupCB*>(h);
  configASSERT(g != nullptr);
  configASSERT(g->magic == kGroupMagic);
  return g;
}

// With have = 0x4 and want = 0x5, the any-bit test passes and the all-bits test fails, since 0x4 &
// 0x5 is 0x4, not 0x5.
bool satisfied(EventBits_t have, EventBits_t want, bool all) {
  return all ? (have & want) == want : (have & want) != 0;
}

void set_bits_deferred(void* group, uint32_t bits) {
  xEventGroupSetBits(static_cast<EventGroupHandle_t>(group), bits);
}

void clear_bits_deferred(void* group, uint32_t bits) {
  xEventGroupClearBits(static_cast<EventGroupHandle_t>(group), bits);
}

}  // namespace

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer) {
  static_assert(sizeof(GroupCB) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");
  check_caller();
  configASSERT(buffer != nullptr);
  // The control block lives in the caller's buffer, so that buffer must outlive the group; the
  // empty braces zero the bits.
  auto* g = new (buffer) GroupCB{};
  g->magic = kGroupMagic;
  g->waiters.init();
  return reinterpret_cast<EventGroupHandle_t>(g);
}

void vEventGroupDelete(EventGroupHandle_t h) {
  check_caller();
  GroupCB* g = group_of(h);
  configASSERT(g->waiters.empty());
  // Any later call with this handle then stops at the magic check in group_of, as long as the
  // buffer is not reused.
  g->magic = 0;
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t h, EventBits_t bits) {
  check_caller();
  assert_not_in_handler();
  configASSERT((bits & ~kUsableBits) == 0);
  GroupCB* g = group_of(h);
  g->bits |= bits;
  EventBits_t to_clear = 0;
  Tcb* best = nullptr;
  ListNode* n = g->waiters.head.next;
  while (n != &g->waiters.head) {
    // The successor is read first because waking the task can unlink n from this list.
    ListNode* next = n->next;
    Tcb* t = tcb_of_event(n);
    if (satisfied(g->bits, t->event_bits_wanted, t->event_wait_all)) {
      t->event_result = g->bits;
      // Clearing waits until the walk ends, so every waiter is tested against the same bits. With
      // bits 0x3 and two tasks waiting for 0x1, one of them clearing, both wake and 0x2 remains.
      if (t->event_clear) to_clear |= t->event_bits_wanted;
      wake_task(t);
      if (best == nullptr || t->priority > best->priority) best = t;
    }
    n = next;
  }
  g->bits &= ~to_clear;
  // Taken before the yield, since a woken task may run there and change the bits. It can already
  // lack bits this call set, if a waiter cleared them.
  EventBits_t result = g->bits;
  yield_if_woken(best, nullptr);
  return result;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t h, EventBits_t bits) {
  check_caller();
  configASSERT((bits & ~kUsableBits) == 0);
  GroupCB* g = group_of(h);
  EventBits_t before = g->bits;
  g->bits &= ~bits;
  return before;
}

EventBits_t xEventGroupGetBits(EventGroupHandle_t h) { return group_of(h)->bits; }
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t h) { return group_of(h)->bits; }

BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t h, EventBits_t bits, BaseType_t* woken) {
  // Checks the handle in the caller's context, so a bad one asserts here and not later in the
  // deferred call.
  group_of(h);
  return pend_to_timer_task(set_bits_deferred, h, bits, woken, true);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t h, EventBits_t bits) {
  group_of(h);
  return pend_to_timer_task(clear_bits_deferred, h, bits, nullptr, true);
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t h, EventBits_t bits, BaseType_t clear_on_exit,
                                BaseType_t wait_for_all, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  configASSERT(bits != 0 && (bits & ~kUsableBits) == 0);
  GroupCB* g = group_of(h);
  if (satisfied(g->bits, bits, wait_for_all)) {
    EventBits_t result = g->bits;
    if (clear_on_exit) g->bits &= ~bits;
    return result;
  }
  if (ticks == 0) return g->bits;
  Tcb* self = current_task();
  // The wait terms must be in the TCB before blocking, because xEventGroupSetBits reads them from
  // there while this task is on the waiter list.
  self->event_bits_wanted = bits;
  self->event_wait_all = wait_for_all ? 1 : 0;
  self->event_clear = clear_on_exit ? 1 : 0;
  // The setter stored event_result before clearing, so it still shows the bits that ended the
  // wait.
  if (block_current(&g->waiters, ticks, WaitKind::kEventGroup, g)) return self->event_result;
  return g->bits;  // timed out: the bits as they are now, none cleared
}
