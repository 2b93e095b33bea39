// The quadrature encoder interface (QEI): a 16-bit position counter fed by
// phases A and B, a measurement timer and the interrupt conditions the
// hardware abstraction uses. The phases arrive on SoC pads 73 and 74 on
// their QEI function (3), which mirror ULP pads 9 and 10 while those are on
// function 6; the board's encoder pulls ULP 9 and 10 low in quadrature.
//
// Firmware code touches the registers. Counting, measurements and the stop
// condition happen on their own (phase changes from any host thread, timed
// conditions as scheduled hardware events). The unit ignores writes and
// reads 0 while its clock gate (QEI_PCLK) is off.
//
// Behaviour: each phase edge moves the counter by one (A leading B counts
// up). An edge latches COUNT, and DIRECTION when the direction differs from
// the previous edge's; both only while unmasked. While CTRL.MEASURE is set,
// a measurement period of DELTA_TIME x (CLK_FREQ + 1) core clocks runs over
// and over and latches MEASURE at the end of each period in which the
// counter moved; and once no edge has come for a quarter of that period the
// knob rests and STOP is latched. The interrupt line (49) is raised while
// any latched condition is unmasked.
#pragma once

#include <stdint.h>

#include "soc_reg.h"

#define QEI_CTRL_CNTR_INIT_MODE_Pos 0u
#define QEI_CTRL_CNTR_INIT_MODE_Msk (3u << QEI_CTRL_CNTR_INIT_MODE_Pos)
#define QEI_CTRL_MEASURE (1u << 11)  // 0x800: measurement timer and stop detection run

#define QEI_INTR_COUNT (1u << 0)      // 0x01 the counter moved
#define QEI_INTR_STOP (1u << 3)       // 0x08 the knob rests
#define QEI_INTR_DIRECTION (1u << 4)  // 0x10 the direction changed
#define QEI_INTR_MEASURE (1u << 5)    // 0x20 a measurement period ended with movement
#define QEI_INTR_ALL (QEI_INTR_COUNT | QEI_INTR_STOP | QEI_INTR_DIRECTION | QEI_INTR_MEASURE)

#define QEI_STATE_PHASE_A (1u << 0)
#define QEI_STATE_PHASE_B (1u << 1)
#define QEI_STATE_DOWN (1u << 2)  // direction of the last edge

#define SOC_IRQ_QEI 49
// SoC pads carrying the phases on function 3.
#define SOC_QEI_PHASE_A_PAD 73u
#define SOC_QEI_PHASE_B_PAD 74u
#define SOC_QEI_PAD_MODE 3u

struct SocQeiRegs {
  SocReg CTRL;            // 0x00 QEI_CTRL_*
  SocReg STATE;           // 0x04 QEI_STATE_* (read only)
  SocReg POSITION;        // 0x08 position counter, 16 bits; writable
  SocReg POSITION_MATCH;  // 0x0C
  SocReg CLK_FREQ;        // 0x10 measurement clock divider - 1
  SocReg DELTA_TIME;      // 0x14 measurement period in divided clocks
  SocReg VELOCITY;        // 0x18 velocity compare value
  SocReg VELOCITY_COUNT;  // 0x1C edges in the last measurement period (read only)
  SocReg INTR_STATUS;     // 0x20 latched QEI_INTR_* conditions (read only)
  SocReg INTR_ACK;        // 0x24 write 1s: clear conditions
  SocReg INTR_MASK;       // 0x28 write 1s: mask; read: mask (all masked at reset)
  SocReg INTR_UNMASK;     // 0x2C write 1s: unmask; read: mask
};

extern SocQeiRegs* const QEI;
