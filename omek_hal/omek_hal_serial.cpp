/*
 * Drives three UARTs through polled transfers, DMA transfers and a polled log writer that needs no
 * handle. Constant wiring per port sits in one table, the owner and its callbacks in
 * omek_hal_serial, both indexed by port id. A handle claims its port in init, which sets up
 * clocks, pins, rate and FIFOs, before transfers or DMA set-up; deinit releases it. The log writer
 * can set up a port by itself and marks it in serial_unclaimed, so that a later init starts that
 * port afresh.
 */
#include "omek_hal_serial.h"

#include "cpu.h"
#include "omek_check.h"
#include "omek_hal_bus.h"
#include "omek_hal_dma.h"
#include "omek_hal_gpio.h"
#include "omek_hal_resources.h"
#include "omek_kernel.h"
#include "precise_timer.h"
#include "soc_system.h"
#include "uart.h"

#define SERIAL_BAUD_MIN 9600u
// At a 180 MHz core clock this is the rate at which the divisor is exactly 1: 180000000 * 4 /
// 11250000 = 64, in units of 1/64.
#define SERIAL_BAUD_MAX 11250000u
#define SERIAL_DMA_MAX 1024u
// Marks a port without DMA channels; the DMA functions check for it and stop fatally.
#define SERIAL_NO_DMA 65535u

// Register bits.
#define UART_LCR_DLAB 0x80u
#define UART_LCR_8N1 0x03u
#define UART_FCR_FIFO_DMA1 0x09u
#define UART_IIR_FIFOS_ON 0xC0u
#define UART_MCR_AUTO_RTS_CTS 0x22u
#define UART_USR_TFNF 0x02u
#define UART_USR_TFE 0x04u
#define UART_USR_RFNE 0x08u
#define UART_SRR_RX_FIFO 0x02u
#define UART_SRR_TX_FIFO 0x04u
#define UART_LSR_OVERRUN 0x02u
#define UART_LSR_FRAME 0x08u
#define UART_LSR_BREAK 0x10u

// What changes at run time for a port. A handle that is not NULL means the port is claimed. Deinit
// clears only the handle, so callbacks and contexts stay until they are set again.
typedef struct {
  OmekHalSerialHandle* handle;
  OmekHalSerialRxCallback rx_callback;
  OmekHalSerialTxCallback tx_callback;
  void* rx_callback_context;
  void* tx_callback_context;
} OmekHalSerial;

// The fixed wiring of a port. A NULL entry in gpio means that the port lacks that signal, as with
// RTS and CTS on UART1 and the ULP UART.
typedef struct {
  UartRegs* periph;
  const GpioPin* gpio[OmekHalSerialPinMax];
  uint16_t dma_rx_channel;
  uint16_t dma_tx_channel;
  IRQn_Type irqn;
} OmekHalSerialResources;

// One row per port. Built on first use: the register blocks are set up with
// the board before the firmware runs.
static const OmekHalSerialResources* serial_resources_table(void) {
  static const OmekHalSerialResources omek_hal_serial_resources[OmekHalSerialIdMax] = {
      {USART0, {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts}, 24, 25, 38},
      {UART1, {&gpio_uart1_tx, &gpio_uart1_rx, NULL, NULL}, 26, 27, 39},
      {ULP_UART, {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, NULL, NULL}, SERIAL_NO_DMA, SERIAL_NO_DMA, 12},
  };
  return omek_hal_serial_resources;
}

static OmekHalSerial omek_hal_serial[OmekHalSerialIdMax];

// The common gate of the handle functions: a NULL handle or an id out of range stops fatally here,
// before it can index a table.
static const OmekHalSerialResources* serial_resources(OmekHalSerialHandle* handle) {
  omek_check(handle);
  omek_check(handle->id < OmekHalSerialIdMax);
  return &serial_resources_table()[handle->id];
}

static UartRegs* serial_regs(OmekHalSerialHandle* handle) { return serial_resources(handle)->periph; }

// --- UART interrupts (not enabled by this firmware; kept for completeness) -

