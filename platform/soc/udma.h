// The SiWx917's µDMA controller (an ARM PL230-compatible engine with 32
// channels) as firmware code sees it: its register block at UDMA0. The
// controller reads channel descriptors from the 1024-byte control table the
// firmware points CTRL_BASE_PTR at, moves items when the channel's
// peripheral asks (or on a software request) and reports each finished
// channel in DONE_STATUS and on IRQ 33 (UDMA0).
//
// Firmware code (the hardware abstraction's DMA module) only.
#pragma once

#include <stdint.h>

#include "soc_reg.h"

#define UDMA_CHANNEL_COUNT 32u
#define UDMA_DONE_IRQ 33

struct UdmaRegs {
  SocReg DMA_STATUS;            // 0x000 read: bit 0 controller enabled, bits 20..16 channels - 1
  SocReg DMA_CFG;               // 0x004 write: bit 0 controller enable
  SocReg CTRL_BASE_PTR;         // 0x008 primary descriptor table (1024-byte aligned)
  SocReg ALT_CTRL_BASE_PTR;     // 0x00C read: CTRL_BASE_PTR + 0x200
  SocReg DMA_WAITONREQ_STATUS;  // 0x010
  SocReg CHNL_SW_REQUEST;       // 0x014 write 1: software request on the channel
  SocReg CHNL_USEBURST_SET;     // 0x018
  SocReg CHNL_USEBURST_CLR;     // 0x01C
  SocReg CHNL_REQ_MASK_SET;     // 0x020 write 1: ignore the peripheral's requests
  SocReg CHNL_REQ_MASK_CLR;     // 0x024
  SocReg CHNL_ENABLE_SET;       // 0x028 write 1: enable (reads the descriptor)
  SocReg CHNL_ENABLE_CLR;       // 0x02C write 1: disable
  SocReg CHNL_PRI_ALT_SET;      // 0x030 write 1: use the alternate descriptor
  SocReg CHNL_PRI_ALT_CLR;      // 0x034
  SocReg CHNL_PRIORITY_SET;     // 0x038
  SocReg CHNL_PRIORITY_CLR;     // 0x03C
  SocReg reserved0[3];          // 0x040
  SocReg ERR_CLR;               // 0x04C bus errors (never set here)
  // The chip's additions around the controller.
  SocReg PERIPH_SELECT;         // 0x050 bit per channel: requests come from its peripheral
  SocReg DONE_STATUS;           // 0x054 bit per channel: finished; write 1 to clear
  SocReg DONE_INTR_ENABLE;      // 0x058 bit per channel: a finish raises IRQ 33
  SocReg SOC_CFG;               // 0x05C bit 0: the µDMA is clocked and may run
};

extern UdmaRegs* const UDMA0;
