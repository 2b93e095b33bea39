/*
 * Plays light presets on the RGB PWM output from a single service thread. Firmware calls and
 * checked host records become commands in one queue, and the event loop takes them out, so preset
 * state, colour and PWM are touched by that thread alone. A periodic timer advances the running
 * preset until its repeats are used up or another command replaces it. Link status changes arrive
 * from other threads as custom events: the first good sync opens the host channel, and an error
 * turns the light off.
 */
#include "status_lights.h"

#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_hal_pwm.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "status_lights_presets.h"

#define TAG "StatusLights"

// Commands waiting for the service thread. The host sends a handful at a
// time; the firmware's own callers one now and then.
#define STATUS_LIGHTS_COMMAND_QUEUE_SIZE 8u
// How long the host link's receive thread waits for room in the command
// queue before it drops a host record. The service takes a command in
// microseconds, so only a host flooding the channel meets the limit, and
// the other channels' frames are not held up behind it for longer.
#define STATUS_LIGHTS_RX_PUT_TIMEOUT_MS 100u

// Separate bits, because pending events reach the callback together in one mask.
typedef enum {
  StatusLightsEventSyncDone = 1,
  StatusLightsEventIntercomError = 2,
} StatusLightsEvent;

// preset_instance is non-null only while a pattern is running. preset_api can outlive it after the
// last repeat, and is null when the selected preset has no pattern.
struct StatusLights {
  OmekEventLoop* event_loop;
  OmekMessageQueue* command_queue;
  OmekEventLoopTimer* timer;
  Intercom* intercom;
  IntercomChannel* channel;  // channel 3, once the link is up
  StatusLightsGenericPreset* preset_instance;
  const StatusLightsPresetBase* preset_api;
  Color active_color;
  float brightness;  // 0.0-1.0
  uint32_t repeat_counter;
};

static void status_lights_set_output(Color color, float brightness) {
  omek_hal_pwm_set_rgb(status_lights_scale_component(color.r, brightness),
                       status_lights_scale_component(color.g, brightness),
                       status_lights_scale_component(color.b, brightness));
}

// Needs a running preset, since it calls through preset_api without a test. preset_api itself is
// left set, and the caller decides whether to replace or clear it.
static void status_lights_end_preset(StatusLights* instance) {
  instance->preset_api->free(instance->preset_instance);
  instance->preset_instance = NULL;
  omek_event_loop_timer_stop(instance->timer);
}

// One step of the pattern, called directly when a preset starts and then by the timer. The preset
// writes its colour into active_color, which a later brightness command uses to redraw.
static void status_lights_run_pattern(void* context) {
  StatusLights* instance = (StatusLights*)context;
  omek_check(instance->preset_instance && instance->preset_api);
  const StatusLightsPresetBase* api = instance->preset_api;
  api->run(instance->preset_instance, &instance->active_color);
  // Presets with override_brightness are shown at full scale whatever brightness has been set.
  status_lights_set_output(instance->active_color, api->override_brightness ? 1.0f : instance->brightness);
  // A repeat count of 0 means endless: such a preset runs until a command or a link error ends it.
  if (api->repeat_count == 0) return;
  instance->repeat_counter++;
  // The direct first call counts too. With a repeat count of 3 it makes the counter 1, and the
  // second timer tick brings it to 3 and ends the preset.
  if (instance->repeat_counter < api->repeat_count) return;
  status_lights_end_preset(instance);  // preset_api stays: brightness changes still apply to the last colour
  omek_hal_pwm_stop();
}

// Replaces whatever is running: the old instance is freed through its own preset_api before that
// pointer is overwritten.
static void status_lights_do_run_preset(StatusLights* instance, const StatusLightsCommand* command) {
  omek_check(command->run_preset.preset < StatusLightsPresetsCount);
  OMEK_LOG_D(TAG, "Preset %u, colour r=%u g=%u b=%u", (unsigned)command->run_preset.preset,
             (unsigned)command->run_preset.color.r, (unsigned)command->run_preset.color.g,
             (unsigned)command->run_preset.color.b);
  if (instance->preset_instance) {
    omek_assert(instance->preset_api);
    status_lights_end_preset(instance);
  }
  instance->preset_api = status_lights_preset_list[command->run_preset.preset];
  // An empty list entry means no pattern. Because preset_api is now null, later brightness changes
  // are stored without driving the output.
  if (instance->preset_api == NULL) {
    omek_hal_pwm_stop();
    return;
  }
  // A period of zero would give the periodic timer no usable interval.
  omek_check(instance->preset_api->period_ms != 0);
  omek_hal_pwm_start();
  Color color = command->run_preset.color;
  instance->preset_instance = instance->preset_api->alloc(&color);
  instance->repeat_counter = 0;
  // The timer is started before the first step because a preset with a single repeat already ends
  // inside that step and stops the timer. In the reverse order the timer would keep running and
  // hit the null instance check on its next tick.
  omek_event_loop_timer_start(instance->timer, instance->preset_api->period_ms);
  status_lights_run_pattern(instance);
}

static void status_lights_do_set_brightness(StatusLights* instance, const StatusLightsCommand* command) {
  omek_check(command->set_brightness.brightness <= STATUS_LIGHTS_BRIGHTNESS_MAX);
  OMEK_LOG_D(TAG, "Brightness %u %%", (unsigned)command->set_brightness.brightness);
  // Turns percent into a factor: 50 becomes 0.5 and 100 becomes 1.0.
  instance->brightness = (float)command->set_brightness.brightness * 0.01f;
  // Redraws the last colour at once, so a preset with a long period does not delay the visible
  // change.
  if (instance->preset_api) status_lights_set_output(instance->active_color, instance->brightness);
}

typedef void (*StatusLightsCommandHandler)(StatusLights* instance, const StatusLightsCommand* command);