static void serial_irq(OmekHalSerialId id) {
  UartRegs* uart = serial_resources_table()[id].periph;
  OmekHalSerial* serial = &omek_hal_serial[id];
  for (;;) {
    // The mask drops the upper bits, which show the FIFO state (0xC0 when on) and would spoil the
    // comparisons.
    uint32_t iid = uart->IIR & 0x0Fu;
    if (iid == 1) return;
    uint32_t event = 0;
    if (iid == 4) event = OmekHalSerialRxEventData;
    else if (iid == 12) event = OmekHalSerialRxEventIdle;
    else if (iid == 6) {
      // Reading LSR also clears the line-status cause on a 16550-type UART, so it is read once and
      // kept. Several errors can share one event: 0x0A reports overrun and frame error together.
      uint32_t lsr = uart->LSR;
      if (lsr & UART_LSR_OVERRUN) event |= OmekHalSerialRxEventOverrunError;
      if (lsr & UART_LSR_FRAME) event |= OmekHalSerialRxEventFrameError;
      if (lsr & UART_LSR_BREAK) event |= OmekHalSerialRxEventBreak;
    } else {
      // Causes this driver does not expect, such as transmitter empty, stop fatally.
      omek_check(false);
    }
    if (serial->rx_callback && serial->handle)
      serial->rx_callback(serial->handle, (OmekHalSerialRxEvent)event, serial->rx_callback_context);
  }
}

static void serial_usart0_irq_handler(void) { serial_irq(OmekHalSerialIdUsart0); }
static void serial_uart1_irq_handler(void) { serial_irq(OmekHalSerialIdUart1); }
static void serial_ulpuart_irq_handler(void) { serial_irq(OmekHalSerialIdUlpuart); }
// A vector takes no argument, so each port has its own small handler that supplies the id. The
// order must match OmekHalSerialId, since init picks the entry by handle->id.
static void (*const serial_irq_handlers[OmekHalSerialIdMax])(void) = {
    serial_usart0_irq_handler, serial_uart1_irq_handler, serial_ulpuart_irq_handler};

// --- port set-up ---------------------------------------------------------

static void serial_enable_fifos(UartRegs* uart) {
  // The wait has no time limit, so the port's clocks must already run; otherwise the FIFO bits may
  // never appear.
  uart->FCR = UART_FCR_FIFO_DMA1;
  while ((uart->IIR & UART_IIR_FIFOS_ON) != UART_IIR_FIFOS_ON) {
  }
}

// Leaves RTS and CTS alone; omek_hal_serial_set_hw_flow_control owns those two pins.
static void serial_init_usart0(void) {
  omek_hal_bus_enable(OmekHalBusUSART1_PCLK);
  omek_hal_bus_enable(OmekHalBusUSART1_SCLK);
  // An idle UART line is high, so the pull-up keeps an unconnected input from looking like start
  // bits.
  omek_hal_gpio_init_ex(&gpio_usart0_rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFnUsart0);
  omek_hal_gpio_init_ex(&gpio_usart0_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFnUsart0);
}

// The SoC pads that carry UART1's ULP pads, and the ULP pads of the ULP
// UART routed to its SoC pads.
static const GpioPin serial_uart1_rx_route = {GpioTypeHp, 72};
static const GpioPin serial_uart1_tx_route = {GpioTypeHp, 75};
static const GpioPin serial_ulpuart_rx_ulp = {GpioTypeUlp, 2};
static const GpioPin serial_ulpuart_tx_ulp = {GpioTypeUlp, 3};

// Each signal passes two pads: the ULP pad is handed to the SoC side, and the SoC pad behind it
// selects the UART function. Both halves are needed for a connection.
static void serial_init_uart1(void) {
  omek_hal_bus_enable(OmekHalBusUSART2_PCLK);
  omek_hal_bus_enable(OmekHalBusUSART2_SCLK);
  omek_hal_gpio_init_ex(&gpio_uart1_rx, GpioModeInput, GpioPullUp, GpioSpeedLow, GpioAltFnSocOnUlp);
  omek_hal_gpio_init_ex(&gpio_uart1_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFnSocOnUlp);
  omek_hal_gpio_init_ex(&serial_uart1_rx_route, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnUart1Rx);
  omek_hal_gpio_init_ex(&serial_uart1_tx_route, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFnUart1Tx);
}

