/*
 * Runs the BLE service as one event-loop thread between the host link and the BLE worker. A system
 * frame from the host is copied into a single mailbox and raised as an event; the service thread
 * then looks its command up in a table, and the handler builds any reply in that same buffer.
 * Service frames bypass the mailbox and go to the GATT service object they address. A lost link
 * becomes an injected Deinit request on the command path, while connection changes from the worker
 * travel through their own queue and frame buffer.
 */
#include "ble.h"

#include <string.h>

#include <atomic>

#include "ble_worker.h"
#include "intercom.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"

#define TAG "BLE_917"

// Ties a command table to the function that finds the frame to run. The table is held by pointer,
// not copied, so it must outlive the engine.
struct BleCommandEngine {
  uint8_t commands_count;
  const BleCommandItem* commands;
  BleCommandEngineExtractFrame extract_frame;
  Ble* ble;
};

struct Ble {
  // Atomic because the service thread writes it while ble_get_status may read it from another
  // thread.
  std::atomic<uint8_t> status;
  OmekMutex* ble_lock;
  // Guards the mailbox from the moment a frame is written until its handler has finished. It is a
  // semaphore and not a mutex because the receive context takes it and the service thread gives it
  // back.
  OmekSemaphore* mailbox_lock;
  BleIntercomFrameGeneric mailbox;
  BleCommandEngine* engine;
  OmekMessageQueue* message_queue;
  OmekEventLoop* event_loop;
  Intercom* intercom;
  IntercomChannel* intercom_ch;
  const char* error;
  BleServiceObject* services[BLE_SERVICE_COUNT];
  char remote_device_address[BLE_ADDRESS_TEXT_SIZE];
  BleServicePostProcessCallback service_post_process_callback;
  // Connection changes from the worker, and the SetStatus frame built from
  // each (its own buffer: the mailbox may be held by a received frame).
  OmekMessageQueue* report_queue;
  uint8_t status_frame[sizeof(BleIntercomFrameHeader) + BLE_STATUS_DATA_SIZE];
};

// Queued by value, so the worker's address text need not outlive the callback that reported it.
struct BleConnectionReport {
  uint8_t connected;
  char address[BLE_ADDRESS_TEXT_SIZE];
};

