// The input service ("InputSrv", records "input" and "input_events"):
// watches the three buttons, the five switch contacts and the rotary
// encoder, debounces the contacts, keeps the absolute state (buttons down,
// switch position), publishes every event on "input_events" and forwards
// it to the host on channel 0. All key state is written on the service
// thread; pin and decoder interrupts only raise an event or queue one.
#pragma once

#include <stdint.h>

#include "input_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_INPUT "input"
#define RECORD_INPUT_EVENTS "input_events"

// The channel-0 record and the "input_events" message: 4 bytes.
typedef struct __attribute__((packed)) {
  uint8_t device;  // InputDevice
  uint8_t reserved;  // not set by the sender, ignored by the receiver
  union __attribute__((packed)) {
    struct __attribute__((packed)) {
      uint8_t button;  // InputButton
      uint8_t action;  // InputAction
    } button_event;
    uint8_t switch_position;  // InputSwitchPosition now active
    int16_t encoder_delta;    // position steps since the previous encoder event
  };
} InputCommonEvent;

static_assert(sizeof(InputCommonEvent) == 4, "the channel-0 record is 4 bytes");

typedef struct {
  uint8_t buttons;          // InputButtonMask bits of the buttons now pressed
  uint8_t switch_position;  // the last position reported active; 0 until one is
} InputAbsoluteState;

typedef struct Input Input;

// A copy of the absolute state, taken under its lock. Any thread. Fatal
// check: instance not NULL.
InputAbsoluteState input_get_absolute_state(Input* instance);

// The service's entry (service table).
int32_t input_srv(void* context);

#ifdef __cplusplus
}
#endif