// Indexed by command id, so the order must follow the id values: run preset first, then set
// brightness. A new id needs its handler at the matching place.
static const StatusLightsCommandHandler status_lights_command_handlers[StatusLightsCommandIdMax] = {
    status_lights_do_run_preset,
    status_lights_do_set_brightness,
};

static void status_lights_on_command(void* object, void* context) {
  StatusLights* instance = (StatusLights*)context;
  StatusLightsCommand command;
  // The loop calls this when the queue has a message, so the zero timeout does not block. Each
  // call takes one command.
  omek_check(omek_message_queue_get((OmekMessageQueue*)object, &command, 0) == OmekStatusOk);
  // Only checked commands enter the queue (the receive callback and
  // status_lights_run_preset check them).
  omek_check(command.id < StatusLightsCommandIdMax);
  status_lights_command_handlers[command.id](instance, &command);
}

// Host link receive thread: the record is untrusted, so it is checked here
// and only a valid one is queued.
static void status_lights_on_rx(const void* data, size_t size, void* context) {
  StatusLights* instance = (StatusLights*)context;
  StatusLightsCommand command;
  StatusLightsCommandParseResult result = status_lights_command_parse(data, size, &command);
  if (result != StatusLightsCommandParseOk) {
    const uint8_t* bytes = (const uint8_t*)data;
    // The size tests keep the log from reading bytes that did not arrive: an empty record is
    // logged with id 0 and value 0.
    OMEK_LOG_W(TAG, "Host record dropped: %s (%u bytes, id %u, value %u)",
               status_lights_command_parse_result_name(result), (unsigned)size, size > 0 ? bytes[0] : 0u,
               size > 1 ? bytes[1] : 0u);
    return;
  }
  if (omek_message_queue_put(instance->command_queue, &command, STATUS_LIGHTS_RX_PUT_TIMEOUT_MS) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Host record dropped: command queue full");
  }
}

static void status_lights_on_custom_event(uint32_t events, void* context) {
  StatusLights* instance = (StatusLights*)context;
  // The link can report OK again after an error. The null test keeps the channel from being opened
  // twice, and the one already open stays in use.
  if ((events & StatusLightsEventSyncDone) && instance->channel == NULL) {
    instance->channel =
        intercom_channel_open(instance->intercom, IntercomChannelIdStatusLights, status_lights_on_rx, instance);
  }
  if (events & StatusLightsEventIntercomError) {
    if (instance->preset_instance) {
      status_lights_end_preset(instance);
      // Cleared so that a brightness command arriving after the error does not redraw the colour
      // of the ended preset.
      instance->preset_api = NULL;
    }
    omek_hal_pwm_stop();
  }
}

// Runs in whichever thread changed the link's status: only raises events.
static void status_lights_on_intercom_state(const void* item, void* context) {
  StatusLights* instance = (StatusLights*)context;
  switch ((IntercomStatus) * (const uint8_t*)item) {
    case IntercomStatusOk:
      omek_event_loop_set_custom_event(instance->event_loop, StatusLightsEventSyncDone);
      break;
    case IntercomStatusErrorSync:
    case IntercomStatusErrorFraming:
    case IntercomStatusErrorTimeout:
      omek_event_loop_set_custom_event(instance->event_loop, StatusLightsEventIntercomError);
      break;
    // An unknown status says nothing about the link, so the light and channel stay as they are.
    case IntercomStatusUnknown: break;
  }
}

// Queues the request and returns without waiting for the light to change. With a full queue it
// blocks until the service thread takes a command, so calling it on that thread could wait
// forever.
void status_lights_run_preset(StatusLights* instance, StatusLightsPreset preset, Color color) {
  omek_check(instance);
  omek_check(preset < StatusLightsPresetsCount);
  StatusLightsCommand command = {};
  command.id = StatusLightsCommandIdRunPreset;
  command.run_preset.preset = preset;
  command.run_preset.color = color;
  omek_check(omek_message_queue_put(instance->command_queue, &command, OmekWaitForever) == OmekStatusOk);
}

StatusLights* status_lights_alloc(void) {
  // Only brightness gets its start value by assignment. The handlers expect channel,
  // preset_instance and preset_api to start as null, so the memory has to come zeroed.
  StatusLights* instance = (StatusLights*)omek_malloc(sizeof(StatusLights));
  instance->brightness = 1.0f;
  instance->event_loop = omek_event_loop_alloc();
  omek_event_loop_set_custom_event_callback(instance->event_loop, status_lights_on_custom_event, instance);
  instance->command_queue = omek_message_queue_alloc(STATUS_LIGHTS_COMMAND_QUEUE_SIZE, sizeof(StatusLightsCommand));
  omek_event_loop_subscribe_message_queue(instance->event_loop, instance->command_queue, OmekEventLoopEventIn,
                                          status_lights_on_command, instance);
  instance->timer = omek_event_loop_timer_alloc(instance->event_loop, status_lights_run_pattern,
                                                OmekEventLoopTimerTypePeriodic, instance);
  instance->intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  // Comes after the event loop and its callback are set up, since a status change may raise an
  // event as soon as the subscription exists.
  omek_state_subscribe(intercom_get_state(instance->intercom), status_lights_on_intercom_state, instance);
  // Published last: a thread that opens the record may queue a command at once, which needs the
  // queue in place. Commands wait there until the loop runs.
  omek_record_create(RECORD_STATUS_LIGHTS, instance);
  return instance;
}

// The service thread's body. The loop is meant to run for as long as the device does, so a return
// from it is fatal.
int32_t status_lights_srv(void* context) {
  (void)context;
  StatusLights* instance = status_lights_alloc();
  omek_event_loop_run(instance->event_loop);
  omek_crash("StatusLights event loop returned");
}