namespace {

// Stays null until ble_alloc has finished, so a reader sees either nothing or a fully built
// service.
std::atomic<Ble*> instance{nullptr};

void set_status(Ble* ble, BleServiceStatus status) { ble->status = status; }

// ------------------------------------------------------------ sending
bool send_mailbox(Ble* ble, BleIntercomFrameType type) {
  BleIntercomFrameGeneric* f = &ble->mailbox;
  f->header.source = BleIntercomFrameSourceSystem;
  f->header.frame_type = type;
  // The limit is 1004 - 14 = 990 data bytes. A request that passed the frame check is already
  // within it, so a handler that leaves data_size alone cannot trip this; one that sets it must
  // stay within 990.
  omek_check(f->header.data_size <= BLE_INTERCOM_FRAME_MAX - sizeof(BleIntercomFrameHeader));
  size_t total = sizeof(BleIntercomFrameHeader) + f->header.data_size;
  if (ble->intercom_ch == nullptr) return false;
  // May block the service thread for up to BLE_SEND_TIMEOUT_MS. A partial send counts as failure.
  return intercom_tx(ble->intercom_ch, f, total, omek_ms_to_ticks(BLE_SEND_TIMEOUT_MS)) == total;
}

bool respond(Ble* ble) { return send_mailbox(ble, BleIntercomFrameTypeResponse); }

// Fills a 19-byte payload: the status at offset 0 and the 18-byte address text from offset 1. The
// address is all zeros when no client is connected.
void put_status(Ble* ble, BleIntercomFrameGeneric* f) {
  f->header.result = 1;
  f->header.data_size = BLE_STATUS_DATA_SIZE;
  f->data[0] = ble->status;
  memcpy(f->data + 1, ble->remote_device_address, BLE_ADDRESS_TEXT_SIZE);
}

// ------------------------------------------------------------ readiness
void ble_service_init_wait_callback(BleServiceObject*, bool, void* context) {
  auto* ble = static_cast<Ble*>(context);
  // Runs after each processed service and checks the whole set again, so the services may become
  // ready in any order. The first one that is not ready ends the check until the next call.
  for (BleServiceObject* s : ble->services)
    if (!ble_gatt_service_is_ready(s)) return;
  OMEK_LOG_I(TAG, "All services ready");
  set_status(ble, BleServiceStatusReady);
  // Removes itself, so later service processing cannot set the status back to Ready, for example
  // while a client is connected.
  ble->service_post_process_callback = nullptr;
}

// ------------------------------------------------------------ commands
// A value the host changed goes on to the client; the Device Name also
// becomes the advertised name.
void push_to_client(BleServiceObject* service, uint16_t index, uint16_t handle, const uint8_t* data, size_t size,
                    uint8_t cccd_value, void*) {
  if (service->config->index == BleServiceIndexGenericAccess && index == 0) {
    char name[BLE_ATTRIBUTE_VALUE_MAX + 1];
    // The value carries its length separately and need not end in NUL. A 10-byte value holding
    // "Desk" and six zeros gives n = 4; a value without a zero gives n = size, and the NUL is
    // added below.
    size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    memcpy(name, data, n);
    name[n] = 0;
    ble_worker_set_name(name);
  }
  // The client gets the full value with its original size, including anything after a NUL that the
  // advertised name left out.
  ble_worker_send(handle, uint32_t(size), data, cccd_value);
}

void confirm_to_client(BleServiceObject* service, uint16_t index, void*) {
  ble_worker_receive_confirm(service->chars[index].handle, service->chars[index].cccd_value);
}

// The reply only says that the request was taken. Ready comes later, when the post-process
// callback installed here finds every service ready. The three hooks connect each service object
// to the worker: registering, sending a value and confirming a received one.
bool ble_command_init_request(BleIntercomFrameGeneric*, Ble* ble) {
  ble_worker_init(ble_connection_changed_callback, ble);
  for (BleServiceObject* s : ble->services) {
    ble_gatt_service_set_register(s, ble_worker_register_service, nullptr);
    ble_gatt_service_set_update(s, push_to_client, nullptr);
    ble_gatt_service_set_tx_done(s, confirm_to_client, nullptr);
  }
  ble->service_post_process_callback = ble_service_init_wait_callback;
  return respond(ble);
}

// Also reached without a host request, when the link state callback reports a lost link. It sends
// no reply, which is why its table row has no response handler either.
bool ble_command_deinit_request(BleIntercomFrameGeneric*, Ble* ble) {
  ble_worker_stop();
  memset(ble->remote_device_address, 0, sizeof ble->remote_device_address);
  // The services are torn down only on the first pass. A second Deinit finds the Error status,
  // stops the worker again and leaves the service objects alone.
  if (ble->status != BleServiceStatusError) {
    ble->error = "Intercom error";
    set_status(ble, BleServiceStatusError);
    for (BleServiceObject* s : ble->services) ble_gatt_service_deinit(s);
  }
  return true;
}

bool ble_command_enable_request(BleIntercomFrameGeneric* f, Ble* ble) {
  bool started = ble_worker_start();
  // The status changes only if the worker started. With a stored pairing the reply is result 1 and
  // data 4 (Connectable); without one the data is 3 (Advertising).
  if (started)
    set_status(ble, ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising);
  // Without a radio the host learns that nothing started and the status it
  // still has.
  f->header.result = started;
  f->header.data_size = 1;
  f->data[0] = ble->status;
  return respond(ble);
}

bool ble_command_disable_request(BleIntercomFrameGeneric* f, Ble* ble) {
  ble_worker_stop();
  memset(ble->remote_device_address, 0, sizeof ble->remote_device_address);
  // Error outlasts a Disable: the worker is stopped, but the status is not moved back to Ready and
  // no reply goes out.
  if (ble->status == BleServiceStatusError) return true;
  set_status(ble, BleServiceStatusReady);
  f->header.result = 1;
  f->header.data_size = 0;
  return respond(ble);
}

bool ble_command_get_status_request(BleIntercomFrameGeneric* f, Ble* ble) {
  put_status(ble, f);
  return respond(ble);
}

bool ble_command_forget_pairing_request(BleIntercomFrameGeneric* f, Ble* ble) {
  f->header.result = ble_worker_forget_pairing();
  return respond(ble);
}

// Consumes the host's answer to a request. Nothing waits for it, but without a handler the engine
// would log the frame as unknown.
bool ble_command_accept_response(BleIntercomFrameGeneric*, Ble*) { return true; }

// Indexed directly by BleSystemCommand, so the row order must follow that enum. Row 0 is no
// command, and row 6 is SetStatus, which this side sends and does not serve.
const BleCommandItem ble_commands[BleCommandCount] = {
    {nullptr, nullptr},
    {ble_command_init_request, ble_command_accept_response},
    {ble_command_deinit_request, nullptr},
    {ble_command_enable_request, ble_command_accept_response},
    {ble_command_disable_request, ble_command_accept_response},
    {ble_command_get_status_request, ble_command_accept_response},
    {nullptr, nullptr},
    {ble_command_forget_pairing_request, ble_command_accept_response},
};

// Hands out the mailbox itself, not a copy, so a handler writes its reply over the request it was
// given. It must read what it needs from the request first.
BleIntercomFrameGeneric* extract_frame(Ble* ble, BleCommandEngineExtractFrameSource source) {
  return source == BleCommandEngineExtractFrameSourceIntercomBuffer ? &ble->mailbox : nullptr;
}

// ------------------------------------------------------------ events
void raise(Ble* ble, uint32_t events) { omek_event_loop_set_custom_event(ble->event_loop, events); }

// Puts a command into the mailbox as if the host had sent it, so internal and received commands
// share one handler path. If the mailbox stays busy, the event is raised again instead of waiting
// longer here: a pending frame is released by this same thread, which must first return to its
// event handling.
void ble_invoke_retry_command_on_internal_event(Ble* ble, BleSystemCommand command, uint32_t retry_event,
                                                uint32_t retry_timeout) {
  if (omek_semaphore_acquire(ble->mailbox_lock, omek_ms_to_ticks(retry_timeout)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Invoke retry");
    raise(ble, retry_event);
    return;
  }
  // Only the header is cleared, so data_size becomes 0 while old data bytes remain. A command
  // injected this way must not read the data area.
  memset(&ble->mailbox.header, 0, sizeof ble->mailbox.header);
  ble->mailbox.header.command = command;
  ble->mailbox.header.source = BleIntercomFrameSourceSystem;
  ble->mailbox.header.frame_type = BleIntercomFrameTypeRequest;
  // The mailbox stays taken on this path; the FrameReceived branch releases it after the command
  // has run.
  raise(ble, BleEventTypeFrameReceived);
}

void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context);

void open_channel(Ble* ble) {
  // The channel is opened once and kept. When the link goes down and comes back, this returns
  // early and the services keep the channel they have.
  if (ble->intercom_ch) return;
  ble->intercom_ch = intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_backend_intercom_rx_callback, ble);
  for (BleServiceObject* s : ble->services) ble_gatt_service_set_channel(s, ble->intercom_ch);
}

