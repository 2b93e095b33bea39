/*
 * Serialises the sharing of the UART ports and the placing of the log through one queue and one
 * thread. A public call checks its arguments, queues a message that points at its own local
 * variables, and waits until the control thread has run the matching handler and unlocked the
 * message's lock. Once that thread runs, the in-use flags and log settings are changed only there,
 * so the handlers need no mutex. The polled log write goes round the queue and reads this state
 * directly.
 */
#include "omek_hal_serial_control.h"

#include "api_lock.h"
#include "omek_check.h"
#include "omek_log.h"
#include "memmgr.h"
#include "omek_sync.h"
#include "omek_thread.h"

#define SERIAL_CONTROL_QUEUE_SIZE 8u
#define SERIAL_CONTROL_STACK 512u
#define SERIAL_LOG_BAUD_DEFAULT 230400u
#define SERIAL_LOG_BAUD_MIN 9600u
#define SERIAL_LOG_BAUD_MAX 4000000u

// The values index the handler table below, so the two must keep the same order, and the range
// check in the thread loop must name the last one.
typedef enum {
  OmekHalSerialControlMessageTypeStop = 0,
  OmekHalSerialControlMessageTypeAcquire = 1,
  OmekHalSerialControlMessageTypeRelease = 2,
  OmekHalSerialControlMessageTypeIsBusy = 3,
  OmekHalSerialControlMessageTypeLogging = 4,
} OmekHalSerialControlMessageType;

// The queue carries a copy of this, but input and output point at the requester's locals. They
// stay valid only because the requester waits on api_lock until the handler is done.
typedef struct {
  OmekHalSerialControlMessageType type;
  OmekApiLock api_lock;
  void* input;
  void* output;
} OmekHalSerialControlMessage;

typedef struct {
  OmekHalSerialId id;
  uint32_t baud_rate;
} OmekHalSerialControlMessageInputLogging;

typedef struct {
  OmekHalSerialHandle handles[OmekHalSerialIdMax];
  OmekMessageQueue* queue;
  OmekThread* thread;
  // The port the log is meant for, kept while another owner has that port; OmekHalSerialIdMax
  // stands for no port.
  OmekHalSerialId log_config_serial_id;
  uint32_t log_config_serial_baud_rate;
  // Kept so that removal passes the same callback and context that were added.
  OmekLogHandler log_handler;
  // The port the log is on right now; NULL while it is off or its port is lent out.
  OmekHalSerialHandle* log_serial;
} OmekHalSerialControl;

static OmekHalSerialControl* serial_control = NULL;

// --- the log on a port ---------------------------------------------------

static void serial_control_log_write(const char* data, size_t size, void* context) {
  if (size == 0) return;
  omek_hal_serial_tx((OmekHalSerialHandle*)context, (const uint8_t*)data, size, OmekWaitForever);
}

// The handler comes off before the port is shut down, and goes on only after the new port is set
// up, so no log line is sent to a port that is not ready. Shutting down first also lets the same
// port be set up again at another baud rate.
static void serial_control_set_log_handle(OmekHalSerialHandle* handle) {
  if (serial_control->log_serial) {
    omek_log_remove_handler(serial_control->log_handler);
    omek_hal_serial_deinit(serial_control->log_serial);
    serial_control->log_serial = NULL;
  }
  if (handle) {
    serial_control->log_serial = handle;
    omek_hal_serial_init(handle, serial_control->log_config_serial_baud_rate);
    serial_control->log_handler.callback = serial_control_log_write;
    serial_control->log_handler.context = handle;
    omek_log_add_handler(serial_control->log_handler);
  }
}

// Compares with the configured port, not the current one, so it holds for a log port that is lent
// out. With OmekHalSerialIdMax configured it is false for each handle, as their ids run from 0 to
// 2.
static bool serial_control_is_log_port(OmekHalSerialHandle* handle) {
  return serial_control->log_config_serial_id == (OmekHalSerialId)handle->id;
}

// --- handlers, run by the control thread ---------------------------------

static bool serial_control_handle_stop(void* input, void* output) {
  (void)input;
  (void)output;
  return false;
}

static bool serial_control_handle_acquire(void* input, void* output) {
  OmekHalSerialId id = *(OmekHalSerialId*)input;
  OmekHalSerialHandle** out = (OmekHalSerialHandle**)output;
  OmekHalSerialHandle* handle = &serial_control->handles[id];
  if (handle->in_use) {
    *out = NULL;
    return true;
  }
  // Leaves the port uninitialised, as omek_hal_serial_init requires of the new owner. The
  // configured id and baud rate stay, so release can put the log back.
  if (serial_control_is_log_port(handle)) serial_control_set_log_handle(NULL);
  handle->in_use = true;
  *out = handle;
  return true;
}

static bool serial_control_handle_release(void* input, void* output) {
  (void)output;
  OmekHalSerialHandle* handle = *(OmekHalSerialHandle**)input;
  // Releasing a port that nobody holds, such as a second release, fails here.
  omek_check(handle->in_use);
  // Must come before the log returns, because that sets the port up again.
  omek_hal_serial_deinit(handle);
  handle->in_use = false;
  if (serial_control_is_log_port(handle)) serial_control_set_log_handle(handle);
  return true;
}

static bool serial_control_handle_is_busy(void* input, void* output) {
  OmekHalSerialId id = *(OmekHalSerialId*)input;
  *(bool*)output = serial_control->handles[id].in_use;
  return true;
}

