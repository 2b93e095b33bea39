// Benchmarks of the simulated kernel. Prints its figures; asserts nothing.
//
//   task switch: two tasks ping-pong a notification in real time (every
//     round trip is two switches);
//   interrupt without a switch: a task pends a software interrupt whose
//     handler only counts (task -> handler mode -> the same task);
//   interrupt readying a higher-priority task: the handler gives a
//     notification to a task above the interrupted one, which runs and
//     waits again (task -> handler -> higher task -> the first task);
//   virtual-time speed-up: an idle device (a 10 ms periodic timer and a task
//     waking every second) simulated for ten minutes, in simulated seconds
//     per wall second.
//
// The booting thread sleeps while the tasks run (as velkor-sim's main
// thread does), so the figures include the host's cross-thread wake-ups.
// Each figure is given in wall time and in the process's CPU time (on a
// shared host the wall time includes other processes' turns). The program
// prints which token backend it was built with (kernel_bench_thread and
// kernel_bench_fiber are the same program on each).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "cpu.h"
#include "rtos.h"
#include "rtos_backend.h"
#include "rtos_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Task {
  StaticTask_t tcb;
  StackType_t stack[256];
};

constexpr int kRounds = 20000;
constexpr IRQn_Type kBenchIrq = IRQn_Type(7);

TaskHandle_t main_task, helper_task;
std::atomic<bool> finished{false};
double elapsed_s, elapsed_cpu_s;

// CPU seconds of the whole process (every thread; under qemu-user the
// emulator's too): on a shared machine the wall time also counts the time
// other processes held the host CPUs.
double process_cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double cpu_at_start;
volatile uint32_t isr_count;

void finish(Clock::time_point start) {
  elapsed_s = std::chrono::duration<double>(Clock::now() - start).count();
  elapsed_cpu_s = process_cpu_s() - cpu_at_start;
  finished = true;
  finished.notify_one();
  vTaskDelay(portMAX_DELAY);
}

void print_cost(const char* what, int events, double seconds, int switches_per_event) {
  printf("%-44s %6d in %.3f s = %8.0f per second (%6.2f us each, %6.2f us of CPU, %d hand-offs)\n", what, events,
         seconds, events / seconds, seconds * 1e6 / events, elapsed_cpu_s * 1e6 / events, switches_per_event);
}

// Runs `body` as a task of priority 5 (and `helper` at `helper_priority`)
// in real time until it calls finish(); the booting thread sleeps.
void run_real(void (*body)(void*), void (*helper)(void*), UBaseType_t helper_priority, bool pin) {
  static Task a, b;
  finished = false;
  sim::rtos::Config config;
  config.clock = sim::rtos::ClockMode::kReal;
  config.pin_cpu_threads = pin;
  sim::rtos::configure(config);
  if (helper) helper_task = xTaskCreateStatic(helper, "helper", 256, nullptr, helper_priority, b.stack, &b.tcb);
  main_task = xTaskCreateStatic(body, "main", 256, nullptr, 5, a.stack, &a.tcb);
  sim::rtos::start();
  finished.wait(false);
  sim::rtos::shutdown();
}

void ping(void*) {
  cpu_at_start = process_cpu_s();
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    xTaskNotifyGive(helper_task);
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
  }
  finish(start);
}

void pong(void*) {
  for (;;) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    xTaskNotifyGive(main_task);
  }
}

void counting_isr() { isr_count = isr_count + 1; }

void waking_isr() {
  BaseType_t woken = pdFALSE;
  vTaskNotifyGiveIndexedFromISR(helper_task, 0, &woken);
  portYIELD_FROM_ISR(woken);
}

void pend_interrupts(void (*isr)()) {
  NVIC_SetVector(kBenchIrq, isr);
  NVIC_SetPriority(kBenchIrq, 0x20);
  NVIC_EnableIRQ(kBenchIrq);
  cpu_at_start = process_cpu_s();
  auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) NVIC_SetPendingIRQ(kBenchIrq);  // taken at once
  finish(start);
}

void irq_no_switch(void*) { pend_interrupts(counting_isr); }
void irq_with_switch(void*) { pend_interrupts(waking_isr); }

void woken_by_irq(void*) {
  for (;;) ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
}

void sleeper(void*) {
  for (;;) vTaskDelay(1000);
}

void on_timer(TimerHandle_t) {}

void virtual_speedup(bool pin) {
  static Task s;
  static StaticTimer_t timer_block;
  sim::rtos::Config config;
  config.clock = sim::rtos::ClockMode::kVirtual;
  config.pin_cpu_threads = pin;
  sim::rtos::configure(config);
  xTaskCreateStatic(sleeper, "sleeper", 256, nullptr, 5, s.stack, &s.tcb);
  TimerHandle_t t = xTimerCreateStatic("10ms", 10, pdTRUE, nullptr, on_timer, &timer_block);
  xTimerStart(t, 0);
  sim::rtos::start();
  constexpr uint64_t kSimulatedMs = 600000;
  double cpu_start = process_cpu_s();
  auto start = Clock::now();
  sim::rtos::run_for(kSimulatedMs);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = process_cpu_s() - cpu_start;
  sim::rtos::shutdown();
  printf("  virtual time: %.0f simulated s in %.3f wall s = %.0f simulated s per wall s (%llu timer expiries); "
         "%.3f CPU s = %.0f per CPU s\n",
         kSimulatedMs / 1000.0, wall, kSimulatedMs / 1000.0 / wall,
         static_cast<unsigned long long>(kSimulatedMs / 10), cpu, kSimulatedMs / 1000.0 / cpu);
}

}  // namespace

// Each figure with the CPU threads pinned to one host CPU (the default)
// and free to move, as a check of that choice on the machine at hand.
// `kernel_bench idle` runs only the virtual-time scenario (pinned), so that
// a whole-process timer can read its CPU seconds per simulated ten minutes.
int main(int argc, char** argv) {
  printf("token backend: %s (%d-bit)\n", sim::rtos::token_backend(), int(sizeof(void*) * 8));
  if (argc > 1 && std::string(argv[1]) == "idle") {
    virtual_speedup(true);
    return 0;
  }
  for (bool pin : {true, false}) {
    printf("CPU threads %s:\n", pin ? "pinned to one host CPU" : "free to move");
    run_real(ping, pong, 5, pin);
    print_cost("  task switch (notify ping-pong)", 2 * kRounds, elapsed_s, 1);
    run_real(irq_no_switch, nullptr, 0, pin);
    print_cost("  interrupt, no switch", kRounds, elapsed_s, 2);
    run_real(irq_with_switch, woken_by_irq, 6, pin);
    print_cost("  interrupt readying a higher-priority task", kRounds, elapsed_s, 3);
    virtual_speedup(pin);
  }
  return 0;
}
