// Our stand-in for the vendor's MCPWM driver functions the hardware
// abstraction configures the PWM unit with. Each is a few register writes on
// the given unit; channel numbers above 3 and impossible settings are
// refused with an error status and change nothing. Firmware code, from the
// thread that owns the unit.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "soc_mcpwm.h"

typedef enum {
  MCPWM_OK = 0,
  MCPWM_ERROR_CHANNEL = 1,    // no such channel
  MCPWM_ERROR_PARAMETER = 2,  // a setting the unit does not have
} McpwmStatus;

// Base timer modes (the values of the channel control's mode field).
#define MCPWM_BASE_FREE_RUN 0u
#define MCPWM_BASE_SINGLE_EVENT 1u
#define MCPWM_BASE_DOWN_COUNT 2u
#define MCPWM_BASE_UP_DOWN 4u
#define MCPWM_BASE_UP_DOWN_DOUBLE_UPDATE 5u

// Period in counts and the count the base timer restarts from.
McpwmStatus mcpwm_set_time_period(SocMcpwmRegs* unit, uint8_t channel, uint16_t period, uint16_t initial_count);
// Independent (false) or complementary (true) outputs.
McpwmStatus mcpwm_set_output_mode(SocMcpwmRegs* unit, bool complementary, uint8_t channel);
// One of the MCPWM_BASE_* modes.
McpwmStatus mcpwm_set_base_timer_mode(SocMcpwmRegs* unit, uint32_t mode, uint8_t channel);
// Polarity of the low-side and high-side outputs of every channel: true is
// active high.
void mcpwm_set_output_polarity(SocMcpwmRegs* unit, bool low_side_high, bool high_side_high);
// Post-scaler 0-15 (1:1 ... 1:16) and pre-scaler 0-6 (1 ... 64) of the
// channel's period.
McpwmStatus mcpwm_period_control_config(SocMcpwmRegs* unit, uint32_t post_scale, uint32_t pre_scale, uint8_t channel);
// Runs and stops the channel's base timer.
McpwmStatus mcpwm_start(SocMcpwmRegs* unit, uint8_t channel);
McpwmStatus mcpwm_stop(SocMcpwmRegs* unit, uint8_t channel);
// Puts the channel's count back to its initial value.
McpwmStatus mcpwm_counter_reset(SocMcpwmRegs* unit, uint8_t channel);
