/*
 * Carries Bluetooth events from the SDK's callbacks to one worker thread and handles them there. A
 * callback passes its record to ble_worker_spawn_event, which copies it into a queue;
 * processor_drain takes it out, handle_event decodes it, and a handler acts on the BleDevice.
 * Requests from the service thread enter the same event loop as a custom event, and the caller
 * waits for the result. ble_worker_init must come first, then ble_worker_start; ble_worker_stop
 * posts an Exit event and joins the thread. All of it hangs on the single ble_worker_instance.
 */
#include "ble_worker.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "ble_device.h"
#include "ble_transport.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_sync.h"
#include "omek_thread.h"
#include "rsi_ble.h"

#define TAG "BleWorker"
#define TAG_EVENT "BleEvent"
#define TAG_NWP "BleNWP"
#define TAG_GAP "BleGAPEvent"
#define TAG_GATT "BleGATTEvent"
#define TAG_SMP "BleSMPEvent"

// Worker loop custom events.
#define BLE_WORKER_EVENT_KEPT 1u      // an Exit or Disconnected kept aside from a full queue
// A separate bit from KEPT, because both can be pending in the loop and arrive in a single
// callback.
#define BLE_WORKER_EVENT_REQUEST 2u   // a request of the BLE service thread
// Lives in the api_lock event flag, not in the loop's custom events, so sharing the value 1 with
// KEPT is no clash.
#define BLE_WORKER_READY 1u           // api_lock bit: the thread is ready

// The queue carries pointers to these. event_alloc makes one and whoever takes it out must call
// event_free; `data` is null when data_size is 0.
typedef struct {
  BleIncomingNwpEventType type;
  uint32_t data_size;
  uint8_t* data;
} BleIncomingNwpEvent;

// `lock` guards `run`, `event_loop` and the kept fields. `run` is true only between
// processor_subscribe and processor_unsubscribe, and event_loop may be used only while it is.
typedef struct {
  bool run;
  OmekMutex* lock;
  OmekEventLoop* event_loop;
  OmekMessageQueue* event_queue;
  void* context;
  // What a full queue could not take and must not be lost; handled after
  // the queue, Disconnected before Exit.
  bool exit_kept;
  // There is room for one disconnect; a second one that has to be kept overwrites the record of
  // the first.
  bool disconnect_kept;
  uint8_t disconnect_record[7];
} BleIncomingNwpEventProcessor;

// None means that nothing is pending, and run_request then returns without signalling.
typedef enum { BleWorkerRequestNone, BleWorkerRequestForget, BleWorkerRequestName } BleWorkerRequest;

// Created once by ble_worker_init and kept across stops and starts; the event loop is the one
// member that exists only while the thread runs.
struct BleWorker {
  OmekThread* thread;
  OmekEventLoop* event_loop;
  OmekEventFlag* api_lock;
  BleIncomingNwpEventProcessor* event_proc;
  BleTransmitter* transport;
  BleDevice* device;
  BleConnectionChangedCallback on_connection_changed_cb;
  void* on_connection_changed_ctx;
  // Also ends both loops in processor_drain, so no event is handled after the Exit that stopped
  // the worker.
  bool stopping;  // the Exit handler stopped the loop
  // One request of the BLE service thread at a time, run in the worker.
  OmekMutex* request_lock;
  // run_request gives one token for each request it carries out, and request() has to take it
  // back.
  OmekSemaphore* request_done;
  BleWorkerRequest request;
  bool request_result;
  char request_name[BLE_DEVICE_NAME_MAX + 1];
};