// The mirror case of UART1: the outer pads are SoC pads handed to the ULP side, and the ULP pads
// behind them select the UART.
static void serial_init_ulpuart(void) {
  omek_hal_bus_enable(OmekHalBusUlpPCLK_UART);
  omek_hal_bus_enable(OmekHalBusUlpSCLK_UART);
  omek_hal_bus_enable(OmekHalBusULPSS_CLK);
  omek_hal_gpio_init_ex(&gpio_ulp_uart_rx, GpioModeInput, GpioPullUp, GpioSpeedLow, GpioAltFnUlpOnSoc);
  omek_hal_gpio_init_ex(&gpio_ulp_uart_tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFnUlpOnSoc);
  omek_hal_gpio_enable_ulp_on_hp(&serial_ulpuart_rx_ulp, GpioAltFnUlpUart);
  omek_hal_gpio_enable_ulp_on_hp(&serial_ulpuart_tx_ulp, GpioAltFnUlpUart);
}

// Ports the polled writer set up without a handle (the early log's).
static bool serial_unclaimed[OmekHalSerialIdMax];
static void serial_disable_buses(OmekHalSerialId id);

void omek_hal_serial_init(OmekHalSerialHandle* handle, uint32_t baud) {
  const OmekHalSerialResources* res = serial_resources(handle);
  OmekHalSerial* serial = &omek_hal_serial[handle->id];
  // A port has one owner at a time; a second init without a deinit in between stops fatally.
  omek_check(serial->handle == NULL);
  serial->handle = handle;
  // The owner takes over a port the early log set up: from the start.
  if (serial_unclaimed[handle->id]) {
    serial_unclaimed[handle->id] = false;
    serial_disable_buses((OmekHalSerialId)handle->id);
  }
  switch (handle->id) {
    case OmekHalSerialIdUsart0: serial_init_usart0(); break;
    case OmekHalSerialIdUart1: serial_init_uart1(); break;
    default: serial_init_ulpuart(); break;
  }
  // Only the vector is installed; this function does not enable the line in the NVIC.
  NVIC_SetVector(res->irqn, serial_irq_handlers[handle->id]);
  // From here the order is rate, FIFOs, flow control, clear. The clear comes last, so that bytes
  // received during the set-up do not reach the new owner.
  omek_hal_serial_set_baud_rate(handle, baud);
  serial_enable_fifos(res->periph);
  omek_hal_serial_set_hw_flow_control(handle, OmekHalSerialHwFlowControlNone);
  omek_hal_serial_clear(handle, OmekHalSerialDirectionTxRx);
}

static void serial_disable_buses(OmekHalSerialId id) {
  switch (id) {
    case OmekHalSerialIdUsart0:
      omek_hal_bus_disable(OmekHalBusUSART1_PCLK);
      omek_hal_bus_disable(OmekHalBusUSART1_SCLK);
      break;
    case OmekHalSerialIdUart1:
      omek_hal_bus_disable(OmekHalBusUSART2_PCLK);
      omek_hal_bus_disable(OmekHalBusUSART2_SCLK);
      break;
    default:
      omek_hal_bus_disable(OmekHalBusUlpPCLK_UART);
      omek_hal_bus_disable(OmekHalBusUlpSCLK_UART);
      omek_hal_bus_disable(OmekHalBusULPSS_CLK);
      break;
  }
}

void omek_hal_serial_deinit(OmekHalSerialHandle* handle) {
  UartRegs* uart = serial_regs(handle);
  // Written before the clocks go off, while the register block can still be reached.
  uart->SFE = 0;
  serial_disable_buses((OmekHalSerialId)handle->id);
  omek_hal_serial[handle->id].handle = NULL;
}

bool omek_hal_serial_is_baud_rate_supported(OmekHalSerialHandle* handle, uint32_t baud_rate) {
  (void)handle;
  return baud_rate >= SERIAL_BAUD_MIN && baud_rate <= SERIAL_BAUD_MAX;
}

// The divisor is clock / (16 * baud), and counting it in 1/64 gives clock * 4 / baud. At 180 MHz
// and 115200 baud, d = 6250: 97 whole (DLL 97, DLH 0) and 42/64 in DLF. A rate of 0 skips the
// division and writes a divisor of 0. The supported range is not checked here; callers can ask
// omek_hal_serial_is_baud_rate_supported first.
void omek_hal_serial_set_baud_rate(OmekHalSerialHandle* handle, uint32_t baud_rate) {
  UartRegs* uart = serial_regs(handle);
  // The divisor latch bit opens the divisor registers, which on a 16550-type UART share addresses
  // with the data and interrupt-enable registers. The 8N1 write at the end closes it again, so no
  // byte may be sent or read in between.
  uart->LCR = UART_LCR_DLAB;
  // The divisor in 1/64: the integer part in DLL/DLH, the fraction in DLF.
  uint32_t d = baud_rate ? SystemCoreClock * 4u / baud_rate : 0u;
  uart->DLL = (d >> 6) & 0xFFu;
  // The same as (d >> 6) >> 8: at 180 MHz and 9600 baud, d = 75000 has the whole part 1171, split
  // into DLH 4 and DLL 147.
  uart->DLH = d >> 14;
  uart->DLF = d & 0x3Fu;
  uart->LCR = UART_LCR_8N1;
}

