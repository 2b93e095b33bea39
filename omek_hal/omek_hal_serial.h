// The three UART ports of the application core (USART0: host link, UART1:
// spare, ULP UART: log), polled and by DMA. Handles come only from serial
// control (omek_hal_serial_control.h); each port has one owner at a time.
// Port operations run in threads unless noted; callbacks run in interrupt
// context.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekHalSerialIdUsart0 = 0,
  OmekHalSerialIdUart1 = 1,
  OmekHalSerialIdUlpuart = 2,
  OmekHalSerialIdMax = 3,
} OmekHalSerialId;

typedef enum {
  OmekHalSerialDirectionNone = 0,
  OmekHalSerialDirectionTx = 1,
  OmekHalSerialDirectionRx = 2,
  OmekHalSerialDirectionTxRx = 3,
} OmekHalSerialDirection;

typedef enum {
  OmekHalSerialPinTx = 0,
  OmekHalSerialPinRx = 1,
  OmekHalSerialPinRts = 2,
  OmekHalSerialPinCts = 3,
  OmekHalSerialPinMax = 4,
} OmekHalSerialPin;

typedef enum {
  OmekHalSerialHwFlowControlNone = 0,
  OmekHalSerialHwFlowControlRtsCts = 1,
} OmekHalSerialHwFlowControl;

typedef enum {
  OmekHalSerialRxEventData = 1,
  OmekHalSerialRxEventIdle = 2,
  OmekHalSerialRxEventBreak = 4,
  OmekHalSerialRxEventFrameError = 8,
  OmekHalSerialRxEventNoiseError = 16,
  OmekHalSerialRxEventOverrunError = 32,
} OmekHalSerialRxEvent;

typedef enum {
  OmekHalSerialTxEventComplete = 1,
} OmekHalSerialTxEvent;

// Owned by serial control, one per port, never freed.
typedef struct {
  uint8_t id;  // OmekHalSerialId
  bool in_use;
} OmekHalSerialHandle;

typedef void (*OmekHalSerialRxCallback)(OmekHalSerialHandle* handle, OmekHalSerialRxEvent event, void* context);
typedef void (*OmekHalSerialTxCallback)(OmekHalSerialHandle* handle, OmekHalSerialTxEvent event, void* context);

// Sets the port up at `baud` (8N1, FIFOs on, no flow control, FIFOs
// cleared). The port must not be initialised already.
void omek_hal_serial_init(OmekHalSerialHandle* handle, uint32_t baud);
void omek_hal_serial_deinit(OmekHalSerialHandle* handle);
// True for 9,600 to 11,250,000 baud.
bool omek_hal_serial_is_baud_rate_supported(OmekHalSerialHandle* handle, uint32_t baud_rate);
void omek_hal_serial_set_baud_rate(OmekHalSerialHandle* handle, uint32_t baud_rate);
void omek_hal_serial_set_hw_flow_control(OmekHalSerialHandle* handle, OmekHalSerialHwFlowControl flow_control);
void omek_hal_serial_set_tx_callback(OmekHalSerialHandle* handle, OmekHalSerialTxCallback callback, void* context);
void omek_hal_serial_set_rx_callback(OmekHalSerialHandle* handle, OmekHalSerialRxCallback callback, void* context);
// Polled transmit; `timeout` in ms or OmekWaitForever. Returns the bytes
// written into the transmit FIFO (short when the time-out passed).
size_t omek_hal_serial_tx(OmekHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout);
// Waits up to `timeout` ms (finite) for the transmit FIFO to empty.
bool omek_hal_serial_tx_wait_complete(OmekHalSerialHandle* handle, uint32_t timeout);
// Writes on port `id` by polling its transmitter, with no handle, lock,
// interrupt or allocation (the fatal stop and the early log, any context,
// interrupts masked). A port that is not set up gets `baud`, 8N1 and its
// FIFOs first and stays unclaimed. Returns once the last byte has left the
// transmitter, or early when the transmitter makes no progress for a
// million status reads (the rest is lost, and the port is not waited for
// again: a stuck port never keeps the device from halting).
// With `size` 0 it only waits for what is in flight to leave.
void omek_hal_serial_tx_polled(OmekHalSerialId id, uint32_t baud, const uint8_t* data, size_t size);
bool omek_hal_serial_rx_available(OmekHalSerialHandle* handle);
// One byte from the receive FIFO; does not wait.
uint8_t omek_hal_serial_rx(OmekHalSerialHandle* handle);
void omek_hal_serial_clear(OmekHalSerialHandle* handle, OmekHalSerialDirection dir);
// The input level of one of the port's pins (also in its UART function).
bool omek_hal_serial_get_pin_state(OmekHalSerialHandle* handle, OmekHalSerialPin pin);
// Connects the port's DMA channels to the tx and rx callbacks.
void omek_hal_serial_dma_init(OmekHalSerialHandle* handle);
// Starts a DMA transmit of 1-1024 bytes; completion comes as
// OmekHalSerialTxEventComplete. Returns at once.
void omek_hal_serial_dma_tx(OmekHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size);
// Starts a DMA receive of exactly `buffer_size` (1-1024) bytes; completion
// comes as OmekHalSerialRxEventData. Returns at once.
void omek_hal_serial_dma_rx_start(OmekHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size);

#ifdef __cplusplus
}
#endif
