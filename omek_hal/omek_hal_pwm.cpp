/*
 * Drives a three-colour LED from three PWM channels, scaling 16-bit colour values to on-times.
 * Init computes the period that later duties are scaled by, so it has to come first. Start
 * connects the pads only once the channels run, and stop disconnects them before halting the
 * channels. Duties stay in the unit's registers throughout, so a colour set while stopped shows at
 * the next start.
 */
#include "omek_hal_pwm.h"

#include "mcpwm_driver.h"
#include "omek_check.h"
#include "omek_hal_bus.h"
#include "omek_hal_gpio.h"
#include "omek_hal_resources.h"
#include "soc_clock.h"

// 3 kHz: above what the eye sees flicker at, low enough for 16-bit periods
// at the core clock.
#define PWM_FREQUENCY_HZ 3000u

namespace {

constexpr uint8_t kRed = 0, kGreen = 2, kBlue = 3;
constexpr uint8_t kChannels[] = {kRed, kGreen, kBlue};

// Counts per PWM cycle, shared by the three channels; zero until init.
uint32_t period;

const GpioPin* const kPads[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};

void set_duty(uint8_t channel, uint16_t value) {
  // Two 16-bit factors cannot overflow 32 bits: 65535 x 60000 >> 16 = 59999.
  uint32_t duty = (uint32_t(value) * period) >> 16;
  // Only the low half is the duty; the upper half is preserved.
  MCPWM->DUTY[channel] = (uint32_t(MCPWM->DUTY[channel]) & 0xFFFF0000u) | duty;
}

}  // namespace

void omek_hal_pwm_init(void) {
  omek_hal_bus_enable(OmekHalBusMCPWM_PCLK);
  period = SystemCoreClock / PWM_FREQUENCY_HZ;
  // The driver takes 16 bits, so a core clock of 196.608 MHz or more stops here.
  omek_check(period > 0 && period <= 0xFFFFu);
  mcpwm_set_output_polarity(MCPWM, OmekHalPwmPolarityHigh, OmekHalPwmPolarityHigh);
  for (uint8_t ch : kChannels) {
    omek_check(mcpwm_set_time_period(MCPWM, ch, uint16_t(period), 0) == MCPWM_OK);
    omek_check(mcpwm_set_output_mode(MCPWM, OmekHalPwmModeIndependent, ch) == MCPWM_OK);
    set_duty(ch, 0);
    omek_check(mcpwm_set_base_timer_mode(MCPWM, OmekHalPwmBaseTimerModeFreeRunMode, ch) == MCPWM_OK);
  }
  MCPWM->GLOBAL_CTRL = MCPWM->GLOBAL_CTRL | MCPWM_GLOBAL_ENABLE;
  for (uint8_t ch : kChannels)
    omek_check(mcpwm_period_control_config(MCPWM, OmekHalPwmTimePeriodPostScale1_1, OmekHalPwmTimePeriodPreScale1,
                                           ch) == MCPWM_OK);
}

void omek_hal_pwm_start(void) {
  MCPWM->OVERRIDE_CTRL = MCPWM->OVERRIDE_CTRL & ~MCPWM_HOLD_INACTIVE;  // 0x34
  MCPWM->FAULT_A_CTRL = MCPWM->FAULT_A_CTRL & ~MCPWM_HOLD_INACTIVE;    // 0x124
  MCPWM->FAULT_B_CTRL = MCPWM->FAULT_B_CTRL & ~MCPWM_HOLD_INACTIVE;    // 0x13C
  for (uint8_t ch : kChannels) omek_check(mcpwm_start(MCPWM, ch) == MCPWM_OK);
  for (const GpioPin* pad : kPads)
    omek_hal_gpio_init_ex(pad, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFnPwm);
}

void omek_hal_pwm_stop(void) {
  for (const GpioPin* pad : kPads) omek_hal_gpio_init(pad, GpioModeInput, GpioPullDown, GpioSpeedLow);
  for (uint8_t ch : kChannels) {
    omek_check(mcpwm_stop(MCPWM, ch) == MCPWM_OK);
    omek_check(mcpwm_counter_reset(MCPWM, ch) == MCPWM_OK);
  }
}

void omek_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
  set_duty(kRed, red);
  set_duty(kGreen, green);
  set_duty(kBlue, blue);
}
