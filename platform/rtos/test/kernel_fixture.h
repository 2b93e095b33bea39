// A small fixture for kernel tests: tasks from lambdas, a shared event log,
// and a virtual-time kernel that is shut down after each test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "rtos.h"
#include "rtos_sim.h"

namespace sim::rtos::testing {

class KernelTest : public ::testing::Test {
 protected:
  struct Task {
    StaticTask_t tcb;
    StackType_t stack[256];
    std::function<void()> body;
    TaskHandle_t handle = nullptr;
  };

  void SetUp() override { configure(config()); }
  void TearDown() override { shutdown(); }
  virtual Config config() {
    Config c;
    c.clock = ClockMode::kVirtual;
    return c;
  }

  // Creates a task that runs `body` and then deletes itself.
  TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    tasks_.emplace_back(std::make_unique<Task>());
    Task* t = tasks_.back().get();
    t->body = std::move(body);
    t->handle = xTaskCreateStatic(&run_body, name, 256, t, priority, t->stack, &t->tcb);
    return t->handle;
  }


 public:
  // Called only by the task holding the CPU, so no lock is needed.
  void note(const std::string& what) { log_.push_back(what); }
  void note_at(const std::string& what) { log_.push_back(what + "@" + std::to_string(xTaskGetTickCount())); }

  std::string log() const {
    std::string out;
    for (auto& s : log_) out += (out.empty() ? "" : " ") + s;
    return out;
  }

  std::vector<std::string> log_;

 protected:
  static void run_body(void* arg) {
    static_cast<Task*>(arg)->body();
    vTaskDelete(nullptr);
  }
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace sim::rtos::testing