namespace {

// Set once the members that the SDK callbacks use exist, and read by those callbacks as well as by
// the public functions.
BleWorker* ble_worker_instance = nullptr;

void lock(OmekMutex* m) { omek_check(omek_mutex_acquire(m, OmekWaitForever) == OmekStatusOk); }

// Every state other than Stopped counts as running.
bool thread_running(BleWorker* w) { return omek_thread_get_state(w->thread) != OmekThreadStateStopped; }

// ------------------------------------------------------------ reports

void ble_worker_invoke_connect_callback(BleWorker* w) {
  // The text lives on this stack frame, so the listener has to copy it if it wants to keep it. The
  // listener runs in the worker thread.
  char text[BLE_DEVICE_ADDRESS_TEXT_SIZE];
  ble_device_peer_address_text(w->device, text);
  if (w->on_connection_changed_cb) w->on_connection_changed_cb(w->on_connection_changed_ctx, true, text);
}

// The buffer is zeroed, so the listener gets a terminated string and not a null pointer.
void ble_worker_invoke_disconnect_callback(BleWorker* w) {
  char text[BLE_DEVICE_ADDRESS_TEXT_SIZE] = {};
  if (w->on_connection_changed_cb) w->on_connection_changed_cb(w->on_connection_changed_ctx, false, text);
}

// ------------------------------------------------------------ handlers
// Each takes the decoded record; false logs "Failed event".

typedef bool (*BleEventHandler)(const BleNwpEventView* e, BleWorker* w);

// Fills the slots of event types that have no action here. Returning false makes handle_event log
// them as failed.
bool ble_event_handler_dummy(const BleNwpEventView*, BleWorker*) { return false; }

// Can run twice for one stop. While a link is still up ble_device_stop returns true and the loop
// goes on; the later Disconnected handler sees the Stopping state and posts Exit again, and the
// second pass ends the loop.
bool ble_event_handler_gap_exit(const BleNwpEventView*, BleWorker* w) {
  OMEK_LOG_I(TAG_GAP, "ble_event_handler_gap_exit");
  if (!ble_device_stop(w->device)) return true;  // the disconnect event comes back here
  // Set as well as stopping the loop, because processor_drain may be in the middle of the queue
  // and checks this flag before it takes the next event.
  w->stopping = true;
  omek_event_loop_stop(w->event_loop);
  return true;
}

// The listener is not told yet. It hears of a connection once the link is secured: from the
// encryption handler for a bonded peer, or from the key handler after a new pairing.
bool ble_event_handler_gap_connected(const BleNwpEventView* e, BleWorker* w) {
  if (!ble_device_connection_open(w->device, BleDeviceAddressTypeOrigin, e->addr)) return false;
  BleConnectionContext* c = ble_device_get_connection_context(w->device);
  c->timings = {e->u.timings.interval, e->u.timings.latency, e->u.timings.timeout};
  char text[BLE_DEVICE_ADDRESS_TEXT_SIZE];
  ble_device_base_format_address(e->addr, text);
  OMEK_LOG_I(TAG_GAP, "Connected, address : %s", text);
  return true;
}

// During a stop the Exit event is posted again and the listener is not called. Otherwise the
// listener hears of the disconnect only if the device did close a connection.
bool ble_event_handler_gap_disconnected(const BleNwpEventView* e, BleWorker* w) {
  char text[BLE_DEVICE_ADDRESS_TEXT_SIZE];
  ble_device_base_format_address(e->addr, text);
  OMEK_LOG_I(TAG_GAP, "Disconnect, address : %s", text);
  bool closed = ble_device_connection_close(w->device);
  if (ble_device_get_state(w->device) == BleDeviceStateStopping) {
    // Posted from the thread that empties the queue, so a full queue can't drain while this call
    // waits. Exit is then kept aside after the timeout and isn't lost.
    ble_worker_spawn_event(BleIncomingNwpEventTypeExit, 0, nullptr);
    return closed;
  }
  if (closed) ble_worker_invoke_disconnect_callback(w);
  return closed;
}

bool ble_event_handler_gap_phy_update_complete(const BleNwpEventView* e, BleWorker* w) {
  OMEK_LOG_I(TAG_GAP, "%s", __func__);
  if (!ble_device_is_connected(w->device)) return false;
  ble_device_connection_phy_updated(w->device, e->u.phy.tx, e->u.phy.rx);
  OMEK_LOG_I(TAG_GAP, "Tx Phy rate = 0x%x and Rx Phy rate = 0x%x", unsigned(e->u.phy.tx), unsigned(e->u.phy.rx));
  return true;
}

bool ble_event_handler_gap_connection_update(const BleNwpEventView* e, BleWorker* w) {
  OMEK_LOG_I(TAG_GAP, "%s", __func__);
  BleConnectionContext* c = ble_device_get_connection_context(w->device);
  // A null context is how this handler learns that there is no connection, so it needs no separate
  // check.
  if (c == nullptr) return false;
  c->timings = {e->u.timings.interval, e->u.timings.latency, e->u.timings.timeout};
  OMEK_LOG_I(TAG_GAP,
             "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, Supervision Timeout = %d",
             int(c->timings.interval), int(c->timings.latency), int(c->timings.timeout));
  return true;
}

bool ble_event_handler_gap_length_change(const BleNwpEventView* e, BleWorker* w) {
  OMEK_LOG_I(TAG_GAP, "%s", __func__);
  if (!ble_device_is_connected(w->device)) return false;
  BleConnectionDataLength l = {e->u.length.max_tx_octets, e->u.length.max_tx_time, e->u.length.max_rx_octets,
                               e->u.length.max_rx_time};
  ble_device_connection_length_updated(w->device, &l);
  return true;
}

bool ble_event_handler_gap_receive_remote_features(const BleNwpEventView* e, BleWorker* w) {
  OMEK_LOG_I(TAG_GAP, "%s", __func__);
  BleConnectionContext* c = ble_device_get_connection_context(w->device);
  if (c == nullptr) return false;
  // The length comes from the destination, so the view's feature array must be at least that long.
  memcpy(c->peer.features, e->u.features, sizeof c->peer.features);
  return true;
}

bool ble_event_handler_gatt_read_request_event(const BleNwpEventView* e, BleWorker* w) {
  if (!ble_device_is_connected(w->device)) return false;
  return ble_device_process_read_request(w->device, e->addr, e->u.read.type, e->u.read.handle, e->u.read.offset);
}

// Only write requests reach the device. The other packet types are logged and return false, so
// they also show up as failed events.
bool ble_event_handler_gatt_write_event(const BleNwpEventView* e, BleWorker* w) {
  switch (e->u.write.pkt_type) {
    case BLE_NWP_WRITE_REQUEST: {
      if (!ble_device_is_connected(w->device)) return false;
      uint16_t handle = e->u.write.handle;
      bool ok = ble_device_process_write_request(w->device, e->addr, handle, e->u.write.length, e->u.write.value);
      // 29 is the Uart Tx CCCD and 31 the Uart Cnt value when the built-in services are registered
      // in index order from handle 1. The two checks only write log lines and have no effect on
      // the result.
      if (handle == 29) OMEK_LOG_W(TAG_GATT, "Subscribed!");
      if (handle == 31) OMEK_LOG_W(TAG_GATT, "Session modified!");
      return ok;
    }
    case BLE_NWP_WRITE_CMD: OMEK_LOG_W(TAG_GATT, "CMD event"); return false;
    case BLE_NWP_WRITE_NOTIFICATION: OMEK_LOG_W(TAG_GATT, "Notification event"); return false;
    case BLE_NWP_WRITE_INDICATION: OMEK_LOG_W(TAG_GATT, "Indication event"); return false;
    default: return false;
  }
}

bool ble_event_handler_gatt_mtu(const BleNwpEventView* e, BleWorker* w) {
  if (!ble_device_is_connected(w->device)) return false;
  ble_device_set_mtu(w->device, e->u.mtu);
  return true;
}

bool ble_event_handler_smp_response(const BleNwpEventView*, BleWorker* w) {
  OMEK_LOG_I(TAG_SMP, "%s", __func__);
  if (!ble_device_is_connected(w->device)) return false;
  // With a pairing already stored, the link is dropped and the peer's pairing attempt gets no
  // capabilities in reply.
  if (ble_device_is_paired(w->device)) {
    OMEK_LOG_W(TAG_SMP, "Device is paired, remove previous pairing!");
    return ble_device_disconnect(w->device);
  }
  ble_device_response_pairing_capabilities(w->device);
  return true;
}

// Passed as a callback to ble_device_connection_update with the worker as its context, which is
// why the cast is to BleWorker.
void notifications_enable(void* context) {
  auto* w = static_cast<BleWorker*>(context);
  ble_transmitter_enable_notifications(w->transport);
}

// Takes the raw record in addition to the view, because the device needs the SDK's own structure.
// For a peer that isn't bonded yet, the connect callback waits for the security keys.
bool ble_event_handler_smp_encrypt_started(const BleNwpEventView*, BleWorker* w, const uint8_t* record) {
  OMEK_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_encrypt_started");
  if (!ble_device_is_connected(w->device)) return false;
  // Read before the device handles the encryption start, so it tells whether the pairing existed
  // when the event came in.
  bool bonded = ble_device_is_paired(w->device);
  rsi_bt_event_encryption_enabled_t data;
  memcpy(&data, record, sizeof data);
  ble_device_handle_encryption_start(w->device, &data);
  memset(&data, 0, sizeof data);
  ble_device_connection_update(w->device, w->event_loop, notifications_enable, w);
  // A bonded peer is secured now that its link is encrypted with the stored key.
  if (bonded) ble_worker_invoke_connect_callback(w);
  return true;
}

// The peer's request is answered first. Pairing is then asked for only if none is stored, and a
// failed answer ends the handler before that.
bool ble_event_handler_smp_ltk_request(const BleNwpEventView*, BleWorker* w) {
  OMEK_LOG_I(TAG_SMP, "%s", __func__);
  if (!ble_device_send_encryption_response(w->device)) return false;
  if (!ble_device_is_paired(w->device)) ble_device_request_pairing(w->device);
  return true;
}

bool ble_event_handler_smp_security_keys(const BleNwpEventView*, BleWorker* w, const uint8_t* record) {
  OMEK_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_security_keys");
  if (!ble_device_is_connected(w->device)) return false;
  rsi_bt_event_le_security_keys_t keys;
  memcpy(&keys, record, sizeof keys);
  bool saved = ble_device_handle_security_keys(w->device, &keys);
  memset(&keys, 0, sizeof keys);
  // If the keys weren't stored the listener hears nothing, so a reported connection from this path
  // means that they were saved.
  if (!saved) return false;
  OMEK_LOG_I(TAG_SMP, "RPA keys saved");
  ble_worker_invoke_connect_callback(w);
  return true;
}

// A failed pairing ends the connection, so the link doesn't stay up unsecured.
bool ble_event_handler_smp_pairing_failed(const BleNwpEventView*, BleWorker* w) {
  OMEK_LOG_I(TAG_SMP, "%s", __func__);
  return ble_device_disconnect(w->device);
}

// Indexed directly by event type, so the order must follow BleIncomingNwpEventType. The two null
// slots are never called because handle_event deals with those types before it gets to the table.
const BleEventHandler event_handlers[BleIncomingNwpEventTypeCount] = {
    ble_event_handler_dummy,
    ble_event_handler_gap_exit,
    ble_event_handler_gap_connected,
    ble_event_handler_gap_disconnected,
    ble_event_handler_gap_phy_update_complete,
    ble_event_handler_gap_connection_update,
    ble_event_handler_gap_length_change,
    ble_event_handler_gap_receive_remote_features,
    ble_event_handler_gatt_read_request_event,
    ble_event_handler_gatt_write_event,
    ble_event_handler_dummy,
    ble_event_handler_gatt_mtu,
    ble_event_handler_smp_response,
    nullptr,  // SmpEncryptStarted: takes the record
    ble_event_handler_smp_ltk_request,
    nullptr,  // SmpSecurityKeys: takes the record
    ble_event_handler_smp_pairing_failed,
};

// Decodes first, so a handler runs only on a record the decoder accepted. A failure is logged and
// the worker goes on with the next event.
void handle_event(BleWorker* w, BleIncomingNwpEventType type, const uint8_t* data, uint32_t size) {
  BleNwpEventView view;
  BleNwpEventDecode r = ble_nwp_event_decode(type, data, size, &view);
  bool ok;
  // This result belongs to writes. The branch reads the address and handle from the view although
  // decoding failed, so the decoder must fill them in before it reports this error.
  if (r == BleNwpEventDecodeBadLength) {
    // The client hears at once that its write was refused.
    OMEK_LOG_W(TAG_GATT, "Write to %04X refused: %s", unsigned(view.u.write.handle), ble_nwp_event_decode_name(r));
    // Without a connection there is no client to answer.
    if (ble_device_is_connected(w->device))
      (void)rsi_ble_att_error_response(view.addr, view.u.write.handle, RSI_BLE_ATT_OPCODE_WRITE_REQ,
                                       RSI_BLE_ATT_ERR_INVALID_VALUE_LENGTH);
    ok = false;
  } else if (r != BleNwpEventDecodeOk) {
    OMEK_LOG_W(TAG_EVENT, "Event %d refused: %s", int(type), ble_nwp_event_decode_name(r));
    ok = false;
  } else if (type == BleIncomingNwpEventTypeSmpEncryptStarted) {
    ok = ble_event_handler_smp_encrypt_started(&view, w, data);
  } else if (type == BleIncomingNwpEventTypeSmpSecurityKeys) {
    ok = ble_event_handler_smp_security_keys(&view, w, data);
  } else {
    // The type is within the table here: processor_drain checks queued events, and the kept ones
    // use fixed types.
    ok = event_handlers[type](&view, w);
  }
  if (!ok) OMEK_LOG_W(TAG_EVENT, "Failed event: %d, sz: %d", int(type), int(size));
}

// ------------------------------------------------------------ processor

BleIncomingNwpEvent* event_alloc(BleIncomingNwpEventType type, uint32_t data_size, const void* data) {
  auto* e = static_cast<BleIncomingNwpEvent*>(omek_calloc(1, sizeof(BleIncomingNwpEvent)));
  e->type = type;
  e->data_size = data_size;
  // Exit comes with size 0 and a null pointer, so neither the allocation nor the copy may run for
  // it. For the rest, the copy lets the SDK reuse its buffer once the callback returns.
  if (data_size) {
    e->data = static_cast<uint8_t*>(omek_malloc(data_size));
    memcpy(e->data, data, data_size);
  }
  return e;
}

// Records may hold keys (SMP): wiped before the memory goes.
void event_free(BleIncomingNwpEvent* e) {
  if (e->data) {
    // Writing through a volatile pointer stops the compiler from dropping the zeroing as dead
    // stores ahead of the free.
    volatile uint8_t* p = e->data;
    for (uint32_t i = 0; i < e->data_size; i++) p[i] = 0;
    omek_free(e->data);
  }
  omek_free(e);
}

// The caller holds the processor's lock, so no new event can slip in between emptying the queue
// and clearing the flags.
void processor_drop_queued(BleIncomingNwpEventProcessor* p) {
  BleIncomingNwpEvent* e = nullptr;
  while (omek_message_queue_get(p->event_queue, &e, 0) == OmekStatusOk) event_free(e);
  p->exit_kept = false;
  p->disconnect_kept = false;
}

// Worker thread: the queued events in order, then what was kept aside.
void processor_drain(BleWorker* w) {
  BleIncomingNwpEventProcessor* p = w->event_proc;
  BleIncomingNwpEvent* e = nullptr;
  // The queue is read without the processor's lock, so a sender that holds it while waiting for
  // space can still get its slot. Events left over after a stop are freed by
  // processor_unsubscribe.
  while (!w->stopping && omek_message_queue_get(p->event_queue, &e, 0) == OmekStatusOk) {
    // The type is used as an index into event_handlers, so it is checked first.
    omek_check(e->type > BleIncomingNwpEventTypeUnknown && e->type < BleIncomingNwpEventTypeCount);
    handle_event(w, e->type, e->data, e->data_size);
    event_free(e);
  }
  // Takes one kept event per pass. With both kept, the first pass handles Disconnected, the second
  // Exit, and the third would find nothing and leave. A handler may keep a new event aside
  // meanwhile, and the next pass picks it up.
  while (!w->stopping) {
    lock(p->lock);
    bool disconnect = std::exchange(p->disconnect_kept, false);
    // Copied under the lock, because another disconnect could overwrite the record while this one
    // is being handled.
    uint8_t record[sizeof p->disconnect_record];
    memcpy(record, p->disconnect_record, sizeof record);
    // If a disconnect was taken in this pass, the exchange is skipped and exit_kept stays set for
    // the next one.
    bool exit = !disconnect && std::exchange(p->exit_kept, false);
    // Released before handling: the Disconnected handler may call ble_worker_spawn_event, which
    // takes the same lock.
    omek_mutex_release(p->lock);
    if (disconnect) handle_event(w, BleIncomingNwpEventTypeDisconnected, record, sizeof record);
    else if (exit) handle_event(w, BleIncomingNwpEventTypeExit, nullptr, 0);
    else break;
  }
}

// One call empties the whole queue, not just a single entry.
void processor_queue_callback(void*, void* context) { processor_drain(static_cast<BleWorker*>(context)); }

void run_request(BleWorker* w);

// The request goes first. If Exit is pending too, its caller gets an answer before the loop stops
// and doesn't have to wait for the timeout.
void worker_custom_event_callback(uint32_t events, void* context) {
  auto* w = static_cast<BleWorker*>(context);
  if (events & BLE_WORKER_EVENT_REQUEST) run_request(w);
  if (events & BLE_WORKER_EVENT_KEPT) processor_drain(w);
}

void processor_subscribe(BleWorker* w) {
  BleIncomingNwpEventProcessor* p = w->event_proc;
  lock(p->lock);
  // Set together with `run` under the lock, so a sender that sees `run` true also finds a loop it
  // can signal.
  p->event_loop = w->event_loop;
  p->run = true;
  omek_mutex_release(p->lock);
  omek_event_loop_subscribe_message_queue(w->event_loop, p->event_queue, OmekEventLoopEventIn, processor_queue_callback, w);
}

// After this returns, new events are discarded and request() runs its work in the calling thread.
// Only then may the loop be freed.
void processor_unsubscribe(BleWorker* w) {
  BleIncomingNwpEventProcessor* p = w->event_proc;
  omek_event_loop_unsubscribe(w->event_loop, p->event_queue);
  lock(p->lock);
  p->run = false;
  p->event_loop = nullptr;
  // Done in the same locked section that clears `run`, so nothing can be queued after the
  // clean-up.
  processor_drop_queued(p);
  omek_mutex_release(p->lock);
}

// ------------------------------------------------------------ requests

bool forget_pairing(BleWorker* w) {
  // The link goes before the pairing it relies on. The pairing is forgotten even if the disconnect
  // reports failure.
  if (ble_device_is_connected(w->device)) (void)ble_device_disconnect(w->device);
  return ble_device_forget_paired(w->device);
}

// Runs in the worker thread or in request() itself. The result is stored before the semaphore is
// released, since the waiting side reads it right after.
void run_request(BleWorker* w) {
  switch (w->request) {
    case BleWorkerRequestForget: w->request_result = forget_pairing(w); break;
    case BleWorkerRequestName: ble_device_set_name(w->device, w->request_name); w->request_result = true; break;
    // Happens when the caller gave up waiting before the worker got here; no token is given
    // because nobody waits for one.
    case BleWorkerRequestNone: return;
  }
  w->request = BleWorkerRequestNone;
  omek_semaphore_release(w->request_done);
}

// BLE service thread: runs `request` in the worker thread while it runs,
// else here (the device is then touched by nobody else).
bool request(BleWorker* w, BleWorkerRequest what, const char* name = nullptr) {
  // Held until the answer is in, because there is only one slot for the request, its name and its
  // result.
  lock(w->request_lock);
  bool result;
  w->request = what;
  // A longer name is cut to BLE_DEVICE_NAME_MAX characters plus the terminator.
  if (name) snprintf(w->request_name, sizeof w->request_name, "%s", name);
  // Raised under the processor's lock: the loop is not freed meanwhile.
  lock(w->event_proc->lock);
  bool running = w->event_proc->run;
  if (running) omek_event_loop_set_custom_event(w->event_proc->event_loop, BLE_WORKER_EVENT_REQUEST);
  omek_mutex_release(w->event_proc->lock);
  if (!running) {
    // run_request releases the semaphore here too. The token is taken back at once, or the next
    // request would find it and return before its own work was done.
    run_request(w);
    (void)omek_semaphore_acquire(w->request_done, 0);
    result = w->request_result;
  } else {
    // Must not be reached from the worker thread, for example from the connection callback: the
    // loop couldn't run the request while it waits here, so the call would last the full timeout
    // and fail.
    if (omek_semaphore_acquire(w->request_done, omek_ms_to_ticks(BLE_WORKER_REQUEST_TIMEOUT_MS)) == OmekStatusOk) {
      result = w->request_result;
    } else {
      OMEK_LOG_W(TAG, "Worker did not take request %d", int(what));
      // Withdrawn, so a worker that comes to the event later finds None and does nothing.
      w->request = BleWorkerRequestNone;
      result = false;
    }
  }
  omek_mutex_release(w->request_lock);
  return result;
}

// ------------------------------------------------------------ thread

int32_t ble_worker_thread_callback(void* context) {
  auto* w = static_cast<BleWorker*>(context);
  OMEK_LOG_I(TAG, "Worker Thread Start");
  // The same worker object is started again after a stop, so the flag may still be set from the
  // last run.
  w->stopping = false;
  (void)ble_device_start(w->device);
  w->event_loop = omek_event_loop_alloc();
  omek_event_loop_set_custom_event_callback(w->event_loop, worker_custom_event_callback, w);
  ble_transmitter_subscribe(w->transport, w->event_loop, w);
  processor_subscribe(w);
  // Set once events can be queued, and also if the device failed to start; ble_worker_start looks
  // at the device state to tell the difference.
  omek_event_flag_set(w->api_lock, BLE_WORKER_READY);
  omek_event_loop_run(w->event_loop);
  // The processor is detached before the loop is freed, because senders in other threads use the
  // loop pointer for as long as `run` is true.
  processor_unsubscribe(w);
  ble_transmitter_unsubscribe(w->transport, w->event_loop);
  omek_event_loop_free(w->event_loop);
  w->event_loop = nullptr;
  return 0;
}

// ------------------------------------------------------------ SDK callbacks
// The SDK's event context: copy and queue, nothing else.

void on_enhance_connect(rsi_ble_event_enhance_conn_status_t* e) {
  // The number is how many bytes event_alloc reads from the SDK's record, so in each of these
  // callbacks it must not exceed the size of the structure.
  ble_worker_spawn_event(BleIncomingNwpEventTypeConnected, 30, e);
}
void on_disconnect(rsi_ble_event_disconnect_t* e, uint16_t) {
  // Seven bytes, the same as disconnect_record, so a disconnect that is kept aside loses nothing.
  ble_worker_spawn_event(BleIncomingNwpEventTypeDisconnected, 7, e);
}
void on_phy_update(rsi_ble_event_phy_update_t* e) {
  ble_worker_spawn_event(BleIncomingNwpEventTypePhyUpdateComplete, 8, e);
}
void on_conn_update(rsi_ble_event_conn_update_t* e, uint16_t) {
  ble_worker_spawn_event(BleIncomingNwpEventTypeConnUpdate, 12, e);
}
void on_data_length(rsi_ble_event_data_length_update_t* e) {
  ble_worker_spawn_event(BleIncomingNwpEventTypeDataLengthChange, 14, e);
}
void on_remote_features(rsi_ble_event_remote_features_t* e) {
  ble_worker_spawn_event(BleIncomingNwpEventTypeReceiveRemoteFeatures, 14, e);
}
void on_more_data(rsi_ble_event_le_dev_buf_ind_t*) {
  // Goes straight to the transmitter in the SDK's context, without passing through the queue.
  if (ble_worker_instance) ble_transmitter_need_more_data(ble_worker_instance->transport);
}
void on_read_request(uint16_t, rsi_ble_read_req_t* e) { ble_worker_spawn_event(BleIncomingNwpEventTypeReadRequest, 12, e); }
// Copies the same number of bytes however short the write is; the decoder checks the length later.
void on_write(uint16_t, rsi_ble_event_write_t* e) { ble_worker_spawn_event(BleIncomingNwpEventTypeWrite, 251, e); }
void on_mtu(rsi_ble_event_mtu_t* e) { ble_worker_spawn_event(BleIncomingNwpEventTypeMtu, 8, e); }
void on_indicate_confirmation(uint16_t status, rsi_ble_set_att_resp_t*) {
  if (status != 0) OMEK_LOG_W(TAG_NWP, "Indicate_CB: %d", int(status));
  // Called for a failed status too, so the transmitter learns that the indication is over either
  // way.
  if (ble_worker_instance) ble_transmitter_indication_done(ble_worker_instance->transport);
}
void on_smp_response(rsi_bt_event_smp_resp_t* e) { ble_worker_spawn_event(BleIncomingNwpEventTypeSmpResponse, 12, e); }
void on_encrypt_started(uint16_t status, rsi_bt_event_encryption_enabled_t* e) {
  // A failed start carries no key worth keeping.
  if (status != 0) {
    // Nothing is queued, so the encryption handler doesn't run and no connection is reported.
    OMEK_LOG_W(TAG_NWP, "Encryption start failed: %d", int(status));
    return;
  }
  ble_worker_spawn_event(BleIncomingNwpEventTypeSmpEncryptStarted, 36, e);
}
void on_ltk_request(rsi_bt_event_le_ltk_request_t* e) { ble_worker_spawn_event(BleIncomingNwpEventTypeSmpLtkRequest, 18, e); }
void on_security_keys(rsi_bt_event_le_security_keys_t* e) {
  ble_worker_spawn_event(BleIncomingNwpEventTypeSmpSecurityKeys, 80, e);
}
void on_smp_failed(uint16_t, rsi_bt_event_smp_failed_t* e) {
  ble_worker_spawn_event(BleIncomingNwpEventTypeSmpPairingFailed, 6, e);
}

// Each use defines a function that logs its own name, so an event nobody handles leaves a trace in
// the log.
#define NOT_IMPLEMENTED(name) \
  void name(void*) { OMEK_LOG_W(TAG_NWP, "%s - not implemented!", #name); }
NOT_IMPLEMENTED(rsi_ble_gap_on_adv_report_event)
NOT_IMPLEMENTED(rsi_ble_gap_event_le_ping_time_expired_event_dummy)
NOT_IMPLEMENTED(rsi_ble_gap_on_directed_adv_report_event_dummy)
NOT_IMPLEMENTED(rsi_ble_gap_on_remote_conn_params_request_event_dummy)
NOT_IMPLEMENTED(rsi_ble_gatt_client_events_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_request_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_passkey_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_passkey_display_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_sc_passkey_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_cli_smp_response_event_dummy)
NOT_IMPLEMENTED(rsi_ble_smp_on_sc_method_dummy)

void ble_nwp_core_config_callbacks() {
  // The SDK tells these callbacks apart by position alone, so the order of the arguments matters
  // in each of the registration calls.
  rsi_ble_gap_register_callbacks(rsi_ble_gap_on_adv_report_event, nullptr, on_disconnect,
                                 rsi_ble_gap_event_le_ping_time_expired_event_dummy, on_phy_update, on_data_length,
                                 on_enhance_connect, rsi_ble_gap_on_directed_adv_report_event_dummy, on_conn_update,
                                 rsi_ble_gap_on_remote_conn_params_request_event_dummy);
  rsi_ble_gap_extended_register_callbacks(on_remote_features, on_more_data);
  rsi_ble_gatt_register_callbacks(on_read_request, on_write, on_mtu, on_indicate_confirmation,
                                  rsi_ble_gatt_client_events_dummy);
  rsi_ble_smp_register_callbacks(rsi_ble_smp_on_request_dummy, on_smp_response, rsi_ble_smp_on_passkey_dummy,
                                 on_smp_failed, on_encrypt_started, rsi_ble_smp_on_passkey_display_dummy,
                                 rsi_ble_smp_on_sc_passkey_dummy, on_ltk_request, on_security_keys,
                                 rsi_ble_smp_on_cli_smp_response_event_dummy, rsi_ble_smp_on_sc_method_dummy);
}

// Zeroed memory leaves `run` false, so events are discarded until the thread has subscribed.
BleIncomingNwpEventProcessor* processor_alloc(BleWorker* w) {
  auto* p = static_cast<BleIncomingNwpEventProcessor*>(omek_calloc(1, sizeof(BleIncomingNwpEventProcessor)));
  p->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  p->event_queue = omek_message_queue_alloc(BLE_WORKER_QUEUE_LENGTH, sizeof(BleIncomingNwpEvent*));
  p->context = w;
  return p;
}

}  // namespace

// ================================================================ public

void ble_worker_spawn_event(BleIncomingNwpEventType type, uint32_t data_size, const void* data) {
  omek_check(type > BleIncomingNwpEventTypeUnknown && type < BleIncomingNwpEventTypeCount);
  BleWorker* w = ble_worker_instance;
  // An event without a worker is treated as a program error, so ble_worker_init must have come
  // first.
  omek_check(w != nullptr);
  BleIncomingNwpEventProcessor* p = w->event_proc;
  // Held during the wait for a queue slot as well, so the worker can't detach and free its loop
  // while this call may still signal it.
  lock(p->lock);
  if (!p->run) {
    omek_mutex_release(p->lock);
    OMEK_LOG_W(TAG_EVENT, "Processor stopped, discard event: %d", int(type));
    return;
  }
  bool must_keep = type == BleIncomingNwpEventTypeExit || type == BleIncomingNwpEventTypeDisconnected;
  bool kept_pending = p->exit_kept || p->disconnect_kept;
  bool queued = false;
  // Once something is kept aside the queue takes no new events, since those would be handled ahead
  // of the older kept one. Until it is handled, further Exit and Disconnected events are kept too
  // and the other types are dropped.
  if (!kept_pending) {
    BleIncomingNwpEvent* e = event_alloc(type, data_size, data);
    queued = omek_message_queue_put(p->event_queue, &e, omek_ms_to_ticks(BLE_WORKER_ENQUEUE_TIMEOUT_MS)) == OmekStatusOk;
    // Ownership passes to the queue only if the put succeeded.
    if (!queued) event_free(e);
  }
  if (!queued && must_keep) {
    // Never lost: kept aside and handled after the queue.
    if (type == BleIncomingNwpEventTypeExit) p->exit_kept = true;
    else {
      p->disconnect_kept = true;
      memset(p->disconnect_record, 0, sizeof p->disconnect_record);
      // A longer record is cut to 7 bytes; a shorter one is padded by the zeroing above.
      memcpy(p->disconnect_record, data, data_size < sizeof p->disconnect_record ? data_size : sizeof p->disconnect_record);
    }
    // The queue may already be empty by now and cause no further callback, so the loop is woken
    // explicitly.
    omek_event_loop_set_custom_event(p->event_loop, BLE_WORKER_EVENT_KEPT);
  }
  omek_mutex_release(p->lock);
  if (!queued && !must_keep) OMEK_LOG_W(TAG_EVENT, "Event queue full, event %d dropped", int(type));
}

// Builds the worker on the first call. Later calls only replace the callback and its context.
bool ble_worker_init(BleConnectionChangedCallback callback, void* context) {
  if (ble_worker_instance == nullptr) {
    auto* w = static_cast<BleWorker*>(omek_calloc(1, sizeof(BleWorker)));
    w->thread = omek_thread_alloc_ex("BleWorker", BLE_WORKER_STACK, ble_worker_thread_callback, w);
    w->api_lock = omek_event_flag_alloc();
    w->event_proc = processor_alloc(w);
    w->transport = ble_transmitter_alloc();
    w->request_lock = omek_mutex_alloc(OmekMutexTypeNormal);
    // Starts without a token, so the first request really waits for its answer.
    w->request_done = omek_semaphore_alloc(1, 0);
    // Published before the SDK callbacks are registered, because ble_worker_spawn_event insists on
    // an instance.
    ble_worker_instance = w;
    ble_nwp_core_config_callbacks();
    w->device = ble_device_alloc(w->transport);
    // Called directly and not through request(), since the thread hasn't been started yet.
    ble_device_set_name(w->device, BLE_DEVICE_DEFAULT_NAME);
  }
  ble_worker_instance->on_connection_changed_cb = callback;
  ble_worker_instance->on_connection_changed_ctx = context;
  return true;
}

bool ble_worker_exists(void) { return ble_worker_instance != nullptr; }

// Blocks until the worker thread is ready. False can also mean that the thread runs but the device
// neither advertises nor is connected, and ble_worker_stop still applies then.
bool ble_worker_start(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return false;
  if (!thread_running(w)) {
    // Cleared before the thread starts, so the wait can't be satisfied by a bit left from an
    // earlier run.
    omek_event_flag_clear(w->api_lock, BLE_WORKER_READY);
    omek_thread_start(w->thread);
    (void)omek_event_flag_wait(w->api_lock, BLE_WORKER_READY, OmekFlagWaitAny, OmekWaitForever);
  }
  BleDeviceState s = ble_device_get_state(w->device);
  return s == BleDeviceStateAdvertising || s == BleDeviceStateConnected;
}

// Returns once the thread has ended, which includes waiting for a connected peer's disconnect
// event. It can't be called from the worker thread, which would be joining itself.
void ble_worker_stop(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr || !thread_running(w)) return;
  // Exit is one of the two events that a full queue can't drop, so the join doesn't depend on
  // there being space.
  ble_worker_spawn_event(BleIncomingNwpEventTypeExit, 0, nullptr);
  (void)omek_thread_join(w->thread);
  OMEK_LOG_I(TAG, "BLE Stopped");
}

bool ble_worker_forget_pairing(void) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return false;
  return request(w, BleWorkerRequestForget);
}