// Only USART0 has RTS and CTS pins to switch; on the other ports just the MCR setting changes.
void omek_hal_serial_set_hw_flow_control(OmekHalSerialHandle* handle, OmekHalSerialHwFlowControl flow_control) {
  UartRegs* uart = serial_regs(handle);
  bool usart0 = handle->id == OmekHalSerialIdUsart0;
  switch (flow_control) {
    case OmekHalSerialHwFlowControlRtsCts:
      uart->MCR = UART_MCR_AUTO_RTS_CTS;
      if (usart0) {
        omek_hal_gpio_init_ex(&gpio_usart0_cts, GpioModeInput, GpioPullUp, GpioSpeedHigh, GpioAltFnUsart0);
        omek_hal_gpio_init_ex(&gpio_usart0_rts, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFnUsart0);
      }
      break;
    case OmekHalSerialHwFlowControlNone:
      uart->MCR = 0;
      if (usart0) {
        // Without flow control both pins become plain inputs, so RTS is no longer driven.
        omek_hal_gpio_init_simple(&gpio_usart0_cts, GpioModeInput);
        omek_hal_gpio_init_simple(&gpio_usart0_rts, GpioModeInput);
      }
      break;
    default: omek_check(false);
  }
}

// The lookup is called only for its checks on the handle. Callback and context are stored in two
// unguarded steps, so set them before a transfer can complete.
void omek_hal_serial_set_tx_callback(OmekHalSerialHandle* handle, OmekHalSerialTxCallback callback, void* context) {
  serial_resources(handle);
  omek_hal_serial[handle->id].tx_callback = callback;
  omek_hal_serial[handle->id].tx_callback_context = context;
}

void omek_hal_serial_set_rx_callback(OmekHalSerialHandle* handle, OmekHalSerialRxCallback callback, void* context) {
  serial_resources(handle);
  omek_hal_serial[handle->id].rx_callback = callback;
  omek_hal_serial[handle->id].rx_callback_context = context;
}

// --- polled transfers ----------------------------------------------------

size_t omek_hal_serial_tx(OmekHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout) {
  UartRegs* uart = serial_regs(handle);
  omek_check(buffer);
  omek_check(buffer_size > 0);
  bool forever = timeout == OmekWaitForever;
  // The timeout is in milliseconds and the timer counts microseconds. The product is 32 bits wide,
  // so a finite timeout can be at most 4294967 ms. When waiting forever, the timer is only a
  // placeholder that is not consulted.
  PreciseTimer timer = precise_timer_create(forever ? 1u : timeout * 1000u);
  size_t written = 0;
  for (; written < buffer_size; written++) {
    while (!(uart->USR & UART_USR_TFNF)) {
      if (!forever && precise_timer_is_expired(timer)) return written;
    }
    // The deadline also counts while the FIFO has room, so a long buffer stops at the timeout. The
    // result is the number of bytes put into the FIFO, not yet sent, and may be less than
    // buffer_size.
    if (!forever && precise_timer_is_expired(timer)) return written;
    uart->THR = buffer[written];
  }
  return written;
}

static bool serial_tx_fifo_empty(void* context) { return (((UartRegs*)context)->USR & UART_USR_TFE) != 0; }

bool omek_hal_serial_tx_wait_complete(OmekHalSerialHandle* handle, uint32_t timeout) {
  UartRegs* uart = serial_regs(handle);
  // Waiting without a limit is refused here, unlike in omek_hal_serial_tx.
  omek_check(timeout != OmekWaitForever);
  return precise_timer_wait_for(precise_timer_create(timeout * 1000u), serial_tx_fifo_empty, uart);
}

