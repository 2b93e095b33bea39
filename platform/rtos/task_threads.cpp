// What runs a task on the host, for both token backends: the task's entry
// (its first park, then the task function), stack painting and the stack
// figures scaled to the chip, and reaping self-deleted tasks. Runs with
// the CPU token.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>

#include <memory>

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

namespace sim::rtos::detail {

// ---------------------------------------------------------------------------
// Task threads

static void stack_bounds(Context* c) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* addr;
  size_t size;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  c->host_stack_low = static_cast<uint8_t*>(addr);
  c->host_stack_size = size;
}

constexpr uint8_t kStackPaint = 0xa5;

// Paints the unused part of the host stack so the high-water mark can be
// read later. Reads and writes below the stack pointer, hence no ASan.
__attribute__((no_sanitize_address, noinline)) static void paint_stack(Context* c) {
  uint8_t* sp = static_cast<uint8_t*>(__builtin_frame_address(0));
  uint8_t* low = c->host_stack_low + 4096;  // stay clear of the guard page
  // (volatile: not turned into a memset, which ASan would check)
  for (volatile uint8_t* p = low; p < sp - 512; ++p) *p = kStackPaint;
}

// Optimised even in debug builds: the idle task scans every stack every
// ten simulated seconds, and an idle device simulates hours in a minute.
__attribute__((no_sanitize_address, no_sanitize_thread, optimize("O2"))) static size_t unused_stack_bytes(
    const Context* c) {
  const uint8_t* p = c->host_stack_low + 4096;
  const uint8_t* end = c->host_stack_low + c->host_stack_size;
  constexpr uint64_t kPaintWord = 0x0101010101010101ull * kStackPaint;
  while (p + 8 <= end) {
    uint64_t w;
    memcpy(&w, p, 8);
    if (w != kPaintWord) break;
    p += 8;
  }
  while (p < end && *p == kStackPaint) ++p;
  return size_t(p - (c->host_stack_low + 4096));
}

// ---------------------------------------------------------------------------
// Stack figures. A task's firmware-visible stack is only accounted for; its
// code runs on the host stack, whose use differs from the chip's by the
// build: frames of i386 code at -O2 are close to Thumb-2 ones, -O0 code
// with UBSan spills every temporary, 64-bit code doubles every pointer and
// ASan pads every local. The factor is measured once per process: a probe
// call chain, compiled with this build's flags, is run and its host stack
// use divided by what the same chain takes on the Cortex-M4 (a 64-byte
// local buffer and a 32-byte frame per level: r4-r7, lr, alignment and a
// few spills). Host bytes used / factor = the task's stack use as the
// firmware sees it.

constexpr int kProbeDepth = 16;
constexpr size_t kProbeChipBytesPerLevel = 64 + 32;

__attribute__((noinline)) static uintptr_t stack_probe(int depth, volatile uint8_t* sink) {
  volatile uint8_t local[64];
  for (size_t i = 0; i < sizeof local; ++i) local[i] = uint8_t(i + depth + (sink ? sink[0] : 0));
  if (depth == 0) return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  uintptr_t deepest = stack_probe(depth - 1, local);
  return deepest + (local[depth % 64] == 0xFF ? 1 : 0);  // keeps the frame
}

static double host_stack_factor() {
  static const double factor = [] {
    uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t deepest = stack_probe(kProbeDepth, nullptr);
    double used = top > deepest ? double(top - deepest) : double(kProbeDepth * kProbeChipBytesPerLevel);
    return std::clamp(used / double(kProbeDepth * kProbeChipBytesPerLevel), 0.5, 8.0);
  }();
  return factor;
}

// Bytes of its stack the task has used at most, as the firmware sees it.
static uint64_t logical_stack_used(const Context* c) {
  if (c->host_stack_size == 0 || c->entry_sp == nullptr) return 0;
  const uint8_t* deepest = c->host_stack_low + 4096 + unused_stack_bytes(c);
  if (deepest + c->park_host_bytes >= c->entry_sp) return 0;
  return uint64_t(double(c->entry_sp - deepest - c->park_host_bytes) / host_stack_factor());
}

// A task that went past its stack size would have overflowed on the chip:
// said once per task.
uint64_t check_stack(const Tcb* t) {
  Context* c = t->context;
  uint64_t used = logical_stack_used(c);
  uint64_t size = uint64_t(t->stack_words) * sizeof(StackType_t);
  if (used > size && !c->stack_overflow_reported) {
    c->stack_overflow_reported = true;
    dprintf(2,
            "velkor-sim: warning: task \"%s\" used about %llu bytes of stack, more than its %llu "
            "(it would overflow on the chip; host stack bytes / %.2f)\n",
            t->name, static_cast<unsigned long long>(used), static_cast<unsigned long long>(size),
            host_stack_factor());
  }
  return used;
}

// Right after the thread's first park, before any firmware code: what the
// park (the host's condition wait) took below this frame is what every park
// of this task takes, host overhead the chip does not have. It is noted and
// painted over so that only the firmware's own use counts.
__attribute__((noinline)) static void measure_park(Context* self) {
  self->entry_sp = static_cast<uint8_t*>(__builtin_frame_address(0));
  const uint8_t* deepest = self->host_stack_low + 4096 + unused_stack_bytes(self);
  self->park_host_bytes = deepest < self->entry_sp ? size_t(self->entry_sp - deepest) : 0;
  paint_stack(self);
}

void* task_main(void* arg) {
  Context* self = static_cast<Context*>(arg);
  tl_context = self;
  if (self->host_stack_low == nullptr) stack_bounds(self);  // a fiber's stack is known already
  paint_stack(self);
#if !SIM_RTOS_FIBER
  install_fault_handlers_for_thread(self);  // fibers share the CPU thread's
  {
    std::lock_guard<std::mutex> lock(self->init_mutex);
    self->initialised = true;
  }
  self->init_cv.notify_all();
#endif
  if (setjmp(self->exit_jump) == 0) {
    park(self);
    if (!self->zombie.load(std::memory_order_acquire)) {
      measure_park(self);
      self->code(self->parameters);
      // A task function must never return; it deletes itself instead.
      vAssertCalled(__FILE__, __LINE__);
    }
  }
  return nullptr;
}

// Config::pin_cpu_threads: the host CPU of every thread that holds the
// CPU token, chosen once per process.
void pin_to_token_cpu(pthread_attr_t* attr) {
  if (!kern()->config.pin_cpu_threads) return;
  static const int cpu = [] {
    int c = sched_getcpu();
    return c < 0 ? 0 : c;
  }();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_attr_setaffinity_np(attr, sizeof set, &set);
}

void reap_self_deleted() {
  std::vector<Context*> list;
  list.swap(kern()->to_reap);
  for (Context* c : list) reap(c);
}


}  // namespace sim::rtos::detail