static bool serial_control_handle_logging(void* input, void* output) {
  (void)output;
  OmekHalSerialControlMessageInputLogging* in = (OmekHalSerialControlMessageInputLogging*)input;
  serial_control->log_config_serial_id = in->id;
  serial_control->log_config_serial_baud_rate = in->baud_rate;
  OmekHalSerialHandle* handle = NULL;
  // The id is tested first because OmekHalSerialIdMax (3) would index past the three handles. For
  // a port in use the handle stays NULL: the settings are stored, the log goes off, and release of
  // that port turns it on.
  if (in->id < OmekHalSerialIdMax && !serial_control->handles[in->id].in_use) handle = &serial_control->handles[in->id];
  serial_control_set_log_handle(handle);
  return true;
}

typedef bool (*OmekHalSerialControlHandler)(void* input, void* output);
static const OmekHalSerialControlHandler omek_hal_serial_control_handlers[] = {
    serial_control_handle_stop, serial_control_handle_acquire, serial_control_handle_release,
    serial_control_handle_is_busy, serial_control_handle_logging,
};

static int32_t serial_control_srv(void* context) {
  (void)context;
  bool go_on = true;
  for (;;) {
    // After a handler has returned false the loop still serves what is queued, so that waiting
    // requesters are unlocked before the thread ends.
    if (!go_on && omek_message_queue_get_count(serial_control->queue) == 0) return 0;
    OmekHalSerialControlMessage message;
    omek_check(omek_message_queue_get(serial_control->queue, &message, OmekWaitForever) == OmekStatusOk);
    omek_check(message.type <= OmekHalSerialControlMessageTypeLogging);
    go_on = omek_hal_serial_control_handlers[message.type](message.input, message.output);
    // Comes after the handler has written its output. From here the requester may return, so input
    // and output must not be touched again.
    if (message.api_lock) omek_api_lock_unlock(message.api_lock);
  }
}

// Posts a request and waits until the control thread has served it.
static void serial_control_request(OmekHalSerialControlMessageType type, void* input, void* output) {
  // Each request has its own lock, so several threads can wait at once. The control thread must
  // not call this: it would wait for itself.
  OmekHalSerialControlMessage message = {type, omek_api_lock_alloc_locked(), input, output};
  omek_check(omek_message_queue_put(serial_control->queue, &message, OmekWaitForever) == OmekStatusOk);
  omek_api_lock_wait_unlock_and_free(message.api_lock);
}

// --- public --------------------------------------------------------------

void omek_hal_serial_control_init(void) {
  omek_check(serial_control == NULL);
  serial_control = (OmekHalSerialControl*)omek_malloc(sizeof(OmekHalSerialControl));
  for (uint8_t i = 0; i < OmekHalSerialIdMax; i++) serial_control->handles[i].id = i;
  serial_control->queue = omek_message_queue_alloc(SERIAL_CONTROL_QUEUE_SIZE, sizeof(OmekHalSerialControlMessage));
  serial_control->thread = omek_thread_alloc_ex("SerialControlDriver", SERIAL_CONTROL_STACK, serial_control_srv, NULL);
  omek_thread_set_priority(serial_control->thread, OmekThreadPriorityHighest);
  // Matches no handle, so there is no log port until the request at the end has been served.
  serial_control->log_config_serial_id = OmekHalSerialIdMax;
  omek_thread_start(serial_control->thread);
  // Waits for the control thread, so the thread must have been started before.
  omek_hal_serial_control_set_logging_config(OmekHalSerialIdUlpuart, SERIAL_LOG_BAUD_DEFAULT);
}

OmekHalSerialHandle* omek_hal_serial_control_acquire(OmekHalSerialId serial_id) {
  omek_check(serial_control);
  omek_check(serial_id < OmekHalSerialIdMax);
  OmekHalSerialHandle* handle = NULL;
  serial_control_request(OmekHalSerialControlMessageTypeAcquire, &serial_id, &handle);
  return handle;
}

void omek_hal_serial_control_release(OmekHalSerialHandle* handle) {
  omek_check(serial_control);
  omek_check(handle);
  serial_control_request(OmekHalSerialControlMessageTypeRelease, &handle, NULL);
}

bool omek_hal_serial_control_is_busy(OmekHalSerialId serial_id) {
  omek_check(serial_control);
  omek_check(serial_id < OmekHalSerialIdMax);
  bool busy = false;
  serial_control_request(OmekHalSerialControlMessageTypeIsBusy, &serial_id, &busy);
  return busy;
}

void omek_hal_serial_control_log_write_polled(const char* data, size_t size) {
  // The port the log is on, the ULP UART while it is on none.
  OmekHalSerialId id = OmekHalSerialIdUlpuart;
  uint32_t baud = SERIAL_LOG_BAUD_DEFAULT;
  // Read without a lock, so this works when the control thread cannot run. Before init, or with
  // the log off or displaced, the defaults above stand.
  if (serial_control != NULL && serial_control->log_serial != NULL) {
    id = (OmekHalSerialId)serial_control->log_serial->id;
    baud = serial_control->log_config_serial_baud_rate;
  }
  omek_hal_serial_tx_polled(id, baud, (const uint8_t*)data, size);
}

void omek_hal_serial_control_set_logging_config(OmekHalSerialId serial_id, uint32_t baud_rate) {
  // The bound is inclusive because OmekHalSerialIdMax is a valid argument here: it turns the log
  // off.
  omek_check(serial_id <= OmekHalSerialIdMax);
  omek_check(baud_rate >= SERIAL_LOG_BAUD_MIN && baud_rate <= SERIAL_LOG_BAUD_MAX);
  if (serial_control == NULL) return;
  omek_check(omek_hal_serial_is_baud_rate_supported(NULL, baud_rate));
  OmekHalSerialControlMessageInputLogging input = {serial_id, baud_rate};
  serial_control_request(OmekHalSerialControlMessageTypeLogging, &input, NULL);
}