// Service thread, ble_lock held: one SetStatus per reported change.
void send_connection_reports(Ble* ble) {
  BleConnectionReport r;
  // Drains the queue, because events are flag bits: two reports posted before the thread runs may
  // show up as a single ConnectionChanged event.
  while (omek_message_queue_get(ble->report_queue, &r, 0) == OmekStatusOk) {
    if (r.connected) set_status(ble, BleServiceStatusConnected);
    else set_status(ble, ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising);
    memset(ble->remote_device_address, 0, sizeof ble->remote_device_address);
    if (r.connected) memcpy(ble->remote_device_address, r.address, BLE_ADDRESS_TEXT_SIZE);
    // The copy above takes a fixed 18 bytes, so the last one is forced to NUL whatever the report
    // held.
    ble->remote_device_address[BLE_ADDRESS_TEXT_SIZE - 1] = 0;
    BleIntercomFrameHeader h{};
    h.result = 1;
    h.command = BleCommandSetStatus;
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = BleIntercomFrameTypeRequest;
    h.data_size = BLE_STATUS_DATA_SIZE;
    memcpy(ble->status_frame, &h, sizeof h);
    // The frame is 14 header bytes, 1 status byte and 18 address bytes, 33 in total. If sending
    // fails, the report is gone but the status and address stay stored, so a later GetStatus still
    // returns them.
    ble->status_frame[sizeof h] = ble->status;
    memcpy(ble->status_frame + sizeof h + 1, ble->remote_device_address, BLE_ADDRESS_TEXT_SIZE);
    if (ble->intercom_ch == nullptr ||
        intercom_tx(ble->intercom_ch, ble->status_frame, sizeof ble->status_frame, omek_ms_to_ticks(BLE_SEND_TIMEOUT_MS)) !=
            sizeof ble->status_frame)
      OMEK_LOG_W(TAG, "SetStatus %u not sent", unsigned(ble->status.load()));
  }
}