// Asks the device in the calling thread, without going through request(); false also when there is
// no worker.
bool ble_worker_pairing_exists(void) {
  BleWorker* w = ble_worker_instance;
  return w != nullptr && ble_device_is_paired(w->device);
}

bool ble_worker_register_service(BleServiceObject* service, void*) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return false;
  return ble_device_register_service(w->device, service);
}

// Runs in the caller's thread and returns nothing, so without a worker the data is dropped
// silently.
void ble_worker_send(uint16_t handle, uint32_t data_size, const uint8_t* data, uint8_t cccd_value) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return;
  ble_device_send_data(w->device, handle, data_size, data, cccd_value);
}

void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return;
  ble_device_receive_confirm(w->device, handle, cccd_value);
}

// May block for up to BLE_WORKER_REQUEST_TIMEOUT_MS while the worker runs, and a timeout shows
// only in the log.
void ble_worker_set_name(const char* name) {
  BleWorker* w = ble_worker_instance;
  if (w == nullptr) return;
  (void)request(w, BleWorkerRequestName, name);
}

BleServiceRegistry* ble_worker_registry(void) {
  return ble_worker_instance ? ble_device_registry(ble_worker_instance->device) : nullptr;
}

// Clears only the pointer, so the next ble_worker_init builds a new worker; the old one isn't
// stopped or freed.
void ble_worker_reset_for_test(void) { ble_worker_instance = nullptr; }
