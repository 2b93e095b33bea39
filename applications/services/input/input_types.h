// Wire enumerations of the input service: which device an input event comes
// from, the buttons, the actions and the switch positions. Each is one byte
// on the host link (channel 0) and in the "input_events" records. Types only;
// any module may include this header.
#pragma once

#include <stdint.h>

typedef enum : uint8_t {
  InputDeviceButton = 0,
  InputDeviceSwitch = 1,
  InputDeviceEncoder = 2,
  InputDeviceMAX = 3,
} InputDevice;

typedef enum : uint8_t {
  InputButtonOk = 0,
  InputButtonBack = 1,
  InputButtonStart = 2,
  InputButtonMAX = 3,
} InputButton;

// Bits of the buttons now pressed.
typedef enum : uint8_t {
  InputButtonMaskOk = 1,
  InputButtonMaskBack = 2,
  InputButtonMaskStart = 4,
} InputButtonMask;

typedef enum : uint8_t {
  InputActionPress = 0,
  InputActionRelease = 1,
} InputAction;

typedef enum : uint8_t {
  InputSwitchPositionKadu = 0,
  InputSwitchPositionStatus = 1,
  InputSwitchPositionOff = 2,
  InputSwitchPositionApps = 3,
  InputSwitchPositionSettings = 4,
  InputSwitchPositionMAX = 5,
} InputSwitchPosition;

static_assert(sizeof(InputDevice) == 1 && sizeof(InputButton) == 1 && sizeof(InputAction) == 1 &&
                  sizeof(InputSwitchPosition) == 1 && sizeof(InputButtonMask) == 1,
              "one byte each on the wire");
