// The CPU token, fiber backend: every context (each task, and handler mode)
// runs on one host thread, the CPU thread, and a hand-off is a user-space
// stack switch (a few instructions, no system call), as a context switch is
// on the chip. Handler mode runs on the CPU thread's own stack; each task
// has a stack of its own, mapped here with a guard page below it. Selected
// at build time (VELKOR_RTOS_BACKEND=fiber); token_thread.cpp is the other
// backend. Runs with the CPU token, except give_cpu (the harness starting a
// CPU that nobody holds) and the set-up of tasks created before the start.
//
// What one host thread for many contexts takes care of:
// - errno is the host thread's: each context's own is kept across switches;
// - `tl_context` names the running context and moves with every switch;
// - the sanitizers learn of every switch (ASan's fiber calls, so that it
//   knows which stack is in use; ThreadSanitizer's fibers, so that each
//   context is a thread of its own in its eyes and a hand-off orders them);
// - a task's first park happens when it is created, on the creator's host
//   thread, exactly as a task thread parks before the creator goes on; a
//   task that ends (deleted) switches back to its reaper, which unmaps it.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SIM_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIM_FIBER_TSAN 1
#endif
#endif
#if SIM_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if SIM_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// Saves the callee-saved registers and the FPU control words on the
// current stack, stores the stack pointer in *save_sp, loads new_sp and
// restores what the other context saved there. Returns in the other context.
extern "C" void sim_fiber_switch(void** save_sp, void* new_sp);

#if defined(__x86_64__)
asm(R"(
  .text
  .p2align 4
  .globl sim_fiber_switch
  .hidden sim_fiber_switch
  .type sim_fiber_switch, @function
sim_fiber_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size sim_fiber_switch, .-sim_fiber_switch
)");
#elif defined(__i386__)
asm(R"(
  .text
  .p2align 4
  .globl sim_fiber_switch
  .hidden sim_fiber_switch
  .type sim_fiber_switch, @function
sim_fiber_switch:
  .cfi_startproc
  movl 4(%esp), %eax
  movl 8(%esp), %edx
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  subl $4, %esp
  fnstcw (%esp)
  movl %esp, (%eax)
  movl %edx, %esp
  fldcw (%esp)
  addl $4, %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .cfi_endproc
  .size sim_fiber_switch, .-sim_fiber_switch
)");
#else
#error "the fiber backend has a stack switch for x86-64 and i386 only: build with VELKOR_RTOS_BACKEND=thread"
#endif

