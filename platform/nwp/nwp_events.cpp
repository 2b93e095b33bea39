// The SDK's event context on the application core: the NWP raises its
// interrupt when events wait; the handler (handler mode, CPU held) wakes the
// event thread "NwpEvents", which takes the events one by one and runs the
// callbacks the firmware registered, as the vendor SDK's event thread does.
// The NWP's host-side threads never call firmware code themselves.
#include <cstring>

#include "cpu.h"
#include "memmgr.h"
#include "nwp_ble_sim.h"
#include "nwp_config.h"
#include "nwp_internal.h"
#include "rtos.h"

namespace {

using sim::nwp::detail::Event;

TaskHandle_t event_task;

// The receive buffer handed to the data path's hook; one at a time, released
// (reused) when the hook returns.
sl_wifi_buffer_t rx_buffer;

void nwp_irq_handler() {
  if (!event_task) return;
  BaseType_t woken = pdFALSE;
  vTaskNotifyGiveIndexedFromISR(event_task, 0, &woken);
  portYIELD_FROM_ISR(woken);
}

sim::nwp::detail::Callback callback_of(bool scan) {
  auto& m = sim::nwp::detail::model();
  std::lock_guard<std::mutex> guard(m.mutex);
  return scan ? m.scan_callback : m.stats_callback;
}

void deliver_scan_done(const Event& e) {
  auto cb = callback_of(true);
  if (!cb.function) return;
  if (e.status != SL_STATUS_OK) {
    uint32_t status = e.status;
    cb.function(SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION, &status, sizeof status, cb.arg);
    return;
  }
  // The results travel with the event as well; the stored copy is the one
  // callers fetch.
  std::vector<sl_wifi_extended_scan_result_t> results;
  {
    auto& m = sim::nwp::detail::model();
    std::lock_guard<std::mutex> guard(m.mutex);
    results = m.stored_results;
  }
  cb.function(SL_WIFI_SCAN_RESULT_EVENT, results.data(), uint32_t(results.size() * sizeof results[0]), cb.arg);
}

void deliver_module_state(const Event& e) {
  auto cb = callback_of(false);
  if (!cb.function) return;
  sl_wifi_module_state_stats_t report = e.report;
  cb.function(SL_WIFI_STATS_MODULE_STATE_EVENT, &report, sizeof report, cb.arg);
}

void deliver_frame(const Event& e) {
  {
    auto& m = sim::nwp::detail::model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!m.associated) return;  // left the network since it arrived
    ++m.frames_received;
  }
  memset(rx_buffer.descriptor, 0, sizeof rx_buffer.descriptor);
  rx_buffer.descriptor[0] = uint8_t(e.frame.size());
  rx_buffer.descriptor[1] = uint8_t(e.frame.size() >> 8);
  memcpy(rx_buffer.data, e.frame.data(), e.frame.size());
  sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &rx_buffer);
}

void event_thread(void*) {
  for (;;) {
    ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
    while (auto e = sim::nwp::detail::take_event()) {
      switch (e->kind) {
        case Event::Kind::kScanDone: deliver_scan_done(*e); break;
        case Event::Kind::kModuleState: deliver_module_state(*e); break;
        case Event::Kind::kFrame: deliver_frame(*e); break;
        case Event::Kind::kBle: sim::nwp::ble::run_events(); break;
      }
    }
  }
}

}  // namespace

namespace sim::nwp::detail {

void start_event_thread() {
  if (event_task) return;
  constexpr uint32_t kWords = NWP_EVENT_TASK_STACK / sizeof(StackType_t);
  auto* stack = static_cast<StackType_t*>(memmgr_alloc_from_pool(NWP_EVENT_TASK_STACK));
  auto* tcb = static_cast<StaticTask_t*>(memmgr_alloc_from_pool(sizeof(StaticTask_t)));
  event_task = xTaskCreateStatic(event_thread, "NwpEvents", kWords, nullptr, NWP_EVENT_TASK_PRIORITY, stack, tcb);
  NVIC_SetVector(NWP_IRQ, nwp_irq_handler);
  NVIC_SetPriority(NWP_IRQ, NWP_IRQ_PRIORITY);
  NVIC_EnableIRQ(NWP_IRQ);
  // Events queued before the thread existed.
  NVIC_SetPendingIRQ(NWP_IRQ);
}

void forget_event_thread() { event_task = nullptr; }

}  // namespace sim::nwp::detail
