// Clock gates of the SiWx917's peripherals ("bus"): one item per gate bit of
// the M4 clock block's three enable register pairs and the ULP clock-enable
// register, each backed by a mask in the constant table omek_hal_bus. Items
// with a zero mask are gates this firmware never needs; switching them does
// nothing. Any context may call these (they run in a critical section);
// each gate is owned by the driver that enabled it.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Items 0-28 live in the first enable register pair, 29-55 in the second,
// 56-78 in the third, 79-106 in the ULP clock-enable register.
typedef enum {
  OmekHalBusUSART1_PCLK = 0,
  OmekHalBusUSART1_SCLK = 1,
  OmekHalBusUSART2_PCLK = 2,
  OmekHalBusUSART2_SCLK = 3,
  OmekHalBusCT_CLK = 4,
  OmekHalBusCT_PCLK = 5,
  OmekHalBusICACHE_CLK = 6,
  OmekHalBusICACHE_CLK_2X = 7,
  OmekHalBusRPDMA_HCLK = 8,
  OmekHalBusSOC_PLL_SPI_CLK = 9,
  OmekHalBusIID_CLK = 10,
  OmekHalBusSDIO_SYS_HCLK = 11,
  OmekHalBusCRC_CLK = 12,
  OmekHalBusM4SS_UM_CLK_STATIC_EN = 13,
  OmekHalBusHWRNG_PCLK = 14,
  OmekHalBusGNSS_MEM_CLK = 15,
  OmekHalBusCCI_PCLK = 16,
  OmekHalBusCCI_HCLK = 17,
  OmekHalBusCCI_CLK = 18,
  OmekHalBusMASK_HOST_CLK_WAIT_FIX = 19,
  OmekHalBusMASK31_HOST_CLK_CNT = 20,
  OmekHalBusSD_MEM_INTF_CLK = 21,
  OmekHalBusMASK_HOST_CLK_AVAILABLE_FIX = 22,
  OmekHalBusULPSS_CLK = 23,
  OmekHalBusQSPI_CLK_ONEHOT = 24,
  OmekHalBusQSPI_M4_SOC_SYNC = 25,
  OmekHalBusEGPIO_CLK = 26,
  OmekHalBusI2C_CLK = 27,
  OmekHalBusI2C_2_CLK = 28,
  OmekHalBusEFUSE_CLK = 29,
  OmekHalBusEFUSE_PCLK = 30,
  OmekHalBusPCLK_ENABLE_I2C = 31,
  OmekHalBusGEN_SPI_MST1_HCLK = 32,
  OmekHalBusCAN1_PCLK = 33,
  OmekHalBusCAN1_CLK = 34,
  OmekHalBusUDMA_HCLK = 35,
  OmekHalBusI2C_BUS_CLK = 36,
  OmekHalBusI2C_2_BUS_CLK = 37,
  OmekHalBusSSI_SLV_PCLK = 38,
  OmekHalBusSSI_SLV_SCLK = 39,
  OmekHalBusQSPI_CLK = 40,
  OmekHalBusQSPI_HCLK = 41,
  OmekHalBusI2SM_SCLK = 42,
  OmekHalBusI2SM_INTF_SCLK = 43,
  OmekHalBusI2SM_PCLK = 44,
  OmekHalBusQEI_PCLK = 45,
  OmekHalBusMCPWM_PCLK = 46,
  OmekHalBusSGPIO_PCLK = 47,
  OmekHalBusEGPIO_PCLK = 48,
  OmekHalBusARM_CLK = 49,
  OmekHalBusSSI_MST_PCLK = 50,
  OmekHalBusSSI_MST_SCLK = 51,
  OmekHalBusMEM2_CLK = 52,
  OmekHalBusMEM_CLK_ULP = 53,
  OmekHalBusROM_CLK = 54,
  OmekHalBusPLL_INTF_CLK = 55,
  OmekHalBusSCT_CLK = 56,
  OmekHalBusSCT_PCLK = 57,
  OmekHalBusICM_CLK = 58,
  OmekHalBusETH_HCLK = 59,
  OmekHalBusUSB_PHY_CLK = 60,
  OmekHalBusSEMAPHORE_CLK = 61,
  OmekHalBusTOUCH_SENSOR_PCLK = 62,
  OmekHalBusFIM_AHB_CLK = 63,
  OmekHalBusTASS_M4SS_64K_SWITCH_CLK = 64,
  OmekHalBusTASS_M4SS_128K_SWITCH_CLK = 65,
  OmekHalBusTASS_M4SS_SDIO_SWITCH_CLK = 66,
  OmekHalBusTASS_M4SS_USB_SWITCH_CLK = 67,
  OmekHalBusROM_MISC_STATIC = 68,
  OmekHalBusM4_SOC_CLK_FOR_OTHER = 69,
  OmekHalBusICACHE_ENABLE = 70,
  OmekHalBusRPDMA_FAST = 71,
  OmekHalBusBUS_CLK = 72,
  OmekHalBusM4_CORE_CLK = 73,
  OmekHalBusCM_BUS_CLK = 74,
  OmekHalBusQSPI_2_CLK = 75,
  OmekHalBusQSPI_2_HCLK = 76,
  OmekHalBusQSPI_2_M4_SOC_SYNC = 77,
  OmekHalBusMVP_CLK = 78,
  OmekHalBusUlpCLK_I2C = 79,
  OmekHalBusUlpPCLK_I2C = 80,
  OmekHalBusUlpEGPIO_CLK_EN = 81,
  OmekHalBusUlpEGPIO_PCLK = 82,
  OmekHalBusUlpAUX_CLK = 83,
  OmekHalBusUlpAUX_PCLK = 84,
  OmekHalBusUlpCAP_CLK = 85,
  OmekHalBusUlpVAD_CLK = 86,
  OmekHalBusUlpFIM_CLK = 87,
  OmekHalBusUlpFIM_PCLK = 88,
  OmekHalBusUlpTIMER_CLK = 89,
  OmekHalBusUlpTIMER_PCLK = 90,
  OmekHalBusUlpUDMA_HCLK = 91,
  OmekHalBusUlpSCLK_UART = 92,
  OmekHalBusUlpPCLK_UART = 93,
  OmekHalBusUlpSCLK_SSI = 94,
  OmekHalBusUlpPCLK_SSI = 95,
  OmekHalBusUlpSCLK_I2S = 96,
  OmekHalBusUlpPCLK_I2S = 97,
  OmekHalBusUlpIR_CLK = 98,
  OmekHalBusUlpIR_PCLK = 99,
  OmekHalBusUlpSYSRTC_CLK = 100,
  OmekHalBusUlpMEM_CLK = 101,
  OmekHalBusUlpWDT_CLK = 102,
  OmekHalBusUlpSOC_CLK = 103,
  OmekHalBusUlpADC_CLK = 104,
  OmekHalBusUlpDAC_CLK = 105,
  OmekHalBusUlpPCM = 106,
  OmekHalBusMAX = 107,
} OmekHalBus;

// The gate mask of each item in its register (0: not switched here).
extern const uint32_t omek_hal_bus[OmekHalBusMAX];

// Early start-up of the gates: nothing to do (every gate is off at reset).
void omek_hal_bus_init_early(void);

// Turns the item's gate on or off. Fatal check: `bus` is below
// OmekHalBusMAX; enabling an item that is enabled, or disabling one that is
// disabled.
void omek_hal_bus_enable(OmekHalBus bus);
void omek_hal_bus_disable(OmekHalBus bus);

// Whether the item is enabled (by omek_hal_bus_enable). Any context.
bool omek_hal_bus_is_enabled(OmekHalBus bus);

#ifdef __cplusplus
}
#endif
