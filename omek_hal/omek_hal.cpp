#include "omek_hal.h"

#include "board.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_memory.h"
#include "omek_hal_nvm.h"
#include "omek_log.h"

static void log_uart_tx(const char* data, size_t size, void*) { board_log_uart_write(data, size); }

void omek_hal_init_early(void) { omek_log_add_handler(OmekLogHandler{log_uart_tx, nullptr}); }

void omek_hal_init(void) {}

OmekHalMemoryHeapTrackMode omek_hal_memory_get_heap_track_mode(void) { return OmekHalMemoryHeapTrackModeNone; }

OmekHalNvmBootMode omek_hal_nvm_get_boot_mode(void) { return OmekHalRtcBootModeDummy; }

void omek_hal_nvm_set_fault_data(const char*) {}

namespace {
struct ExceptionName {
  uint8_t number;
  const char* name;
};
constexpr ExceptionName kNames[] = {
    {2, "NMI"}, {3, "HardFault"}, {4, "MemMgmt"}, {5, "BusFault"}, {6, "UsageFault"}, {11, "SVC"},
    {12, "DebugMon"}, {14, "PendSV"}, {15, "SysTick"}, {18, "TIMER0"}, {19, "TIMER1"}, {20, "TIMER2"},
    {21, "TIMER3"}, {22, "CAP_SENSOR"}, {23, "COMP2"}, {24, "COMP1"}, {26, "UDMA1"}, {27, "ADC"},
    {28, "ULPSS_UART"}, {29, "I2C2"}, {30, "I2S1"}, {31, "IR_DECODER"}, {32, "SSI2"}, {33, "FIM"},
    {34, "ULP_EGPIO_PIN"}, {35, "ULP_EGPIO_GROUP"}, {36, "NPSS_TO_MCU_WDT_INTR"}, {37, "NPSS_TO_MCU_GPIO_INTR"},
    {38, "NPSS_TO_MCU_SYSRTC_INTR"}, {39, "NPSS_TO_MCU_BOD_INTR"}, {40, "NPSS_TO_MCU_BUTTON_INTR"},
    {41, "NPSS_TO_MCU_SDC_INTR"}, {42, "NPSS_TO_MCU_WIRELESS_INTR"}, {43, "NPSS_MCU_INTR"},
    {44, "MCU_CAL_ALARM"}, {45, "MCU_CAL_RTC"}, {47, "GPDMA"}, {49, "UDMA0"}, {50, "CT"}, {51, "HIF0"},
    {52, "HIF1"}, {53, "SIO"}, {54, "USART0"}, {55, "UART1"}, {57, "EGPIO_WAKEUP"}, {58, "I2C0"},
    {60, "SSISlave"}, {62, "GSPI0"}, {63, "SSI0"}, {64, "MCPWM"}, {65, "QEI"}, {66, "EGPIO_GROUP_0"},
    {67, "EGPIO_GROUP_1"}, {68, "EGPIO_PIN_0"}, {69, "EGPIO_PIN_1"}, {70, "EGPIO_PIN_2"}, {71, "EGPIO_PIN_3"},
    {72, "EGPIO_PIN_4"}, {73, "EGPIO_PIN_5"}, {74, "EGPIO_PIN_6"}, {75, "EGPIO_PIN_7"}, {76, "QSPI"},
    {77, "I2C1"}, {78, "MVP"}, {79, "MVP_WAKEUP"}, {80, "I2S0"}, {85, "PLL_CLOCK"}, {90, "TASS_P2P"},
};
}  // namespace

const char* omek_hal_interrupt_get_name(uint32_t exception) {
  for (const ExceptionName& e : kNames)
    if (e.number == exception) return e.name;
  return nullptr;
}