void ble_custom_event_callback(uint32_t events, void* context) {
  auto* ble = static_cast<Ble*>(context);
  // On a timeout the complete event mask is raised again, so no flag is lost and the thread can go
  // on with other work.
  if (omek_mutex_acquire(ble->ble_lock, omek_ms_to_ticks(BLE_LOCK_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Unable to lock BLE");
    // Kept for the next turn: a received frame holds the mailbox until it
    // has been handled.
    raise(ble, events);
    return;
  }
  // Handled before the other flags, so a command run in the same pass already has a channel for
  // its reply.
  if (events & BleEventTypeIntercomInit) open_channel(ble);
  if (events & BleEventTypeIntercomDeinit)
    ble_invoke_retry_command_on_internal_event(ble, BleCommandDeinit, BleEventTypeIntercomDeinit, BLE_MAILBOX_TIMEOUT_MS);
  if (events & BleEventTypeInitOnStart)
    ble_invoke_retry_command_on_internal_event(ble, BleCommandInit, BleEventTypeInitOnStart, BLE_MAILBOX_TIMEOUT_MS);
  if (events & BleEventTypeEnableOnStart)
    ble_invoke_retry_command_on_internal_event(ble, BleCommandEnable, BleEventTypeEnableOnStart, BLE_MAILBOX_TIMEOUT_MS);
  if (events & BleEventTypeFrameReceived) {
    (void)ble_command_engine_run(ble->engine, BleCommandEngineExtractFrameSourceIntercomBuffer);
    // Released whatever the engine returned, also for an unknown command. Without this the mailbox
    // would stay taken, and each later system frame would be dropped after its timeout.
    omek_semaphore_release(ble->mailbox_lock);
  }
  if (events & BleEventTypeApiCommand)
    (void)ble_command_engine_run(ble->engine, BleCommandEngineExtractFrameSourceCommandBuffer);
  if (events & BleEventTypeConnectionChanged) send_connection_reports(ble);
  omek_mutex_release(ble->ble_lock);
}

// Host link receive context: check, copy, raise.
void ble_backend_intercom_rx_callback(const void* data, size_t size, void* context) {
  auto* ble = static_cast<Ble*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  BleIntercomFrameHeader h;
  BleIntercomFrameCheck check = ble_intercom_frame_check(bytes, size, &h);
  // Must come first: the size used for the copy and the service index used below are valid only
  // after an Ok result.
  if (check != BleIntercomFrameCheckOk) {
    OMEK_LOG_W(TAG, "Dropping a frame of %u bytes: %s", unsigned(size), ble_intercom_frame_check_name(check));
    return;
  }
  size_t used = sizeof h + h.data_size;  // only what the header announces and was received
  if (h.source == BleIntercomFrameSourceSystem) {
    if (omek_semaphore_acquire(ble->mailbox_lock, omek_ms_to_ticks(BLE_MAILBOX_TIMEOUT_MS)) != OmekStatusOk) {
      OMEK_LOG_W(TAG, "Packet lost!");
      return;
    }
    // Clears what an earlier, longer frame left behind, so a handler sees zeros beyond the bytes
    // of this one.
    memset(&ble->mailbox, 0, sizeof ble->mailbox);
    memcpy(&ble->mailbox, bytes, used);
    raise(ble, BleEventTypeFrameReceived);
    return;
  }
  // Service frames do not take the mailbox, so a slow system command does not hold them back here.
  // The frame check has already limited service_index to 0..5.
  ble_gatt_service_process_mailbox(ble->services[h.service_index], bytes, used);
}

void ble_intercom_state_callback(const void* item, void* context) {
  auto* ble = static_cast<Ble*>(context);
  auto status = IntercomStatus(*static_cast<const uint8_t*>(item));
  // Unknown raises nothing; each other status than Ok counts as a lost link and leads to the
  // injected Deinit.
  if (status == IntercomStatusOk) raise(ble, BleEventTypeIntercomInit);
  else if (status != IntercomStatusUnknown) raise(ble, BleEventTypeIntercomDeinit);
}

void ble_event_loop_msg_queue_handler(void*, void* context) {
  auto* ble = static_cast<Ble*>(context);
  BleServiceObject* service = nullptr;
  if (omek_message_queue_get(ble->message_queue, &service, OmekWaitForever) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Unable to get message from queue!");
    return;
  }
  // Runs on the same event loop as the system commands, so a service step and a command handler do
  // not overlap.
  bool result = ble_gatt_service_process(service);
  if (ble->service_post_process_callback) ble->service_post_process_callback(service, result, ble);
}

// The service lives as long as the device. Its allocation waits on the
// link (the first SetStatus) before anything else refers to it: this keeps
// it reachable from the start, so a board powered off in that window does
// not report it as lost memory.
static Ble* ble_instance;

// The order matters: the loop, locks, queues, engine and services exist before the link state is
// subscribed to, because that callback raises events that use them. The record and the instance
// pointer come last, so other threads find only a finished service.
Ble* ble_alloc() {
  auto* ble = new Ble{};
  ble_instance = ble;
  set_status(ble, BleServiceStatusReset);
  ble->event_loop = omek_event_loop_alloc();
  ble->mailbox_lock = omek_semaphore_alloc(1, 1);
  ble->ble_lock = omek_mutex_alloc(OmekMutexTypeNormal);
  ble->message_queue = omek_message_queue_alloc(BLE_MESSAGE_QUEUE_LENGTH, sizeof(BleServiceObject*));
  ble->report_queue = omek_message_queue_alloc(BLE_REPORT_QUEUE_LENGTH, sizeof(BleConnectionReport));
  ble->engine = ble_command_engine_alloc(ble, ble_commands, BleCommandCount, extract_frame);
  // The service objects exist before channel 5 can deliver a frame to them.
  for (uint8_t i = 0; i < BLE_SERVICE_COUNT; i++)
    ble->services[i] = ble_gatt_service_alloc(&ble_service_config[i], ble->message_queue, nullptr);
  omek_event_loop_set_custom_event_callback(ble->event_loop, ble_custom_event_callback, ble);
  omek_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, OmekEventLoopEventIn,
                                          ble_event_loop_msg_queue_handler, ble);
  ble->intercom = static_cast<Intercom*>(omek_record_open(RECORD_INTERCOM));
  omek_state_subscribe(intercom_get_state(ble->intercom), ble_intercom_state_callback, ble);
  ble->error = "";
  omek_record_create(RECORD_BLE, ble);
  instance = ble;
  return ble;
}

}  // namespace