bool omek_hal_serial_rx_available(OmekHalSerialHandle* handle) {
  return (serial_regs(handle)->USR & UART_USR_RFNE) != 0;
}

// Reads the register without looking at the FIFO state; call omek_hal_serial_rx_available first.
uint8_t omek_hal_serial_rx(OmekHalSerialHandle* handle) { return (uint8_t)serial_regs(handle)->RBR; }

// Drops what the chosen FIFOs hold, including bytes not yet sent. The directions are bits, so TxRx
// runs both blocks; each waits until the status register shows the FIFO empty.
void omek_hal_serial_clear(OmekHalSerialHandle* handle, OmekHalSerialDirection dir) {
  UartRegs* uart = serial_regs(handle);
  if (dir & OmekHalSerialDirectionTx) {
    uart->SRR = UART_SRR_TX_FIFO;
    while (!(uart->USR & UART_USR_TFE)) {
    }
  }
  if (dir & OmekHalSerialDirectionRx) {
    uart->SRR = UART_SRR_RX_FIFO;
    while (uart->USR & UART_USR_RFNE) {
    }
  }
}

bool omek_hal_serial_get_pin_state(OmekHalSerialHandle* handle, OmekHalSerialPin pin) {
  const OmekHalSerialResources* res = serial_resources(handle);
  omek_check(pin < OmekHalSerialPinMax);
  // RTS and CTS exist only on USART0; asking for them on another port stops fatally.
  omek_check(res->gpio[pin]);
  return omek_hal_gpio_read(res->gpio[pin]);
}

// --- the log wire by polling (fatal stop, early log) ----------------------

// Register reads the transmitter may go without progress before a polled
// write gives up (far above a character time at the slowest rate, in any
// clock): a stuck port must not keep the device from halting. A port that
// stalled once is not waited for again.
#define SERIAL_POLLED_STALL_POLLS 1000000u

static bool serial_polled_stalled[OmekHalSerialIdMax];

// Serves the polled writer as its test for a port that is set up, whether by an owner or by the
// writer itself.
static bool serial_fifos_on(UartRegs* uart) { return (uart->IIR & UART_IIR_FIFOS_ON) == UART_IIR_FIFOS_ON; }

// A port nobody has set up (or one set down again): clocks, pins, rate,
// 8N1 and FIFOs, straight in the registers; the port stays unclaimed.
static void serial_setup_unclaimed(OmekHalSerialId id, uint32_t baud) {
  UartRegs* uart = serial_resources_table()[id].periph;
  if (serial_unclaimed[id]) serial_disable_buses(id);  // FIFOs off again: once more from the start
  // Tells omek_hal_serial_init to switch these clocks off before its own set-up, which keeps
  // enabling and disabling in pairs.
  serial_unclaimed[id] = true;
  switch (id) {
    case OmekHalSerialIdUsart0: serial_init_usart0(); break;
    case OmekHalSerialIdUart1: serial_init_uart1(); break;
    default: serial_init_ulpuart(); break;
  }
  uart->LCR = UART_LCR_DLAB;
  uint32_t d = SystemCoreClock * 4u / baud;
  uart->DLL = (d >> 6) & 0xFFu;
  uart->DLH = d >> 14;
  uart->DLF = d & 0x3Fu;
  uart->LCR = UART_LCR_8N1;
  uart->MCR = 0;
  serial_enable_fifos(uart);
}

// Waits until the status bit `ready_bit` is set; false when the transmit
// FIFO's level did not move for SERIAL_POLLED_STALL_POLLS reads.
static bool serial_poll_until(OmekHalSerialId id, UartRegs* uart, uint32_t ready_bit) {
  uint32_t polls = 0;
  uint32_t level = uart->TFL;
  while (!(uart->USR & ready_bit)) {
    uint32_t now = uart->TFL;
    if (now != level) {
      level = now;
      // Any change in the FIFO level restarts the count, so a long text at a slow rate is not cut
      // off; only a million reads in a row without movement count as a stall.
      polls = 0;
    } else if (++polls >= SERIAL_POLLED_STALL_POLLS) {
      serial_polled_stalled[id] = true;
      return false;
    }
  }
  return true;
}

