/*
 * Defines the board's pin tables and brings the pins up in two stages. The early stage clocks the
 * pin blocks and then walks unused_pins and input_pins to make them inputs; the later stage
 * installs the interrupt vectors and enables the pin lines in the NVIC. Both tables are constant,
 * so the stages share no changing state.
 */
#include "omek_hal_resources.h"

#include "cpu.h"
#include "omek_hal_bus.h"
#include "omek_hal_interrupt.h"
#include "omek_log.h"
#include "soc_gpio.h"

#define TAG "OmekHalResources"

// Preemption priority of the pin interrupts: the kernel's mask level, so
// their callbacks may post to queues and event loops.
#define PIN_IRQ_PRIORITY 5u
// Pad receivers on and drive strength 4 mA on both EGPIO blocks.
#define PAD_DRIVE_DEFAULT 0x1u

const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_kadu = {GpioTypeHp, 50};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};

const GpioPin unused_pins[UNUSED_PINS_COUNT] = {
    {GpioTypeHp, 6},  {GpioTypeHp, 12}, {GpioTypeHp, 25}, {GpioTypeHp, 26}, {GpioTypeHp, 27}, {GpioTypeHp, 28},
    {GpioTypeHp, 29}, {GpioTypeHp, 46}, {GpioTypeHp, 48}, {GpioTypeHp, 49}, {GpioTypeHp, 52}, {GpioTypeHp, 57},
};

// The device field tells which union member is valid: button for buttons, pos for switches.
// Buttons wait for both edges because press and release both matter; a switch contact waits only
// for the falling edge, which with active-low wiring is the moment it engages. A new row needs
// INPUT_PINS_COUNT raised as well.
const InputPin input_pins[INPUT_PINS_COUNT] = {
    {gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonOk}},
    {gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonBack}},
    {gpio_sw_start_pause, "Start/Pause", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonStart}},
    {gpio_sw_kadu, "Switch Kadu", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionKadu}},
    {gpio_sw_status, "Switch Status", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionStatus}},
    {gpio_sw_off, "Switch Off", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionOff}},
    {gpio_sw_apps, "Switch Apps", GpioConditionFall, InputDeviceSwitch, {.pos = InputSwitchPositionApps}},
    {gpio_sw_settings, "Switch Settings", GpioConditionFall, InputDeviceSwitch,
     {.pos = InputSwitchPositionSettings}},
};

void omek_hal_resources_init_early(void) {
  // The clocks come first because the drive settings and the pin set-up below write to these two
  // blocks.
  omek_hal_bus_enable(OmekHalBusEGPIO_CLK);
  omek_hal_bus_enable(OmekHalBusUlpEGPIO_CLK_EN);
  EGPIO->PAD_DRIVE = PAD_DRIVE_DEFAULT;
  ULP_EGPIO->PAD_DRIVE = PAD_DRIVE_DEFAULT;
  for (const GpioPin& pin : unused_pins) omek_hal_gpio_init(&pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
  // Ok, Back, Start/Pause and Off sit on UULP pads and get no pull; the other four get a pull-up,
  // so an open contact reads 1.
  for (const InputPin& input : input_pins)
    omek_hal_gpio_init(&input.gpio, GpioModeInput, input.gpio.type == GpioTypeUulp ? GpioPullNo : GpioPullUp,
                       GpioSpeedLow);
}

void omek_hal_resources_init(void) {
  // The vectors must be in place before the loop enables the lines, or an edge already pending
  // would find no handler.
  omek_hal_gpio_install_vectors();
  const IRQn_Type lines[] = {52, 53, 54, 55, 56, 57, 58, 59, SOC_IRQ_ULP_EGPIO_PIN, SOC_IRQ_NPSS_GPIO};
  for (IRQn_Type irq : lines) {
    // The priority is set before the line is enabled, so that no pin interrupt runs at another
    // level and preempts code the kernel's mask should protect.
    NVIC_SetPriority(irq, PIN_IRQ_PRIORITY << OMEK_HAL_INTERRUPT_PRIORITY_SHIFT);
    NVIC_EnableIRQ(irq);
  }
  OMEK_LOG_I(TAG, "Init OK");
}