BleCommandEngine* ble_command_engine_alloc(Ble* ble, const BleCommandItem* commands, uint8_t commands_count,
                                           BleCommandEngineExtractFrame extract) {
  auto* e = new BleCommandEngine{commands_count, commands, extract, ble};
  return e;
}

bool ble_command_engine_run(BleCommandEngine* e, BleCommandEngineExtractFrameSource source) {
  BleIntercomFrameGeneric* f = e->extract_frame(e->ble, source);
  if (f == nullptr) {
    OMEK_LOG_W(TAG, "No frame for source %u", unsigned(source));
    return false;
  }
  uint8_t command = f->header.command;
  // Checked before the table is indexed. With 8 rows, commands 1 to 7 pass; 0 and 8 or more are
  // refused.
  if (command == 0 || command >= e->commands_count) {
    OMEK_LOG_W(TAG, "Unknown frame: command %u", unsigned(command));
    return false;
  }
  const BleCommandItem& item = e->commands[command];
  // A row without a handler for the frame's type falls through to the log line below, so a null
  // entry is how the table refuses a direction.
  if (f->header.frame_type == BleIntercomFrameTypeRequest && item.request) return item.request(f, e->ble);
  if (f->header.frame_type == BleIntercomFrameTypeResponse && item.response) return item.response(f, e->ble);
  OMEK_LOG_W(TAG, "Unknown frame: command %u, type %u", unsigned(command), unsigned(f->header.frame_type));
  return false;
}

void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
  ble->service_post_process_callback = callback;
}

Ble* ble_get_instance(void) { return instance.load(); }

BleServiceStatus ble_get_status(Ble* ble) { return BleServiceStatus(ble->status.load()); }

BleServiceObject* ble_get_service(Ble* ble, uint8_t index) {
  return index < BLE_SERVICE_COUNT ? ble->services[index] : nullptr;
}

void ble_connection_changed_callback(void* context, bool connected, const char* remote_dev_address) {
  auto* ble = static_cast<Ble*>(context);
  // The worker never waits on this service: the change is posted and the
  // service thread sends the SetStatus.
  BleConnectionReport r{};
  r.connected = connected;
  // Copies the full 18 bytes whatever the text length, so the caller must pass a buffer of at
  // least that size. A disconnect, or a null address, leaves the report's address empty.
  if (connected && remote_dev_address) memcpy(r.address, remote_dev_address, BLE_ADDRESS_TEXT_SIZE);
  // A zero timeout keeps the worker from blocking. When 8 reports already wait, the newest is
  // dropped and the older ones are still sent.
  if (omek_message_queue_put(ble->report_queue, &r, 0) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Connection report dropped: %u reports wait", unsigned(BLE_REPORT_QUEUE_LENGTH));
    return;
  }
  raise(ble, BleEventTypeConnectionChanged);
}

// Thread entry. The event loop is not expected to end, so a return from it is treated as fatal.
int32_t ble_srv(void*) {
  Ble* ble = ble_alloc();
  omek_event_loop_run(ble->event_loop);
  omek_crash("BleSrv loop ended");
}
