// The board's input contacts as the hardware abstraction describes them:
// which device a contact belongs to (button or switch; the encoder has its
// own decoder) and which button or switch position it is. Types only, one
// byte each; the input service sends these values to the host unchanged
// (input_types.h). Any module may include this header.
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

typedef enum : uint8_t {
  InputSwitchPositionKadu = 0,
  InputSwitchPositionStatus = 1,
  InputSwitchPositionOff = 2,
  InputSwitchPositionApps = 3,
  InputSwitchPositionSettings = 4,
  InputSwitchPositionMAX = 5,
} InputSwitchPosition;

static_assert(sizeof(InputDevice) == 1 && sizeof(InputButton) == 1 && sizeof(InputSwitchPosition) == 1,
              "one byte each on the wire");
