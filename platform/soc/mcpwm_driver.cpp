/*
 * Translates PWM settings into register fields of the unit the caller passes in. Arguments are
 * checked before the first write, so a refused call leaves the registers alone. Output mode and
 * channel control are changed by read-modify-write to keep the neighbouring bits, so calls on one
 * unit must not interleave. No state is kept outside the registers.
 */
#include "mcpwm_driver.h"

McpwmStatus mcpwm_set_time_period(SocMcpwmRegs* unit, uint8_t channel, uint16_t period, uint16_t initial_count) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  if (initial_count > period) return MCPWM_ERROR_PARAMETER;
  unit->TIME_PERIOD[channel] = period;
  return MCPWM_OK;
}

McpwmStatus mcpwm_set_output_mode(SocMcpwmRegs* unit, bool complementary, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  uint32_t mode = unit->OUTPUT_MODE;
  // One bit per channel: complementary mode on channel 2 sets 0x4 and leaves the other channels'
  // bits as they are.
  unit->OUTPUT_MODE = complementary ? (mode | (1u << channel)) : (mode & ~(1u << channel));
  return MCPWM_OK;
}

McpwmStatus mcpwm_set_base_timer_mode(SocMcpwmRegs* unit, uint32_t mode, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  // The accepted values have a gap at 3. Checking before the shift also keeps a large value from
  // spilling into other fields of the control register.
  if (mode != MCPWM_BASE_FREE_RUN && mode != MCPWM_BASE_SINGLE_EVENT && mode != MCPWM_BASE_DOWN_COUNT &&
      mode != MCPWM_BASE_UP_DOWN && mode != MCPWM_BASE_UP_DOWN_DOUBLE_UPDATE)
    return MCPWM_ERROR_PARAMETER;
  uint32_t ctrl = unit->CH_CTRL[channel];
  unit->CH_CTRL[channel] = (ctrl & ~MCPWM_CH_BASE_MODE_Msk) | (mode << MCPWM_CH_BASE_MODE_Pos);
  return MCPWM_OK;
}

void mcpwm_set_output_polarity(SocMcpwmRegs* unit, bool low_side_high, bool high_side_high) {
  // The whole register is rewritten, so both sides must be given on each call; false clears that
  // side's bit.
  unit->POLARITY = (low_side_high ? MCPWM_POLARITY_LOW_SIDE : 0u) | (high_side_high ? MCPWM_POLARITY_HIGH_SIDE : 0u);
}

McpwmStatus mcpwm_period_control_config(SocMcpwmRegs* unit, uint32_t post_scale, uint32_t pre_scale, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  if (post_scale > 15 || pre_scale > 6) return MCPWM_ERROR_PARAMETER;
  // Both fields are cleared in a local copy and stored with one write, so the register never holds
  // a new post-scaler beside an old pre-scaler.
  uint32_t ctrl = unit->CH_CTRL[channel] & ~(MCPWM_CH_POST_SCALE_Msk | MCPWM_CH_PRE_SCALE_Msk);
  unit->CH_CTRL[channel] = ctrl | (post_scale << MCPWM_CH_POST_SCALE_Pos) | (pre_scale << MCPWM_CH_PRE_SCALE_Pos);
  return MCPWM_OK;
}

McpwmStatus mcpwm_start(SocMcpwmRegs* unit, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  unit->CH_CTRL[channel] = unit->CH_CTRL[channel] | MCPWM_CH_RUN;
  return MCPWM_OK;
}

McpwmStatus mcpwm_stop(SocMcpwmRegs* unit, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  unit->CH_CTRL[channel] = unit->CH_CTRL[channel] & ~MCPWM_CH_RUN;
  return MCPWM_OK;
}

McpwmStatus mcpwm_counter_reset(SocMcpwmRegs* unit, uint8_t channel) {
  if (channel >= SOC_MCPWM_CHANNELS) return MCPWM_ERROR_CHANNEL;
  // A plain write naming just this channel's bit, unlike the read-modify-write used for the
  // control register.
  unit->COUNTER_RESET = 1u << channel;
  return MCPWM_OK;
}
