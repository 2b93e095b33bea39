// Switch trace, run-time accounting and the reports read by people: the
// deadlock report and the names of waits. Runs with the CPU token (the
// harness forms take it through with_cpu).
#include <string>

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
// Trace and run-time accounting

static const char* task_name(const Tcb* t) { return t ? t->name : "-"; }

// A null `from` or `to` is accepted and shows as "-" in the trace. The magic check keeps run time
// from being written into a control block that no longer carries the task mark. A switch from a
// task to itself still raises the count, charges the elapsed time and restarts the slice, but adds
// no trace line.
void account_switch(Tcb* from, Tcb* to, const char* reason) {
  uint64_t now = clock_now_us();
  if (from && from->magic == kTaskMagic) from->run_time_us += uint32_t(now - from->switched_in_us);
  ++kern()->switch_count;
  if (to) {
    to->switched_in_us = now;
    to->slice_tick = tick64();
  }
  if (kern()->config.trace && from != to) {
    char line[160];
    snprintf(line, sizeof line, "%" PRIu64 " %s -> %s (%s)\n", tick64(), task_name(from), task_name(to), reason);
    kern()->trace += line;
  }
}

// ---------------------------------------------------------------------------
// Names for reports

const char* wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::kNone: return "none";
    case WaitKind::kDelay: return "delay";
    case WaitKind::kNotify: return "notification";
    case WaitKind::kQueueSend: return "queue send";
    case WaitKind::kQueueReceive: return "queue receive";
    case WaitKind::kMutex: return "mutex";
    case WaitKind::kSemaphore: return "semaphore";
    case WaitKind::kEventGroup: return "event group";
    case WaitKind::kStreamSend: return "stream buffer send";
    case WaitKind::kStreamReceive: return "stream buffer receive";
    case WaitKind::kSuspend: return "suspended";
  }
  // The switch has no default, so a compiler can warn when a new WaitKind lacks a case; only a
  // value outside the cases above gets here.
  return "?";
}


}  // namespace sim::rtos::detail

using namespace sim::rtos::detail;

namespace sim::rtos {

// The copy is made while the CPU is held, because account_switch appends to the same string and
// may reallocate it.
std::string trace() {
  std::string copy;
  with_cpu([&] { copy = kern()->trace; });
  return copy;
}


static std::string deadlock_report_with_cpu();

// Kernel lists are read with the CPU held, as a handler would.
std::string deadlock_report() {
  std::string out;
  with_cpu([&] { out = deadlock_report_with_cpu(); });
  return out;
}

// Builds the report in two passes over the contexts: one line per task with what it waits for,
// then one line per mutex cycle found. It must run with the CPU held, or tasks could change state
// between the passes.
static std::string deadlock_report_with_cpu() {
  std::string out;
  char line[256];
  snprintf(line, sizeof line, "tick %" PRIu64 ": %u tasks\n", tick64(), unsigned(kern()->task_count));
  out += line;
  for (auto& c : kern()->contexts) {
    Tcb* t = c->tcb;
    if (!t) continue;
    // The running task is tested first because its own state field does not tell it apart from
    // other tasks. Whatever is neither ready nor suspended prints as blocked.
    const char* state = t == kern()->current ? "running" : t->state == TaskState::kReady ? "ready"
                      : t->state == TaskState::kSuspended                           ? "suspended"
                                                                                    : "blocked";
    std::string wait;
    if (t->state == TaskState::kBlocked) {
      wait = std::string(" on ") + wait_kind_name(t->wait_kind);
      if (t->wait_object) {
        snprintf(line, sizeof line, " %p", t->wait_object);
        wait += line;
      }
      // A mutex without a holder adds nothing here, so the line then shows only the object's
      // address.
      if (t->wait_kind == WaitKind::kMutex)
        if (TaskHandle_t h = mutex_holder_of(t->wait_object))
          wait += std::string(" held by \"") + reinterpret_cast<Tcb*>(h)->name + "\"";
      if (t->wake_tick == kNoDeadline) wait += " for ever";
      else {
        snprintf(line, sizeof line, " until tick %" PRIu64, t->wake_tick);
        wait += line;
      }
    }
    snprintf(line, sizeof line, "  \"%s\" priority %u %s%s\n", t->name, unsigned(t->priority), state, wait.c_str());
    out += line;
  }
  // Cycles of tasks waiting on mutexes held by each other.
  for (auto& c : kern()->contexts) {
    Tcb* start = c->tcb;
    if (!start) continue;
    // Follows waiter to holder from each task in turn. If A waits for B's mutex and B for A's,
    // starting at A prints "A" -> "B" -> "A", and starting at B prints the same cycle again from
    // B's side. Timed waits are followed too, so a printed cycle may still end by timeout.
    std::vector<Tcb*> path{start};
    Tcb* t = start;
    while (t && t->state == TaskState::kBlocked && t->wait_kind == WaitKind::kMutex) {
      t = reinterpret_cast<Tcb*>(mutex_holder_of(t->wait_object));
      if (t == start) {
        out += "  deadlock:";
        for (Tcb* p : path) out += std::string(" \"") + p->name + "\" ->";
        out += std::string(" \"") + start->name + "\"\n";
        break;
      }
      // Stops at a mutex with no holder, or at a cycle that does not include `start`. If C waits
      // on A in the example above, the path C, A, B comes back to A; without this test the walk
      // would circle there endlessly.
      if (!t || std::find(path.begin(), path.end(), t) != path.end()) break;
      path.push_back(t);
    }
  }
  return out;
}

}  // namespace sim::rtos
