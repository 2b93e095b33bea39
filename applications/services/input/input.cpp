#include "input.h"

#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_hal_gpio.h"
#include "omek_hal_qei.h"
#include "omek_hal_resources.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"

#define TAG "Input"

// Events waiting for the service thread.
#define INPUT_QUEUE_SIZE 32u
// Debounce sample period while any contact moves, ms.
#define INPUT_DEBOUNCE_PERIOD_MS 2u
// Consecutive equal samples that settle a contact (an integrating
// debouncer: about 22 ms from the first sample of a press to its report).
#define INPUT_DEBOUNCE_COUNT_MAX 10u
// Per attempt of a send to the host; retried while the link stays up.
#define INPUT_TX_TIMEOUT_MS 100u

typedef enum {
  InputEventFlagActivity = 1,        // a contact moved (pin interrupt)
  InputEventFlagLinkUp = 2,          // the host link is synchronised: open channel 0
  InputEventFlagEncoderBacklog = 4,  // encoder steps wait outside the full queue
} InputEventFlag;

typedef struct {
  const InputPin* pin;
  uint16_t debounce_count;  // 0-10
  bool level;               // debounced: true = pressed
} InputKeyState;

struct Input {
  OmekPubSub* event_pubsub;
  OmekEventLoop* event_loop;
  OmekMessageQueue* input_queue;
  OmekEventLoopTimer* debounce_timer;
  InputKeyState key_states[INPUT_PINS_COUNT];
  OmekState* absolute_state;
  Intercom* intercom;
  IntercomChannel* intercom_ch;
  uint8_t intercom_status;  // IntercomStatus; atomic loads and stores only
  // Encoder steps the decoder reported while the queue was full; written in
  // the decoder's interrupt and on the service thread inside a critical
  // section, sent as one more encoder event as soon as there is room.
  volatile int32_t encoder_backlog;
  uint32_t dropped_events;  // button and switch events lost to a full queue
};

static bool input_pin_pressed(const InputPin* pin) { return !omek_hal_gpio_read(&pin->gpio); }

static const char* input_device_name(uint8_t device) {
  switch (device) {
    case InputDeviceButton: return "button";
    case InputDeviceSwitch: return "switch";
    case InputDeviceEncoder: return "encoder";
  }
  return "unknown";
}

// Service thread. A full queue drops the event: the absolute state already
// holds the change, and queueing it again later could deliver it twice.
static void input_queue_event(Input* instance, const InputCommonEvent* event) {
  if (omek_message_queue_put(instance->input_queue, event, 0) == OmekStatusOk) return;
  instance->dropped_events++;
  OMEK_LOG_W(TAG, "Input queue full, %s event dropped (%lu so far)", input_device_name(event->device),
             (unsigned long)instance->dropped_events);
}

static void input_send(Input* instance, const InputPin* pin, bool pressed) {
  InputCommonEvent event = {};
  event.device = pin->device;
  if (pin->device == InputDeviceSwitch) {
    if (!pressed) return;  // the contact that closes names the new position
    InputAbsoluteState* state = (InputAbsoluteState*)omek_state_acquire(instance->absolute_state);
    state->switch_position = pin->pos;
    omek_state_release(instance->absolute_state);
    event.switch_position = pin->pos;
  } else {
    omek_check(pin->device == InputDeviceButton && pin->button < InputButtonMAX);
    uint8_t mask = (uint8_t)(1u << pin->button);
    InputAbsoluteState* state = (InputAbsoluteState*)omek_state_acquire(instance->absolute_state);
    state->buttons = pressed ? (uint8_t)(state->buttons | mask) : (uint8_t)(state->buttons & ~mask);
    omek_state_release(instance->absolute_state);
    event.button_event.button = pin->button;
    event.button_event.action = pressed ? InputActionPress : InputActionRelease;
  }
  input_queue_event(instance, &event);
}

