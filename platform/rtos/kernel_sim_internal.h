// Internals shared between the kernel and the core registers (cpu/): the
// host side of a context, the clock and the interrupt mask of the running
// context. Not for firmware code.
#pragma once

#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "rtos.h"

namespace sim::rtos::detail {

struct Tcb;

// A context that can hold the CPU: a task, or handler mode; a host thread of
// its own (thread backend) or a stack on the CPU thread (fiber backend).
// Lives outside firmware memory, so a task's control block may be freed
// right after the task is deleted.
struct Context {
  // The CPU token's futex word: 1 while this context has been given the
  // CPU and has not yet taken it.
  std::atomic<uint32_t> go{0};
  pthread_t thread{};
  bool started = false;
  std::atomic<bool> zombie{false};  // set by the reaper before it gives the CPU
  Tcb* tcb = nullptr;   // null for the handler thread and after deletion
  TaskFunction_t code = nullptr;
  void* parameters = nullptr;
  jmp_buf exit_jump;
  uint8_t* host_stack_low = nullptr;  // lowest address of the host stack
  size_t host_stack_size = 0;
  uint8_t* entry_sp = nullptr;        // host stack pointer where the task function starts
  size_t park_host_bytes = 0;         // host stack a park in the kernel takes below its caller
  bool stack_overflow_reported = false;
  std::unique_ptr<uint8_t[]> alt_stack;  // where fault signals are handled
  std::string name;
  // Fiber backend: the saved stack pointer of a context that is switched
  // out, the mapping of a task's stack (with its guard page), where a task
  // that ends (deleted, or its first park) switches to, the errno of the
  // context (one host thread carries them all), and the sanitizers' view.
  void* fiber_sp = nullptr;
  uint8_t* fiber_map = nullptr;
  size_t fiber_map_size = 0;
  Context* return_to = nullptr;
  int saved_errno = 0;
  void* asan_fake_stack = nullptr;
  const void* asan_stack_bottom = nullptr;
  size_t asan_stack_size = 0;
  void* tsan_fiber = nullptr;
  std::mutex init_mutex;  // the creator waits until the thread has set up
  std::condition_variable init_cv;
  bool initialised = false;
};

uint32_t& cpu_primask();
uint32_t& cpu_basepri();
uint32_t cpu_active_exception();
uint64_t clock_now_us();
void clock_charge_busy_wait(uint64_t us);
void preemption_point();
bool kernel_is_task_context();
Context* current_context();
void install_fault_handlers_for_thread(Context* c);
[[noreturn]] void sim_fatal(const char* what);

}  // namespace sim::rtos::detail
