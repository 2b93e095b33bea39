/*
 * Decides at start-up whether the device stays in firmware update mode, based on a held button.
 * Input and host link callbacks do no work themselves: they set flags on the hook's thread, which
 * sleeps on those flags inside a small state machine. Holding the button leads from warn through
 * enter to abort and exit, while an early release or a link that comes up goes from warn straight
 * to abort. The subscriptions are made before the button is sampled, so a release just after the
 * sample still leaves its flag behind.
 */
#include "startup_dfu_hook.h"

#include "input.h"
#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_log.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "status_lights.h"

#define TAG "StartupDfuHook"

// How long the button must stay held for the device to enter update mode.
#define STARTUP_DFU_HOOK_WARN_MS 3000u

static const InputButton dfu_boot_button = InputButtonStart;
static const uint8_t dfu_boot_button_mask = InputButtonMaskStart;

static const Color dfu_warn_color = {0, 165, 255, 255};   // orange (b, g, r, a)
static const Color dfu_enter_color = {0, 0, 255, 255};    // red
static const Color dfu_off_color = {0, 0, 0, 255};

// Each event has its own bit, and Any is their union, 1 | 2 = 3, so one wait can cover both.
typedef enum {
  StartupDfuHookFlagButtonRelease = 1,
  StartupDfuHookFlagIntercomSync = 2,
  StartupDfuHookFlagAny = 3,
} StartupDfuHookFlag;

typedef enum {
  StartupDfuHookStateDfuWarn = 0,
  StartupDfuHookStateDfuEnter = 1,
  StartupDfuHookStateAbort = 2,
  StartupDfuHookStateExit = 3,
} StartupDfuHookState;

typedef struct {
  Input* input;
  Intercom* intercom;
  StatusLights* status_lights;
  OmekPubSub* input_events;
  OmekPubSubSubscription* input_events_subscription;
  OmekStateSub* intercom_state_subscription;
  OmekThreadId thread_id;  // the hook's thread, which waits for the flags
} StartupDfuHook;

// Input service thread.
static void startup_dfu_hook_on_input_event(const void* message, void* context) {
  StartupDfuHook* hook = (StartupDfuHook*)context;
  const InputCommonEvent* event = (const InputCommonEvent*)message;
  // Only the release counts: the press came before this subscription and is read from the absolute
  // state instead.
  if (event->device == InputDeviceButton && event->button_event.button == dfu_boot_button &&
      event->button_event.action == InputActionRelease)
    omek_thread_flags_set(hook->thread_id, StartupDfuHookFlagButtonRelease);
}

// Host link threads, and the hook's own thread once when subscribing.
static void startup_dfu_hook_on_intercom_state(const void* item, void* context) {
  StartupDfuHook* hook = (StartupDfuHook*)context;
  // Other link states are ignored, so the hook keeps waiting through link errors until the status
  // becomes OK.
  if (*(const uint8_t*)item == IntercomStatusOk) omek_thread_flags_set(hook->thread_id, StartupDfuHookFlagIntercomSync);
}

static StartupDfuHook* startup_dfu_hook_alloc(void) {
  StartupDfuHook* hook = (StartupDfuHook*)omek_malloc(sizeof(StartupDfuHook));
  // Has to be set before the subscriptions, since the callbacks use it and the link state callback
  // already runs once while subscribing.
  hook->thread_id = omek_thread_get_current_id();
  hook->input = (Input*)omek_record_open(RECORD_INPUT);
  hook->intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  hook->status_lights = (StatusLights*)omek_record_open(RECORD_STATUS_LIGHTS);
  hook->input_events = (OmekPubSub*)omek_record_open(RECORD_INPUT_EVENTS);
  hook->input_events_subscription =
      omek_pubsub_subscribe(hook->input_events, startup_dfu_hook_on_input_event, hook);
  hook->intercom_state_subscription =
      omek_state_subscribe(intercom_get_state(hook->intercom), startup_dfu_hook_on_intercom_state, hook);
  return hook;
}

// Unsubscribes first, while the records are still open, so that no later event is delivered to a
// freed hook.
static void startup_dfu_hook_free(StartupDfuHook* hook) {
  omek_pubsub_unsubscribe(hook->input_events, hook->input_events_subscription);
  omek_state_unsubscribe(hook->intercom_state_subscription);
  omek_record_close(RECORD_INPUT_EVENTS);
  omek_record_close(RECORD_STATUS_LIGHTS);
  omek_record_close(RECORD_INTERCOM);
  omek_record_close(RECORD_INPUT);
  omek_free(hook);
}

// Runs one state to its end, blocking where the state waits, and returns the next state.
static StartupDfuHookState startup_dfu_hook_step(StartupDfuHook* hook, StartupDfuHookState state) {
  switch (state) {
    case StartupDfuHookStateDfuWarn: {
      OMEK_LOG_I(TAG, "Start/Pause held at power-on, hold 3 s for firmware update mode");
      status_lights_run_preset(hook->status_lights, StatusLightsPresetBlink, dfu_warn_color);
      uint32_t flags = omek_thread_flags_wait(StartupDfuHookFlagAny, OmekFlagWaitAny, STARTUP_DFU_HOOK_WARN_MS);
      // The timeout is the wanted outcome here, so it is picked out before the error check: 3000
      // ms passed with neither a release nor a link.
      if (flags == OmekFlagErrorTimeout) return StartupDfuHookStateDfuEnter;
      omek_check(!(flags & OmekFlagError));
      // Release and link sync are not told apart, as both end the warning and darken the light.
      return StartupDfuHookStateAbort;
    }
    case StartupDfuHookStateDfuEnter: {
      OMEK_LOG_I(TAG, "Firmware update mode: waiting for the host link");
      status_lights_run_preset(hook->status_lights, StatusLightsPresetStaticColor, dfu_enter_color);
      // The release flag is left out of this wait, so once the light is red letting go of the
      // button changes nothing. There is no time limit either.
      uint32_t flags = omek_thread_flags_wait(StartupDfuHookFlagIntercomSync, OmekFlagWaitAny, OmekWaitForever);
      omek_check(!(flags & OmekFlagError));
      return StartupDfuHookStateAbort;
    }
    case StartupDfuHookStateAbort:
      OMEK_LOG_I(TAG, "Firmware update mode left");
      status_lights_run_preset(hook->status_lights, StatusLightsPresetOff, dfu_off_color);
      return StartupDfuHookStateExit;
    // Exit has no case because the caller's loop stops on it before calling again.
    default: omek_crash("Invalid StartupDfuHookState value");
  }
}

void startup_dfu_hook_on_system_start(void) {
  StartupDfuHook* hook = startup_dfu_hook_alloc();
  // Without the button the state machine is skipped and the lights are left untouched.
  if (input_get_absolute_state(hook->input).buttons & dfu_boot_button_mask) {
    StartupDfuHookState state = StartupDfuHookStateDfuWarn;
    while (state != StartupDfuHookStateExit) state = startup_dfu_hook_step(hook, state);
  }
  startup_dfu_hook_free(hook);
}
