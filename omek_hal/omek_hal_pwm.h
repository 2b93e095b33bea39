// The status LED's PWM on the MCPWM unit: red on channel 0 (HP 7), green on
// channel 2 (HP 11), blue on channel 3 (HP 15), 3 kHz. Init comes from the
// bring-up sequence; start, stop and set_rgb from the status-lights thread
// only. The module owns the unit and the three LED pads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekHalPwmModeIndependent = 0,
  OmekHalPwmModeComplementary = 1,
} OmekHalPwmMode;

typedef enum {
  OmekHalPwmTimePeriodPostScale1_1 = 0,
  OmekHalPwmTimePeriodPostScale1_2 = 1,
  OmekHalPwmTimePeriodPostScale1_3 = 2,
  OmekHalPwmTimePeriodPostScale1_4 = 3,
  OmekHalPwmTimePeriodPostScale1_5 = 4,
  OmekHalPwmTimePeriodPostScale1_6 = 5,
  OmekHalPwmTimePeriodPostScale1_7 = 6,
  OmekHalPwmTimePeriodPostScale1_8 = 7,
  OmekHalPwmTimePeriodPostScale1_9 = 8,
  OmekHalPwmTimePeriodPostScale1_10 = 9,
  OmekHalPwmTimePeriodPostScale1_11 = 10,
  OmekHalPwmTimePeriodPostScale1_12 = 11,
  OmekHalPwmTimePeriodPostScale1_13 = 12,
  OmekHalPwmTimePeriodPostScale1_14 = 13,
  OmekHalPwmTimePeriodPostScale1_15 = 14,
  OmekHalPwmTimePeriodPostScale1_16 = 15,
} OmekHalPwmTimePeriodPostScale;

typedef enum {
  OmekHalPwmTimePeriodPreScale1 = 0,
  OmekHalPwmTimePeriodPreScale2 = 1,
  OmekHalPwmTimePeriodPreScale4 = 2,
  OmekHalPwmTimePeriodPreScale8 = 3,
  OmekHalPwmTimePeriodPreScale16 = 4,
  OmekHalPwmTimePeriodPreScale32 = 5,
  OmekHalPwmTimePeriodPreScale64 = 6,
} OmekHalPwmTimePeriodPreScale;

typedef enum {
  OmekHalPwmBaseTimerModeFreeRunMode = 0,
  OmekHalPwmBaseTimerModeSingleEventMode = 1,
  OmekHalPwmBaseTimerModeDownCountMode = 2,
  OmekHalPwmBaseTimerModeUpDownMode = 4,
  OmekHalPwmBaseTimerModeUpDownDoubleUpdate = 5,
} OmekHalPwmBaseTimerMode;

typedef enum {
  OmekHalPwmPolarityLow = 0,
  OmekHalPwmPolarityHigh = 1,
} OmekHalPwmPolarity;

// Clock on, polarity high on both outputs, the three channels independent,
// free-running, period SystemCoreClock / 3000 counts (60000 at 180 MHz),
// duty 0, scalers 1:1 and 1. The LED stays dark until start. Fatal check: a
// refused driver call.
void omek_hal_pwm_init(void);

// Releases the unit's output holds, runs the three channels and puts the LED
// pads on their PWM function.
void omek_hal_pwm_start(void);

// Puts the LED pads into input with pull-down (dark whatever the unit
// does), stops the three channels and resets their counters.
void omek_hal_pwm_stop(void);

// Each channel's duty = value x period >> 16 counts (65535 is just below
// 100 %). Takes effect while started; kept while stopped.
void omek_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue);

#ifdef __cplusplus
}
#endif