// One pass of the integrating debouncer over every contact in table order.
// While an earlier contact in the pass is still changing, a settled change
// of a later one waits for a later pass, so reports keep table order.
static void input_debounce_pass(void* context) {
  Input* instance = (Input*)context;
  bool changing = false;
  for (size_t i = 0; i < INPUT_PINS_COUNT; i++) {
    InputKeyState* key = &instance->key_states[i];
    bool pressed = input_pin_pressed(key->pin);
    if (pressed && key->debounce_count < INPUT_DEBOUNCE_COUNT_MAX) {
      key->debounce_count++;
      changing = true;
      continue;
    }
    if (!pressed && key->debounce_count > 0) {
      key->debounce_count--;
      changing = true;
      continue;
    }
    if (changing || key->level == pressed) continue;
    key->level = pressed;
    input_send(instance, key->pin, pressed);
  }
  if (!changing) omek_event_loop_timer_stop(instance->debounce_timer);
}

// Service thread: moves encoder steps held back by a full queue into it.
static void input_flush_encoder_backlog(Input* instance) {
  while (omek_message_queue_get_space(instance->input_queue) > 0) {
    __OmekCriticalInfo lock = __omek_critical_enter();
    int32_t backlog = instance->encoder_backlog;
    int32_t chunk = backlog > INT16_MAX ? INT16_MAX : backlog < -INT16_MAX ? -INT16_MAX : backlog;
    instance->encoder_backlog = backlog - chunk;
    __omek_critical_exit(lock);
    if (chunk == 0) return;
    InputCommonEvent event = {};
    event.device = InputDeviceEncoder;
    event.encoder_delta = (int16_t)chunk;
    // Only this thread takes from the queue and the room was checked, but
    // the interrupt may have filled it meanwhile: give the steps back then.
    if (omek_message_queue_put(instance->input_queue, &event, 0) != OmekStatusOk) {
      lock = __omek_critical_enter();
      instance->encoder_backlog = instance->encoder_backlog + chunk;
      __omek_critical_exit(lock);
      return;
    }
  }
}

// Decoder interrupt.
static void input_on_encoder(int16_t delta_pos, void* context) {
  Input* instance = (Input*)context;
  InputCommonEvent event = {};
  event.device = InputDeviceEncoder;
  event.encoder_delta = delta_pos;
  if (instance->encoder_backlog == 0 && omek_message_queue_put(instance->input_queue, &event, 0) == OmekStatusOk)
    return;
  // Steps are never lost nor sent twice: they join the backlog, which goes
  // out after everything queued before it.
  __OmekCriticalInfo lock = __omek_critical_enter();
  instance->encoder_backlog = instance->encoder_backlog + delta_pos;
  __omek_critical_exit(lock);
  omek_event_loop_set_custom_event(instance->event_loop, InputEventFlagEncoderBacklog);
}

// Pin interrupt.
static void input_on_pin_activity(void* context) {
  omek_event_loop_set_custom_event(((Input*)context)->event_loop, InputEventFlagActivity);
}

static void input_send_to_host(Input* instance, const InputCommonEvent* event) {
  const uint8_t* bytes = (const uint8_t*)event;
  size_t sent = 0;
  while (sent < sizeof *event) {
    // A link that fails for good while we retry would hold this thread for
    // ever; give up then, the host will not hear anything any more.
    if (__atomic_load_n(&instance->intercom_status, __ATOMIC_ACQUIRE) != IntercomStatusOk) {
      OMEK_LOG_W(TAG, "Host link lost, %s event not sent", input_device_name(event->device));
      return;
    }
    sent += intercom_tx(instance->intercom_ch, bytes + sent, sizeof *event - sent, INPUT_TX_TIMEOUT_MS);
  }
}

static void input_on_message(void* object, void* context) {
  Input* instance = (Input*)context;
  InputCommonEvent event;
  if (omek_message_queue_get((OmekMessageQueue*)object, &event, 0) != OmekStatusOk) return;
  omek_pubsub_publish(instance->event_pubsub, &event);
  if (instance->intercom_ch && __atomic_load_n(&instance->intercom_status, __ATOMIC_ACQUIRE) == IntercomStatusOk)
    input_send_to_host(instance, &event);
  if (instance->encoder_backlog != 0) input_flush_encoder_backlog(instance);
}

