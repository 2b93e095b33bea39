#include "ble_worker.h"

#include "omek_log.h"

#define TAG "BleWorker"

namespace {
struct Worker {
  BleConnectionChangedCallback callback;
  void* context;
  BleServiceRegistry* registry;
};
Worker* worker = nullptr;
}  // namespace

bool ble_worker_init(BleConnectionChangedCallback callback, void* context) {
  if (worker == nullptr) {
    worker = new Worker{};
    worker->registry = ble_service_registry_alloc();
  }
  worker->callback = callback;
  worker->context = context;
  return true;
}

bool ble_worker_exists(void) { return worker != nullptr; }

bool ble_worker_start(void) {
  OMEK_LOG_W(TAG, "The radio side is not available, not advertising");
  return false;
}

void ble_worker_stop(void) {}

bool ble_worker_forget_pairing(void) { return false; }

bool ble_worker_pairing_exists(void) { return false; }

bool ble_worker_register_service(BleServiceObject* service, void*) {
  if (worker == nullptr) return false;
  return ble_service_registry_add_service_entry(worker->registry, service);
}

BleServiceRegistry* ble_worker_registry(void) { return worker ? worker->registry : nullptr; }

void ble_worker_reset_for_test(void) {
  if (worker == nullptr) return;
  ble_service_registry_free(worker->registry);
  delete worker;
  worker = nullptr;
}
