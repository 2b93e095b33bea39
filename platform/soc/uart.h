// The SiWx917's three UARTs (16550-compatible with the vendor's extension
// registers) as firmware code sees them: USART0 (the host link), UART1 (a
// spare port) and ULP_UART (the log). Each has a 16-byte transmit FIFO and a
// 16-byte receive FIFO, DMA request lines and, on USART0, RTS/CTS.
//
// Firmware code (the hardware abstraction's serial module) only.
#pragma once

#include <stdint.h>

#include "soc_reg.h"

#define UART_FIFO_DEPTH 16u

struct UartRegs {
  union {
    SocReg RBR;  // 0x00 read: receive buffer (LCR bit 7 clear)
    SocReg THR;  // 0x00 write: transmit holding
    SocReg DLL;  // 0x00 divisor latch low (LCR bit 7 set)
  };
  union {
    SocReg IER;  // 0x04 interrupt enable
    SocReg DLH;  // 0x04 divisor latch high (LCR bit 7 set)
  };
  union {
    SocReg IIR;  // 0x08 read: interrupt identity; bits 7..6 = 3 with FIFOs on
    SocReg FCR;  // 0x08 write: FIFO control
  };
  SocReg LCR;            // 0x0C line control
  SocReg MCR;            // 0x10 modem control (0x22: RTS with automatic flow control)
  SocReg LSR;            // 0x14 line status
  SocReg MSR;            // 0x18 modem status (bit 4: CTS asserted)
  SocReg SCR;            // 0x1C scratch
  SocReg reserved0[23];  // 0x20
  SocReg USR;            // 0x7C status: 0 busy, 1 transmit FIFO not full, 2 transmit FIFO empty,
                         //      3 receive FIFO not empty, 4 receive FIFO full
  SocReg TFL;            // 0x80 transmit FIFO level
  SocReg RFL;            // 0x84 receive FIFO level
  SocReg SRR;            // 0x88 software reset: 2 receive FIFO, 4 transmit FIFO
  SocReg SRTS;           // 0x8C
  SocReg SBCR;           // 0x90
  SocReg SDMAM;          // 0x94
  SocReg SFE;            // 0x98 shadow FIFO enable
  SocReg SRT;            // 0x9C
  SocReg STET;           // 0xA0
  SocReg HTX;            // 0xA4
  SocReg DMASA;          // 0xA8 write 1: cancel pending DMA handshakes
  SocReg reserved1[5];   // 0xAC
  SocReg DLF;            // 0xC0 fractional divisor, in 1/64
};
static_assert(sizeof(UartRegs) == 0xC4, "UART register block layout");

extern UartRegs* const USART0;
extern UartRegs* const UART1;
extern UartRegs* const ULP_UART;
