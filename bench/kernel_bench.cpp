// Benchmarks of the simulated kernel. Prints its figures; asserts nothing.
//
//   context switches per second: two tasks ping-pong a notification in real
//     time (every round trip is two switches);
//   virtual-time speed-up: an idle device (a 10 ms periodic timer and a task
//     waking every second) simulated for ten minutes, in simulated seconds
//     per wall second.
#include <chrono>
#include <cstdio>
#include <thread>

#include "rtos.h"
#include "rtos_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Task {
  StaticTask_t tcb;
  StackType_t stack[256];
};

constexpr int kRoundTrips = 20000;
TaskHandle_t ping_task, pong_task;
volatile bool ping_done;
Clock::time_point ping_start, ping_end;

void ping(void*) {
  ping_start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    xTaskNotifyGive(pong_task);
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
  }
  ping_end = Clock::now();
  ping_done = true;
  vTaskDelay(portMAX_DELAY);
}

void pong(void*) {
  for (;;) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    xTaskNotifyGive(ping_task);
  }
}

void context_switches() {
  static Task a, b;
  sim::rtos::Config config;
  config.clock = sim::rtos::ClockMode::kReal;
  sim::rtos::configure(config);
  pong_task = xTaskCreateStatic(pong, "pong", 256, nullptr, 5, b.stack, &b.tcb);
  ping_task = xTaskCreateStatic(ping, "ping", 256, nullptr, 5, a.stack, &a.tcb);
  sim::rtos::start();
  while (!ping_done) std::this_thread::yield();
  sim::rtos::shutdown();
  double seconds = std::chrono::duration<double>(ping_end - ping_start).count();
  printf("context switches: %d in %.3f s = %.0f per second (%.2f us each)\n", 2 * kRoundTrips, seconds,
         2 * kRoundTrips / seconds, seconds * 1e6 / (2 * kRoundTrips));
}

void sleeper(void*) {
  for (;;) vTaskDelay(1000);
}

void on_timer(TimerHandle_t) {}

void virtual_speedup() {
  static Task s;
  static StaticTimer_t timer_block;
  sim::rtos::Config config;
  config.clock = sim::rtos::ClockMode::kVirtual;
  sim::rtos::configure(config);
  xTaskCreateStatic(sleeper, "sleeper", 256, nullptr, 5, s.stack, &s.tcb);
  TimerHandle_t t = xTimerCreateStatic("10ms", 10, pdTRUE, nullptr, on_timer, &timer_block);
  xTimerStart(t, 0);
  sim::rtos::start();
  constexpr uint64_t kSimulatedMs = 600000;
  auto start = Clock::now();
  sim::rtos::run_for(kSimulatedMs);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  sim::rtos::shutdown();
  printf("virtual time: %.0f simulated s in %.3f wall s = %.0f simulated s per wall s (%llu timer expiries)\n",
         kSimulatedMs / 1000.0, wall, kSimulatedMs / 1000.0 / wall,
         static_cast<unsigned long long>(kSimulatedMs / 10));
}

}  // namespace

int main() {
  context_switches();
  virtual_speedup();
  return 0;
}
