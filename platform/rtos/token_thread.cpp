// The CPU token, thread backend: every context (each task, and handler
// mode) runs on a host thread of its own, and a hand-off wakes the next
// thread and parks the current one on its futex word. Selected at build
// time (VELKOR_RTOS_BACKEND=thread); token_fiber.cpp is the other backend.
// Runs with the CPU token, except give_cpu, which the harness may call to
// start a CPU that nobody holds.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel_state.h"

namespace sim::rtos::detail {

const char* const kTokenBackend = "thread";

[[noreturn]] static void leave_as_zombie(Context* self) { longjmp(self->exit_jump, 1); }

// The token. One futex word per context: giving raises the receiver's word
// and wakes it (release: everything the giver wrote is visible to it);
// parking waits until the own word is raised and lowers it (acquire).
void futex_wake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void give_cpu(Context* next) {
  kern()->progress.fetch_add(1, std::memory_order_relaxed);
  kern()->owner.store(next, std::memory_order_relaxed);
  next->go.store(1, std::memory_order_release);
  futex_wake(&next->go);
}

void park(Context* self) {
  while (self->go.exchange(0, std::memory_order_acquire) == 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self->go), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

// Gives the CPU to `next` and parks until it comes back.
void handoff(Context* next) {
  Context* self = tl_context;
  give_cpu(next);
  park(self);
  if (self->zombie.load(std::memory_order_acquire)) leave_as_zombie(self);
  host_delay_for_tests();
}

pthread_t host_thread_of(const Context* c) { return c == &kern()->handler ? kern()->handler_thread : c->thread; }

void cpu_thread_setup() {}

// The host may refuse a thread for a moment (EAGAIN: its thread or memory
// accounting still counts what a process that just exec'd or exited held).
// That is the host's shortage, not the firmware's: try again, for up to a
// second, before giving up.
static int create_with_retry(pthread_t* thread, const pthread_attr_t* attr, Context* c) {
  constexpr int kTries = 100;
  int rc = 0;
  for (int i = 0; i < kTries; ++i) {
    rc = pthread_create(thread, attr, task_main, c);
    if (rc != EAGAIN) return rc;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return rc;
}

void start_host_thread(Context* c) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, configSIM_HOST_STACK_BYTES);
  pin_to_token_cpu(&attr);
  // Task threads take no asynchronous signals: only synchronous faults.
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, sig);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = create_with_retry(&c->thread, &attr, c);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    dprintf(2, "simulator error: pthread_create: %s\n", strerror(rc));
    sim_fatal("cannot create a task thread");
  }
  c->started = true;
  std::unique_lock<std::mutex> lock(c->init_mutex);
  c->init_cv.wait(lock, [c] { return c->initialised; });
}

// Ends a deleted task's host thread and waits for it.
void reap(Context* c) {
  c->zombie.store(true, std::memory_order_release);
  c->go.store(1, std::memory_order_release);
  futex_wake(&c->go);
  if (c->started) pthread_join(c->thread, nullptr);
  c->started = false;
  auto it = std::find_if(kern()->contexts.begin(), kern()->contexts.end(), [c](auto& p) { return p.get() == c; });
  if (it != kern()->contexts.end()) kern()->contexts.erase(it);
}

}  // namespace sim::rtos::detail
