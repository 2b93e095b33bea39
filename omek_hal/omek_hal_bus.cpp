#include "omek_hal_bus.h"

#include "omek_check.h"
#include "omek_kernel.h"
#include "soc_clock.h"

// Only the gates this firmware switches carry a mask; the position of each
// mask is the gate's bit in its register.
const uint32_t omek_hal_bus[OmekHalBusMAX] = {
    // First enable register pair.
    M4CLK_REG1_USART1_PCLK,  // 0 USART1_PCLK
    M4CLK_REG1_USART1_SCLK,  // 1 USART1_SCLK
    M4CLK_REG1_USART2_PCLK,  // 2 USART2_PCLK
    M4CLK_REG1_USART2_SCLK,  // 3 USART2_SCLK
    0,  // 4 CT_CLK
    0,  // 5 CT_PCLK
    0,  // 6 ICACHE_CLK
    0,  // 7 ICACHE_CLK_2X
    0,  // 8 RPDMA_HCLK
    0,  // 9 SOC_PLL_SPI_CLK
    0,  // 10 IID_CLK
    0,  // 11 SDIO_SYS_HCLK
    0,  // 12 CRC_CLK
    0,  // 13 M4SS_UM_CLK_STATIC_EN
    M4CLK_REG1_HWRNG_PCLK,  // 14 HWRNG_PCLK
    0,  // 15 GNSS_MEM_CLK
    0,  // 16 CCI_PCLK
    0,  // 17 CCI_HCLK
    0,  // 18 CCI_CLK
    0,  // 19 MASK_HOST_CLK_WAIT_FIX
    0,  // 20 MASK31_HOST_CLK_CNT
    0,  // 21 SD_MEM_INTF_CLK
    0,  // 22 MASK_HOST_CLK_AVAILABLE_FIX
    M4CLK_REG1_ULPSS_CLK,  // 23 ULPSS_CLK
    0,  // 24 QSPI_CLK_ONEHOT
    0,  // 25 QSPI_M4_SOC_SYNC
    M4CLK_REG1_EGPIO_CLK,  // 26 EGPIO_CLK
    0,  // 27 I2C_CLK
    0,  // 28 I2C_2_CLK
    // Second enable register pair.
    0,  // 29 EFUSE_CLK
    0,  // 30 EFUSE_PCLK
    0,  // 31 PCLK_ENABLE_I2C
    0,  // 32 GEN_SPI_MST1_HCLK
    0,  // 33 CAN1_PCLK
    0,  // 34 CAN1_CLK
    M4CLK_REG2_UDMA_HCLK,  // 35 UDMA_HCLK
    0,  // 36 I2C_BUS_CLK
    0,  // 37 I2C_2_BUS_CLK
    0,  // 38 SSI_SLV_PCLK
    0,  // 39 SSI_SLV_SCLK
    0,  // 40 QSPI_CLK
    0,  // 41 QSPI_HCLK
    0,  // 42 I2SM_SCLK
    0,  // 43 I2SM_INTF_SCLK
    0,  // 44 I2SM_PCLK
    M4CLK_REG2_QEI_PCLK,  // 45 QEI_PCLK
    M4CLK_REG2_MCPWM_PCLK,  // 46 MCPWM_PCLK
    0,  // 47 SGPIO_PCLK
    0,  // 48 EGPIO_PCLK
    0,  // 49 ARM_CLK
    0,  // 50 SSI_MST_PCLK
    0,  // 51 SSI_MST_SCLK
    0,  // 52 MEM2_CLK
    0,  // 53 MEM_CLK_ULP
    0,  // 54 ROM_CLK
    0,  // 55 PLL_INTF_CLK
    // Third enable register pair.
    0,  // 56 SCT_CLK
    0,  // 57 SCT_PCLK
    0,  // 58 ICM_CLK
    0,  // 59 ETH_HCLK
    0,  // 60 USB_PHY_CLK
    0,  // 61 SEMAPHORE_CLK
    0,  // 62 TOUCH_SENSOR_PCLK
    0,  // 63 FIM_AHB_CLK
    0,  // 64 TASS_M4SS_64K_SWITCH_CLK
    0,  // 65 TASS_M4SS_128K_SWITCH_CLK
    0,  // 66 TASS_M4SS_SDIO_SWITCH_CLK
    0,  // 67 TASS_M4SS_USB_SWITCH_CLK
    0,  // 68 ROM_MISC_STATIC
    0,  // 69 M4_SOC_CLK_FOR_OTHER
    0,  // 70 ICACHE_ENABLE
    0,  // 71 RPDMA_FAST
    0,  // 72 BUS_CLK
    0,  // 73 M4_CORE_CLK
    0,  // 74 CM_BUS_CLK
    0,  // 75 QSPI_2_CLK
    0,  // 76 QSPI_2_HCLK
    0,  // 77 QSPI_2_M4_SOC_SYNC
    0,  // 78 MVP_CLK
    // ULP clock-enable register.
    0,  // 79 UlpCLK_I2C
    0,  // 80 UlpPCLK_I2C
    ULPCLK_EGPIO_CLK_EN,  // 81 UlpEGPIO_CLK_EN
    0,  // 82 UlpEGPIO_PCLK
    0,  // 83 UlpAUX_CLK
    0,  // 84 UlpAUX_PCLK
    0,  // 85 UlpCAP_CLK
    0,  // 86 UlpVAD_CLK
    0,  // 87 UlpFIM_CLK
    0,  // 88 UlpFIM_PCLK
    0,  // 89 UlpTIMER_CLK
    0,  // 90 UlpTIMER_PCLK
    0,  // 91 UlpUDMA_HCLK
    ULPCLK_SCLK_UART,  // 92 UlpSCLK_UART
    ULPCLK_PCLK_UART,  // 93 UlpPCLK_UART
    0,  // 94 UlpSCLK_SSI
    0,  // 95 UlpPCLK_SSI
    0,  // 96 UlpSCLK_I2S
    0,  // 97 UlpPCLK_I2S
    0,  // 98 UlpIR_CLK
    0,  // 99 UlpIR_PCLK
    0,  // 100 UlpSYSRTC_CLK
    0,  // 101 UlpMEM_CLK
    0,  // 102 UlpWDT_CLK
    0,  // 103 UlpSOC_CLK
    0,  // 104 UlpADC_CLK
    0,  // 105 UlpDAC_CLK
    0,  // 106 UlpPCM
};