static void input_report_pressed_keys(Input* instance) {
  for (size_t i = 0; i < INPUT_PINS_COUNT; i++)
    if (instance->key_states[i].level) input_send(instance, instance->key_states[i].pin, true);
}

static void input_on_custom_event(uint32_t events, void* context) {
  Input* instance = (Input*)context;
  if ((events & InputEventFlagActivity) && !omek_event_loop_timer_is_running(instance->debounce_timer))
    omek_event_loop_timer_start(instance->debounce_timer, INPUT_DEBOUNCE_PERIOD_MS);
  if ((events & InputEventFlagLinkUp) && instance->intercom_ch == NULL) {
    // The link is up, so this does not block the service for long.
    instance->intercom_ch = intercom_channel_open(instance->intercom, IntercomChannelIdInput, NULL, NULL);
    input_report_pressed_keys(instance);  // the host learns what is held now
  }
  if (events & InputEventFlagEncoderBacklog) input_flush_encoder_backlog(instance);
}

// Runs in the host link's threads: store the status, wake us once it is up.
static void input_on_intercom_state(const void* item, void* context) {
  Input* instance = (Input*)context;
  uint8_t status = *(const uint8_t*)item;
  __atomic_store_n(&instance->intercom_status, status, __ATOMIC_RELEASE);
  if (status == IntercomStatusOk) omek_event_loop_set_custom_event(instance->event_loop, InputEventFlagLinkUp);
}

InputAbsoluteState input_get_absolute_state(Input* instance) {
  omek_check(instance);
  InputAbsoluteState state;
  omek_state_get(instance->absolute_state, &state);
  return state;
}

static Input* input_alloc(void) {
  Input* instance = (Input*)omek_malloc(sizeof(Input));
  __atomic_store_n(&instance->intercom_status, (uint8_t)IntercomStatusUnknown, __ATOMIC_RELEASE);
  instance->event_pubsub = omek_pubsub_alloc();
  instance->input_queue = omek_message_queue_alloc(INPUT_QUEUE_SIZE, sizeof(InputCommonEvent));
  instance->event_loop = omek_event_loop_alloc();
  instance->debounce_timer =
      omek_event_loop_timer_alloc(instance->event_loop, input_debounce_pass, OmekEventLoopTimerTypePeriodic, instance);
  instance->absolute_state = omek_state_alloc(sizeof(InputAbsoluteState));
  for (size_t i = 0; i < INPUT_PINS_COUNT; i++) instance->key_states[i].pin = &input_pins[i];
  return instance;
}

int32_t input_srv(void* context) {
  (void)context;
  Input* instance = input_alloc();
  for (size_t i = 0; i < INPUT_PINS_COUNT; i++) {
    InputKeyState* key = &instance->key_states[i];
    key->level = input_pin_pressed(key->pin);
    if (key->level) {
      // Held since power-on: settled already, so the debouncer must not
      // count it up from nothing.
      key->debounce_count = INPUT_DEBOUNCE_COUNT_MAX;
      input_send(instance, key->pin, true);
    }
    omek_hal_gpio_add_int_callback(&key->pin->gpio, key->pin->cond, input_on_pin_activity, instance);
  }
  // Published once the contacts held at power-on are in the absolute state,
  // so whoever opens the record (the start-up firmware-update hook) sees them.
  omek_record_create(RECORD_INPUT, instance);
  omek_record_create(RECORD_INPUT_EVENTS, instance->event_pubsub);
  // Channel 0 opens once the link is up (input_on_custom_event), so the
  // contacts are debounced and published locally meanwhile.
  instance->intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  omek_state_subscribe(intercom_get_state(instance->intercom), input_on_intercom_state, instance);
  omek_event_loop_set_custom_event_callback(instance->event_loop, input_on_custom_event, instance);
  omek_event_loop_subscribe_message_queue(instance->event_loop, instance->input_queue, OmekEventLoopEventIn,
                                          input_on_message, instance);
  omek_hal_qei_init();
  omek_hal_qei_set_delta_pos_callback(input_on_encoder, instance);
  omek_event_loop_run(instance->event_loop);
  omek_crash("Input event loop returned");
}