// Bad arguments return quietly instead of going through omek_check, since this also runs during a
// fatal stop. The baud matters only when the port has to be set up; a port already running keeps
// its rate.
void omek_hal_serial_tx_polled(OmekHalSerialId id, uint32_t baud, const uint8_t* data, size_t size) {
  if (id >= OmekHalSerialIdMax || (data == NULL && size > 0) || serial_polled_stalled[id]) return;
  UartRegs* uart = serial_resources_table()[id].periph;
  if (!serial_fifos_on(uart)) {
    // With size 0 and a running port, the code goes on to the last line and just waits for the
    // FIFO to drain.
    if (size == 0) return;  // nothing set up, nothing in flight
    serial_setup_unclaimed(id, baud);
  }
  for (size_t i = 0; i < size; i++) {
    if (!serial_poll_until(id, uart, UART_USR_TFNF)) return;
    uart->THR = data[i];
  }
  serial_poll_until(id, uart, UART_USR_TFE);
}

// --- DMA -----------------------------------------------------------------

static void serial_dma_tx_done(void* context) {
  OmekHalSerialHandle* handle = (OmekHalSerialHandle*)context;
  OmekHalSerial* serial = &omek_hal_serial[handle->id];
  if (serial->tx_callback) serial->tx_callback(handle, OmekHalSerialTxEventComplete, serial->tx_callback_context);
}

static void serial_dma_rx_done(void* context) {
  OmekHalSerialHandle* handle = (OmekHalSerialHandle*)context;
  OmekHalSerial* serial = &omek_hal_serial[handle->id];
  if (serial->rx_callback) serial->rx_callback(handle, OmekHalSerialRxEventData, serial->rx_callback_context);
}

void omek_hal_serial_dma_init(OmekHalSerialHandle* handle) {
  const OmekHalSerialResources* res = serial_resources(handle);
  // Checking the transmit channel covers both, as each table row has either two channels or none.
  omek_check(res->dma_tx_channel != SERIAL_NO_DMA);
  __OmekCriticalInfo critical = __omek_critical_enter();
  res->periph->DMASA = 1;
  omek_hal_dma_set_callback(res->dma_tx_channel, serial_dma_tx_done, handle);
  omek_hal_dma_set_callback(res->dma_rx_channel, serial_dma_rx_done, handle);
  __omek_critical_exit(critical);
}

// Sets up a copy from memory to the fixed transmit register, one byte at a time. The buffer must
// stay valid and unchanged until the transmit callback reports completion. Run
// omek_hal_serial_dma_init first, or that callback is not hooked up.
void omek_hal_serial_dma_tx(OmekHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size) {
  const OmekHalSerialResources* res = serial_resources(handle);
  omek_check(buffer);
  omek_check(buffer_size >= 1 && buffer_size <= SERIAL_DMA_MAX);
  omek_check(res->dma_tx_channel != SERIAL_NO_DMA);
  OmekHalDmaTransfer t = {
      .src_address = soc_bus_address(buffer),
      .dst_address = soc_bus_address(&res->periph->THR),
      .count = (uint32_t)buffer_size,
      .type = OmekHalDmaTransferTypeSimple,
      .src_width = OmekHalDmaDataWidth8,
      .src_increment = OmekHalDmaAddressIncrement8,
      .dst_width = OmekHalDmaDataWidth8,
      .dst_increment = OmekHalDmaAddressIncrementNone,
  };
  omek_hal_dma_init_channel(res->dma_tx_channel, &t);
}

// The reverse of the transmit case: the source stays on the receive register and the destination
// moves through the buffer. The count is the full buffer_size, and the callback gets the same Data
// event as in the interrupt path, without a byte count.
void omek_hal_serial_dma_rx_start(OmekHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size) {
  const OmekHalSerialResources* res = serial_resources(handle);
  omek_check(buffer);
  omek_check(buffer_size >= 1 && buffer_size <= SERIAL_DMA_MAX);
  omek_check(res->dma_rx_channel != SERIAL_NO_DMA);
  OmekHalDmaTransfer t = {
      .src_address = soc_bus_address(&res->periph->RBR),
      .dst_address = soc_bus_address(buffer),
      .count = (uint32_t)buffer_size,
      .type = OmekHalDmaTransferTypeSimple,
      .src_width = OmekHalDmaDataWidth8,
      .src_increment = OmekHalDmaAddressIncrementNone,
      .dst_width = OmekHalDmaDataWidth8,
      .dst_increment = OmekHalDmaAddressIncrement8,
  };
  omek_hal_dma_init_channel(res->dma_rx_channel, &t);
}

