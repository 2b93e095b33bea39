// The motor-control PWM unit (MCPWM): four channels, each with a base timer
// (period, mode, scalers), a duty register and a high-side and a low-side
// output. The board wires the high-side outputs of channels 0, 2 and 3 to
// the RGB status LED through SoC pads 7, 11 and 15.
//
// Firmware code touches the registers (through the driver functions of
// mcpwm_driver.h); the board reads the outputs back through sim::soc, from
// any host thread. The unit ignores writes and reads 0 while its clock gate
// (MCPWM_PCLK) is off. Its outputs are held inactive until the override
// (0x34) and both fault-input controls (0x124, 0x13C) have bit 0 cleared;
// the fault inputs are not wired on this board.
#pragma once

#include <stdint.h>

#include "soc_reg.h"

#define SOC_MCPWM_CHANNELS 4u

// Channel control: run bit, base timer mode, period scalers.
#define MCPWM_CH_RUN (1u << 0)
#define MCPWM_CH_BASE_MODE_Pos 1u
#define MCPWM_CH_BASE_MODE_Msk (7u << MCPWM_CH_BASE_MODE_Pos)
#define MCPWM_CH_POST_SCALE_Pos 4u
#define MCPWM_CH_POST_SCALE_Msk (0xFu << MCPWM_CH_POST_SCALE_Pos)
#define MCPWM_CH_PRE_SCALE_Pos 8u
#define MCPWM_CH_PRE_SCALE_Msk (7u << MCPWM_CH_PRE_SCALE_Pos)
// Output polarity: 1 = active high.
#define MCPWM_POLARITY_LOW_SIDE (1u << 0)
#define MCPWM_POLARITY_HIGH_SIDE (1u << 1)
#define MCPWM_GLOBAL_ENABLE (1u << 0)
// Bit 0 of OVERRIDE_CTRL, FAULT_A_CTRL and FAULT_B_CTRL: outputs held
// inactive (reset value 1).
#define MCPWM_HOLD_INACTIVE (1u << 0)

struct SocMcpwmRegs {
  SocReg INTR_STATUS;                      // 0x000
  SocReg INTR_MASK;                        // 0x004
  SocReg CH_CTRL[SOC_MCPWM_CHANNELS];      // 0x008 MCPWM_CH_*
  SocReg TIME_PERIOD[SOC_MCPWM_CHANNELS];  // 0x018 period in counts (16 bits)
  SocReg OUTPUT_MODE;                      // 0x028 bit n: channel n complementary
  SocReg POLARITY;                         // 0x02C MCPWM_POLARITY_*
  SocReg GLOBAL_CTRL;                      // 0x030 MCPWM_GLOBAL_ENABLE
  SocReg OVERRIDE_CTRL;                    // 0x034 MCPWM_HOLD_INACTIVE
  SocReg COUNTER[SOC_MCPWM_CHANNELS];      // 0x038 base timer count (read only)
  SocReg COUNTER_RESET;                    // 0x048 write bit n: channel n's count to its initial value
  SocReg DUTY[SOC_MCPWM_CHANNELS];         // 0x04C duty in counts, bits 0-15
  SocReg reserved0[50];                    // 0x05C
  SocReg FAULT_A_CTRL;                     // 0x124 MCPWM_HOLD_INACTIVE
  SocReg reserved1[5];                     // 0x128
  SocReg FAULT_B_CTRL;                     // 0x13C MCPWM_HOLD_INACTIVE
};

extern SocMcpwmRegs* const MCPWM;

#ifdef __cplusplus
#include <functional>

namespace sim::soc {

// A channel's high-side output over one period: `high` of `period` counts.
// `high` is 0 while the output is held inactive or the channel stopped.
struct PwmOutput {
  uint32_t period;
  uint32_t high;
};
PwmOutput pwm_output(unsigned channel);

// Called after any register write that may change an output, outside the
// model's lock. Register while the board is built.
void pwm_add_listener(std::function<void()> listener);

}  // namespace sim::soc
#endif
