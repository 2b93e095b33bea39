/*
 * Programs the µDMA controller through a descriptor table in RAM and turns its done interrupt into
 * per-channel callbacks. omek_hal_dma_init_early has to run first, because it zeroes the table,
 * gives the controller its address and installs the vectors. omek_hal_dma_init_channel then fills
 * the channel's primary descriptor from the caller's request and enables the channel. On
 * completion dma_done_irq_handler looks up what omek_hal_dma_set_callback stored for the channel
 * and calls it in interrupt context.
 */
#include "omek_hal_dma.h"

#include <string.h>

#include "cpu.h"
#include "omek_check.h"
#include "omek_hal_bus.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "udma.h"

static_assert(sizeof(OmekHalDmaChannelConfig) == 4, "the control word is 32 bits");
static_assert(sizeof(OmekHalDmaDescriptor) == 16, "a descriptor is 16 bytes");

#define DMA_DONE_IRQ 33
#define DMA_ERROR_IRQ_A 10
#define DMA_ERROR_IRQ_B 31
#define DMA_DONE_PRIORITY 10u

// 32 primary then 32 alternate descriptors, where the controller reads them.
alignas(1024) static OmekHalDmaDescriptor dma_descriptors[2 * OmekHalDmaChannelMax];
static OmekHalDmaChannelData dma_channel_data[OmekHalDmaChannelMax];

static void dma_done_irq_handler(void) {
  uint32_t done = UDMA0->DONE_STATUS;
  for (uint32_t ch = 0; ch < OmekHalDmaChannelMax; ch++) {
    uint32_t mask = 1u << ch;
    if (!(done & mask)) continue;
    OmekHalDmaCallback cb = dma_channel_data[ch].callback;
    void* ctx = __atomic_load_n(&dma_channel_data[ch].context, __ATOMIC_ACQUIRE);
    if (cb) cb(ctx);
    UDMA0->DONE_STATUS = mask;
  }
}

static void dma_unexpected_irq_handler(void) { omek_crash(NULL); }

void omek_hal_dma_init_early(void) {
  omek_hal_bus_enable(OmekHalBusUDMA_HCLK);
  memset(dma_descriptors, 0, sizeof dma_descriptors);
  // One base address covers the whole table: 64 descriptors of 16 bytes make 1024 bytes, the same
  // as the array's alignment.
  UDMA0->CTRL_BASE_PTR = soc_bus_address(dma_descriptors);
  UDMA0->SOC_CFG = 1;
  UDMA0->DMA_CFG = 1;
  NVIC_SetVector(DMA_DONE_IRQ, dma_done_irq_handler);
  NVIC_SetVector(DMA_ERROR_IRQ_A, dma_unexpected_irq_handler);
  NVIC_SetVector(DMA_ERROR_IRQ_B, dma_unexpected_irq_handler);
  NVIC_SetPriority(DMA_DONE_IRQ, DMA_DONE_PRIORITY << 2);
  NVIC_EnableIRQ(DMA_DONE_IRQ);
}

void omek_hal_dma_set_callback(uint32_t channel, OmekHalDmaCallback callback, void* context) {
  omek_check(channel < OmekHalDmaChannelMax);
  dma_channel_data[channel].callback = callback;
  __atomic_store_n(&dma_channel_data[channel].context, context, __ATOMIC_RELEASE);
}

// The controller walks up to the end addresses: the last item's address, or
// the fixed address of a non-incrementing side.
static uint32_t dma_end_address(uint32_t start, uint32_t count, uint8_t width, uint8_t increment) {
  if (increment == OmekHalDmaAddressIncrementNone) return start;
  // The end address is inclusive, hence count - 1: 8 bytes from S end at S + 7, and a single item
  // ends where it starts.
  return start + ((count - 1) << width);
}

void omek_hal_dma_init_channel(uint32_t channel, const OmekHalDmaTransfer* transfer) {
  omek_check(channel < OmekHalDmaChannelMax);
  omek_check(transfer);
  // The control word holds items - 1 in 10 bits, so 1024 is stored as 1023, the field's maximum; a
  // count of 0 would wrap to that same value.
  omek_check(transfer->count >= 1 && transfer->count <= 1024);
  uint32_t mask = 1u << channel;
  // Threads and interrupts start channels; the peripheral-select and
  // interrupt-enable registers are shared read-modify-writes, and an
  // interrupt between a read and its write back would undo its own bit.
  __OmekCriticalInfo critical = __omek_critical_enter();
  // The channel is stopped before its descriptor is rewritten, so that the controller does not run
  // from a half-updated one. Clearing the alternate bit selects the first 32 entries, the half
  // filled below.
  UDMA0->CHNL_ENABLE_CLR = mask;
  UDMA0->CHNL_PRI_ALT_CLR = mask;
  UDMA0->PERIPH_SELECT = UDMA0->PERIPH_SELECT | mask;

  OmekHalDmaDescriptor* d = &dma_descriptors[channel];
  OmekHalDmaChannelConfig config;
  memset(&config, 0, sizeof config);
  config.transfer_type = transfer->type;
  config.transfer_count = transfer->count - 1;
  config.src_width = transfer->src_width;
  config.src_increment = transfer->src_increment;
  config.dst_width = transfer->dst_width;
  config.dst_increment = transfer->dst_increment;
  d->config = config;
  d->src_end_addr = dma_end_address(transfer->src_address, transfer->count, transfer->src_width, transfer->src_increment);
  d->dst_end_addr = dma_end_address(transfer->dst_address, transfer->count, transfer->dst_width, transfer->dst_increment);

  UDMA0->SOC_CFG = 1;
  UDMA0->CHNL_ENABLE_SET = mask;
  UDMA0->DONE_INTR_ENABLE = UDMA0->DONE_INTR_ENABLE | mask;
  __omek_critical_exit(critical);
}