// Which items are on, as the driver asked. Kept apart from the registers so
// that a double enable is caught for every item, switched here or not.
static uint32_t enabled[(OmekHalBusMAX + 31) / 32];

static bool item_enabled(OmekHalBus bus) { return (enabled[bus / 32] >> (bus % 32)) & 1u; }

static void write_gate(OmekHalBus bus, bool on) {
  uint32_t mask = omek_hal_bus[bus];
  if (mask == 0) return;
  if (bus >= OmekHalBusUlpCLK_I2C) {
    uint32_t value = ULPCLK->ULP_CLK_ENABLE;
    ULPCLK->ULP_CLK_ENABLE = on ? (value | mask) : (value & ~mask);
  } else if (bus >= OmekHalBusSCT_CLK) {
    if (on) M4CLK->CLK_ENABLE_SET_REG3 = mask;
    else M4CLK->CLK_ENABLE_CLR_REG3 = mask;
  } else if (bus >= OmekHalBusEFUSE_CLK) {
    if (on) M4CLK->CLK_ENABLE_SET_REG2 = mask;
    else M4CLK->CLK_ENABLE_CLR_REG2 = mask;
  } else {
    if (on) M4CLK->CLK_ENABLE_SET_REG1 = mask;
    else M4CLK->CLK_ENABLE_CLR_REG1 = mask;
  }
}

static void set(OmekHalBus bus, bool on) {
  omek_check(uint32_t(bus) < OmekHalBusMAX);
  __OmekCriticalInfo info = __omek_critical_enter();
  omek_check(item_enabled(bus) != on);
  write_gate(bus, on);
  if (on) enabled[bus / 32] |= 1u << (bus % 32);
  else enabled[bus / 32] &= ~(1u << (bus % 32));
  __omek_critical_exit(info);
}

void omek_hal_bus_init_early(void) {}

void omek_hal_bus_enable(OmekHalBus bus) { set(bus, true); }
void omek_hal_bus_disable(OmekHalBus bus) { set(bus, false); }

bool omek_hal_bus_is_enabled(OmekHalBus bus) {
  omek_check(uint32_t(bus) < OmekHalBusMAX);
  return item_enabled(bus);
}
