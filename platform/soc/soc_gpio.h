// The SiWx917 pins: the EGPIO blocks of the high-power (HP, SoC) and
// ultra-low-power (ULP) domains and the always-on UULP pins of the NPSS.
//
// Firmware code touches the registers (EGPIO, ULP_EGPIO, NPSS_GPIO). The
// board drives pads from outside and reads them back (soc_gpio_sim.h);
// those calls are safe from any host thread: they change the model's
// external inputs under its own lock and raise interrupts with
// sim::cpu::raise_irq. The model owns pad state and interrupt slots.
//
// What the model holds to: a pad reads its own output when driven as an
// output, else what the outside drives, else its pull (the chip's or a
// resistor on the board), else 0. An EGPIO block whose clock gate is off
// ignores writes, reads 0 and raises nothing. SoC pads 64-75 are the SoC
// side of ULP pads 0-11: while a ULP pad is on function 6 its level
// appears on its SoC pad.
#pragma once

#include <stdint.h>

#include "soc_reg.h"

// Pads of each domain.
#define SOC_HP_PADS 80u
#define SOC_ULP_PADS 12u
#define SOC_UULP_PADS 5u
#define SOC_GPIO_INT_SLOTS 8u
// First SoC pad that mirrors a ULP pad.
#define SOC_HP_PAD_OF_ULP0 64u

// EGPIO pad register (HP and ULP): function, direction, output, pull, drive.
#define EGPIO_PAD_MODE_Pos 0u
#define EGPIO_PAD_MODE_Msk (0xFu << EGPIO_PAD_MODE_Pos)
#define EGPIO_PAD_INPUT (1u << 4)       // 1: output driver off (reset value)
#define EGPIO_PAD_OPEN_DRAIN (1u << 5)  // output drives low only
#define EGPIO_PAD_OUT (1u << 6)         // output level
#define EGPIO_PAD_PULL_Pos 8u           // 0 none, 1 up, 2 down
#define EGPIO_PAD_PULL_Msk (3u << EGPIO_PAD_PULL_Pos)
#define EGPIO_PAD_HIGH_SPEED (1u << 10)
#define EGPIO_PAD_IN (1u << 16)  // read only: the pad's level
// Pad function that connects a ULP pad to the SoC side.
#define EGPIO_MODE_SOC_ON_ULP 6u

// EGPIO interrupt slot control: pin, edges, mask (1 = masked, reset value).
#define EGPIO_INTR_PIN_Msk 0x7Fu
#define EGPIO_INTR_RISE (1u << 8)
#define EGPIO_INTR_FALL (1u << 9)
#define EGPIO_INTR_MASK (1u << 10)
// EGPIO interrupt slot status: bit 0 set by a matching edge on an unmasked
// slot; write 1 to clear.
#define EGPIO_INTR_PENDING (1u << 0)

struct SocEgpioRegs {
  SocReg PAD[SOC_HP_PADS];                // 0x000
  SocReg INTR_CTRL[SOC_GPIO_INT_SLOTS];   // 0x140
  SocReg INTR_STATUS[SOC_GPIO_INT_SLOTS]; // 0x160
  SocReg PAD_DRIVE;                       // 0x180 pad receiver and drive settings
};

struct SocUlpEgpioRegs {
  SocReg PAD[16];                          // 0x000 (pads 0-11 exist)
  SocReg INTR_CTRL[SOC_GPIO_INT_SLOTS];    // 0x040
  SocReg INTR_STATUS[SOC_GPIO_INT_SLOTS];  // 0x060
  SocReg PAD_DRIVE;                        // 0x080
};

// UULP pin control: function, receiver, output, edges. These pads have no
// pull of their own.
#define NPSS_PIN_MODE_Msk 0x7u
#define NPSS_PIN_IN_EN (1u << 3)
#define NPSS_PIN_OUT_EN (1u << 4)
#define NPSS_PIN_OUT (1u << 5)
#define NPSS_PIN_RISE (1u << 8)
#define NPSS_PIN_FALL (1u << 9)

struct SocNpssGpioRegs {
  SocReg PIN_CTRL[SOC_UULP_PADS];  // 0x00
  SocReg reserved[3];              // 0x14
  SocReg IN;                       // 0x20 levels of pads with the receiver on (read only)
  SocReg INTR_MASK_SET;            // 0x24 write 1: mask pin's interrupt
  SocReg INTR_MASK_CLEAR;          // 0x28 write 1: unmask
  SocReg INTR_MASK;                // 0x2C read: masked pins (all at reset)
  SocReg INTR_STATUS;              // 0x30 pins with a matching edge; write 1 to clear
};

// Interrupt lines.
#define SOC_IRQ_ULP_EGPIO_PIN 18
#define SOC_IRQ_ULP_EGPIO_GROUP 19
#define SOC_IRQ_NPSS_GPIO 21
#define SOC_IRQ_EGPIO_GROUP_0 50
#define SOC_IRQ_EGPIO_GROUP_1 51
#define SOC_IRQ_EGPIO_PIN_0 52  // slot n raises 52 + n

extern SocEgpioRegs* const EGPIO;
extern SocUlpEgpioRegs* const ULP_EGPIO;
extern SocNpssGpioRegs* const NPSS_GPIO;