namespace sim::rtos::detail {

const char* const kTokenBackend = "fiber";

namespace {

constexpr size_t kGuardBytes = 4096;

// The context a host thread that is not the CPU (the harness creating or
// deleting a task before the start) is, while it switches to a task's
// stack and back.
thread_local Context tl_foreign;
// Set just before a switch: the context switched from (whose stack bounds
// ASan reports) and the context a new stack starts as.
thread_local Context* tl_switch_from = nullptr;
thread_local Context* tl_entering = nullptr;

// errno's address is "const" to the compiler, which may keep it across
// the switch; a call it cannot see through reads it afresh.
__attribute__((noipa)) int* errno_slot() { return &errno; }

// Runs first in a context that has just been switched to (not inlined: what
// it reads of the host thread is read after the switch).
__attribute__((noipa)) void arrived(Context* self) {
#if SIM_FIBER_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(self->asan_fake_stack, &bottom, &size);
  // The stack left behind: how ASan learns the bounds of a thread's own
  // stack (handler mode, a foreign thread) before switching back to it.
  if (tl_switch_from != nullptr && tl_switch_from->fiber_map == nullptr) {
    tl_switch_from->asan_stack_bottom = bottom;
    tl_switch_from->asan_stack_size = size;
  }
#endif
  *errno_slot() = self->saved_errno;
}

// Switches this host thread from `from` to `to`. `from_ends`: `from`'s
// stack is never resumed (a task that has ended).
void switch_stacks(Context* from, Context* to, bool from_ends) {
  from->saved_errno = *errno_slot();
  tl_switch_from = from;
  tl_context = to;
#if SIM_FIBER_ASAN
  __sanitizer_start_switch_fiber(from_ends ? nullptr : &from->asan_fake_stack, to->asan_stack_bottom,
                                 to->asan_stack_size);
#endif
#if SIM_FIBER_TSAN
  if (from->fiber_map == nullptr) from->tsan_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
  (void)from_ends;
  sim_fiber_switch(&from->fiber_sp, to->fiber_sp);
  arrived(from);
}

// Where a new stack starts: runs the task (task_main parks at once, which
// switches back to the creator), and once the task has ended returns to
// whoever reaped it.
extern "C" [[noreturn]] void sim_fiber_entry() {
  Context* self = tl_entering;
  arrived(self);
  task_main(self);
  switch_stacks(self, self->return_to, true);
  __builtin_trap();
}

// Lays out a new stack so that the first switch to it "returns" into
// sim_fiber_entry with the stack aligned as after a call.
void* initial_frame(uint8_t* top) {
  uintptr_t t = reinterpret_cast<uintptr_t>(top) & ~uintptr_t(15);
#if defined(__x86_64__)
  auto* w = reinterpret_cast<uint64_t*>(t - 72);
  w[0] = 0x1F80u | (uint64_t(0x037Fu) << 32);  // MXCSR and x87 control word at reset
  for (int i = 1; i <= 6; ++i) w[i] = 0;       // r15 r14 r13 r12 rbx rbp
  w[7] = reinterpret_cast<uint64_t>(&sim_fiber_entry);
  w[8] = 0;  // no caller
#else
  auto* w = reinterpret_cast<uint32_t*>(t - 28);
  w[0] = 0x037Fu;                          // x87 control word at reset
  for (int i = 1; i <= 4; ++i) w[i] = 0;   // edi esi ebx ebp
  w[5] = reinterpret_cast<uint32_t>(&sim_fiber_entry);
  w[6] = 0;  // no caller
#endif
  return w;
}

Context* here() { return tl_context != nullptr ? tl_context : &tl_foreign; }

void futex_wait(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void unmap_stack(Context* c) {
  if (c->fiber_map == nullptr) return;
#if SIM_FIBER_ASAN
  // The dead frames' redzones stay poisoned in the shadow otherwise, and
  // the next mapping at these addresses would inherit them.
  ASAN_UNPOISON_MEMORY_REGION(c->fiber_map + kGuardBytes, c->fiber_map_size - kGuardBytes);
#endif
  munmap(c->fiber_map, c->fiber_map_size);
  c->fiber_map = nullptr;
  c->host_stack_low = nullptr;
  c->host_stack_size = 0;
}

}  // namespace

void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Only the harness gives the CPU from outside (the first task, or handler
// mode at a shutdown before anything ran): the CPU thread waits for it in
// handler mode's first park.
void give_cpu(Context* next) {
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
  kern()->owner.store(next, std::memory_order_relaxed);
  Context* cpu = &kern()->handler;
  cpu->go.store(1, std::memory_order_release);
  futex_wake(&cpu->go);
}

void park(Context* self) {
  Context* cpu = &kern()->handler;
  if (self == cpu) {
    while (cpu->go.exchange(0, std::memory_order_acquire) == 0) futex_wait(&cpu->go);
    Context* owner = kern()->owner.load(std::memory_order_relaxed);
    if (owner != cpu) switch_stacks(cpu, owner, false);
    return;
  }
  // A task's first park: back to its creator.
  switch_stacks(self, self->return_to, false);
}

void handoff(Context* next) {
  Context* self = tl_context;
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
  kern()->owner.store(next, std::memory_order_relaxed);
  switch_stacks(self, next, false);
  if (self->zombie.load(std::memory_order_relaxed)) longjmp(self->exit_jump, 1);
  host_delay_for_tests();
}

pthread_t host_thread_of(const Context*) { return kern()->handler_thread; }

void cpu_thread_setup() { install_fault_handlers_for_thread(&kern()->handler); }

void start_host_thread(Context* c) {
  const size_t size = configSIM_HOST_STACK_BYTES + kGuardBytes;
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (map == MAP_FAILED) {
    dprintf(2, "simulator error: mmap of a task stack: %s\n", strerror(errno));
    sim_fatal("cannot map a task stack");
  }
  c->fiber_map = static_cast<uint8_t*>(map);
  c->fiber_map_size = size;
  mprotect(map, kGuardBytes, PROT_NONE);
  c->host_stack_low = c->fiber_map;  // the guard page included, as a thread's stack reports it
  c->host_stack_size = size;
  c->asan_stack_bottom = c->fiber_map + kGuardBytes;
  c->asan_stack_size = size - kGuardBytes;
  c->fiber_sp = initial_frame(c->fiber_map + size);
#if SIM_FIBER_TSAN
  c->tsan_fiber = __tsan_create_fiber(0);
  __tsan_set_fiber_name(c->tsan_fiber, c->name.c_str());
#endif
  Context* creator = here();
  Context* saved = tl_context;
  c->return_to = creator;
  tl_entering = c;
  switch_stacks(creator, c, false);  // runs up to the task's first park
  tl_context = saved;
  c->started = true;
}

void reap(Context* c) {
  c->zombie.store(true, std::memory_order_relaxed);
  if (c->started) {
    Context* reaper = here();
    Context* saved = tl_context;
    c->return_to = reaper;
    switch_stacks(reaper, c, false);  // the task unwinds to its entry and comes back
    tl_context = saved;
#if SIM_FIBER_TSAN
    __tsan_destroy_fiber(c->tsan_fiber);
    c->tsan_fiber = nullptr;
#endif
    unmap_stack(c);
  }
  c->started = false;
  auto it = std::find_if(kern()->contexts.begin(), kern()->contexts.end(), [c](auto& p) { return p.get() == c; });
  if (it != kern()->contexts.end()) kern()->contexts.erase(it);
}

}  // namespace sim::rtos::detail
