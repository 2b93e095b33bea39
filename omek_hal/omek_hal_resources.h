// The board's pin assignments (the host link, the log and spare UARTs, the
// status LED, the rotary encoder, the buttons and switch contacts, the
// unused pins) and their start-up: clocks of the pin blocks, unused pins
// pulled up, input pins as inputs, pin-interrupt lines enabled. The
// constants may be read anywhere; the init functions run once each from the
// bring-up sequence.
#pragma once

#include "omek_hal_gpio.h"
#include "omek_hal_input_pin.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const GpioPin gpio_usart0_tx;   // HP 54, host link
extern const GpioPin gpio_usart0_rx;   // HP 55
extern const GpioPin gpio_usart0_rts;  // HP 53
extern const GpioPin gpio_usart0_cts;  // HP 56
extern const GpioPin gpio_ulp_uart_tx;  // HP 9 (ULP 3 routed), log port
extern const GpioPin gpio_ulp_uart_rx;  // HP 8 (ULP 2 routed)
extern const GpioPin gpio_uart1_tx;  // ULP 11 (HP 75 routed), spare UART
extern const GpioPin gpio_uart1_rx;  // ULP 8 (HP 72 routed)
extern const GpioPin gpio_pwm_red;    // HP 7, status LED (PWM channel 0)
extern const GpioPin gpio_pwm_green;  // HP 11 (PWM channel 2)
extern const GpioPin gpio_pwm_blue;   // HP 15 (PWM channel 3)
extern const GpioPin gpio_encoder_a;    // ULP 9, rotary encoder phase A
extern const GpioPin gpio_encoder_b;    // ULP 10, phase B
extern const GpioPin gpio_i_encoder_a;  // HP 73, phase A on the decoder's input
extern const GpioPin gpio_i_encoder_b;  // HP 74, phase B on the decoder's input
extern const GpioPin gpio_sw_ok;           // UULP 1, button Ok
extern const GpioPin gpio_sw_back;         // UULP 3, button Back
extern const GpioPin gpio_sw_start_pause;  // UULP 2, button Start/Pause
extern const GpioPin gpio_sw_kadu;         // HP 50, switch contact Kadu
extern const GpioPin gpio_sw_status;       // ULP 7, switch contact Status
extern const GpioPin gpio_sw_off;          // UULP 0, switch contact Off
extern const GpioPin gpio_sw_apps;         // ULP 6, switch contact Apps
extern const GpioPin gpio_sw_settings;     // HP 51, switch contact Settings

#define UNUSED_PINS_COUNT 12
extern const GpioPin unused_pins[UNUSED_PINS_COUNT];

// A button or switch contact; all are active low (a pin reading 0 is
// pressed / engaged).
typedef struct {
  GpioPin gpio;
  const char* name;
  GpioCondition cond;  // edges its interrupt waits for
  InputDevice device;
  union {
    InputButton button;       // device Button
    InputSwitchPosition pos;  // device Switch
  };
} InputPin;

#define INPUT_PINS_COUNT 8
extern const InputPin input_pins[INPUT_PINS_COUNT];

// Before the scheduler: EGPIO clocks (HP and ULP) on, pad drive set, the 12
// unused pins as inputs with pull-up, the 8 input pins as inputs (pull-up
// except on UULP pads, which have board resistors).
void omek_hal_resources_init_early(void);

// Installs the pin-interrupt vectors, enables IRQs 52-59, 18 and 21 at
// preemption priority 5 and logs "Init OK".
void omek_hal_resources_init(void);

#ifdef __cplusplus
}
#endif
