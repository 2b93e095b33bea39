// The µDMA controller: channel set-up and done callbacks. The serial module
// uses it to move host-link frames; omek_hal_init_early sets it up.
// Channel set-up from threads or interrupts; callbacks run in the µDMA done
// interrupt (IRQ 33, priority 10).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OmekHalDmaChannelSrcUsart0 = 24,  // USART0 receive
  OmekHalDmaChannelDstUsart0 = 25,  // USART0 transmit
  OmekHalDmaChannelSrcUart1 = 26,
  OmekHalDmaChannelDstUart1 = 27,
  OmekHalDmaChannelMax = 32,
} OmekHalDmaChannel;

typedef enum {
  OmekHalDmaTransferTypeStop = 0,
  OmekHalDmaTransferTypeSimple = 1,
  OmekHalDmaTransferTypeAuto = 2,
  OmekHalDmaTransferTypePingPong = 3,
  OmekHalDmaTransferTypeMemScatterGather = 4,
  OmekHalDmaTransferTypeMemAltScatterGather = 5,
  OmekHalDmaTransferTypePeriScatterGather = 6,
} OmekHalDmaTransferType;

typedef enum {
  OmekHalDmaDataWidth8 = 0,
  OmekHalDmaDataWidth16 = 1,
  OmekHalDmaDataWidth32 = 2,
} OmekHalDmaDataWidth;

typedef enum {
  OmekHalDmaAddressIncrement8 = 0,
  OmekHalDmaAddressIncrement16 = 1,
  OmekHalDmaAddressIncrement32 = 2,
  OmekHalDmaAddressIncrementNone = 3,
} OmekHalDmaAddressIncrement;

// What a caller asks for: `count` items (1-1024) from `src_address` to
// `dst_address`.
typedef struct {
  uint32_t src_address;
  uint32_t dst_address;
  uint32_t count;
  uint8_t type;  // OmekHalDmaTransferType
  uint8_t src_width;
  uint8_t src_increment;
  uint8_t dst_width;
  uint8_t dst_increment;
} OmekHalDmaTransfer;

typedef void (*OmekHalDmaCallback)(void* context);

typedef struct {
  OmekHalDmaCallback callback;
  void* context;
} OmekHalDmaChannelData;

// The controller's control word, from bit 0 up.
typedef struct {
  uint32_t transfer_type : 3;
  uint32_t next_burst : 1;
  uint32_t transfer_count : 10;  // items - 1
  uint32_t arbitr_size : 4;
  uint32_t src_protect : 3;
  uint32_t dst_protect : 3;
  uint32_t src_width : 2;
  uint32_t src_increment : 2;
  uint32_t dst_width : 2;
  uint32_t dst_increment : 2;
} OmekHalDmaChannelConfig;

// One channel descriptor as the controller reads it: 16 bytes.
typedef struct {
  uint32_t src_end_addr;
  uint32_t dst_end_addr;
  OmekHalDmaChannelConfig config;
  uint32_t unused;
} OmekHalDmaDescriptor;

// Enables the µDMA bus clock and sets up the controller (descriptor table,
// done interrupt). Once, before the scheduler starts.
void omek_hal_dma_init_early(void);
// Installs the done callback of `channel` (0-31).
void omek_hal_dma_set_callback(uint32_t channel, OmekHalDmaCallback callback, void* context);
// Starts one transfer on `channel` (0-31) as its peripheral requests it.
void omek_hal_dma_init_channel(uint32_t channel, const OmekHalDmaTransfer* transfer);

#ifdef __cplusplus
}
#endif
