/*
 * Configures pads, reads and drives them, and routes pin edges to callbacks across three pin
 * domains. Each public call first validates the pin with check_pin, then branches on the domain:
 * HP and ULP pads share one register layout, while UULP pins have their own control registers in
 * the NPSS. omek_hal_gpio_add_int_callback records a callback in a slot table and unmasks the edge
 * in hardware; the interrupt handlers read the same tables to find whom to call. The vectors from
 * omek_hal_gpio_install_vectors must be in place before the interrupt lines are enabled.
 */
#include "omek_hal_gpio.h"

#include "cpu.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "soc_gpio.h"

namespace {

constexpr uint32_t kSlots = SOC_GPIO_INT_SLOTS;
// One less than the number of UULP pads: pin 4 can be set up, read and written, but has no
// interrupt slot.
constexpr uint32_t kUulpSlots = 4;

GpioHpUlpInterrupt hp_ulp_interrupts[2][kSlots];  // [GpioTypeHp / GpioTypeUlp][slot]
GpioUulpInterrupt uulp_interrupts[kUulpSlots];

// Besides the pin range, this rejects an unknown domain, which matters because the callers use the
// type to choose registers and to index hp_ulp_interrupts.
void check_pin(const GpioPin* gpio) {
  omek_check(gpio != nullptr);
  switch (gpio->type) {
    case GpioTypeHp: omek_check(gpio->pin < SOC_HP_PADS); break;
    case GpioTypeUlp: omek_check(gpio->pin < SOC_ULP_PADS); break;
    case GpioTypeUulp: omek_check(gpio->pin < SOC_UULP_PADS); break;
    default: omek_check(false);
  }
}

// For HP and ULP pins only. A UULP pin would end up in the ULP block, so callers handle that
// domain before coming here.
SocReg& pad_register(const GpioPin* gpio) {
  return gpio->type == GpioTypeHp ? EGPIO->PAD[gpio->pin] : ULP_EGPIO->PAD[gpio->pin];
}

void hp_pin_handler(void) {
  // The running exception number tells which of the eight lines fired: exception 68 - 16 - 52
  // gives slot 0. A lower number wraps to a huge unsigned value, and the range check below drops
  // it too.
  uint32_t slot = __get_IPSR() - CPU_EXCEPTION_IRQ0 - SOC_IRQ_EGPIO_PIN_0;
  if (slot >= kSlots) return;
  if (!(EGPIO->INTR_STATUS[slot] & EGPIO_INTR_PENDING)) return;
  const GpioHpUlpInterrupt& s = hp_ulp_interrupts[GpioTypeHp][slot];
  if (s.callback) s.callback(s.context);
  EGPIO->INTR_STATUS[slot] = EGPIO_INTR_PENDING;
}

void ulp_pin_handler(void) {
  // All ULP slots share one line, so each is checked, and lower slots are served first whatever
  // the order of the edges.
  for (uint32_t slot = 0; slot < kSlots; ++slot) {
    if (!(ULP_EGPIO->INTR_STATUS[slot] & EGPIO_INTR_PENDING)) continue;
    const GpioHpUlpInterrupt& s = hp_ulp_interrupts[GpioTypeUlp][slot];
    if (s.callback) s.callback(s.context);
    ULP_EGPIO->INTR_STATUS[slot] = EGPIO_INTR_PENDING;
  }
}

void uulp_pin_handler(void) {
  uint32_t status = NPSS_GPIO->INTR_STATUS;
  for (uint32_t pin = 0; pin < kUulpSlots; ++pin) {
    if (!(status & (1u << pin))) continue;
    const GpioUulpInterrupt& s = uulp_interrupts[pin];
    if (s.callback) s.callback(s.context);
    NPSS_GPIO->INTR_STATUS = 1u << pin;
  }
  if (status & (1u << 4)) omek_crash("Not present");
}

void group_handler(void) { omek_crash("Not implemented"); }

}  // namespace

void omek_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
  check_pin(gpio);
  // The cast to unsigned makes one comparison enough: a negative enum value becomes a very large
  // number and fails as well.
  omek_check(uint32_t(mode) <= GpioModeOutputOpenDrain);
  omek_check(uint32_t(pull) <= GpioPullDown);
  omek_check(uint32_t(alt_fn) < GpioAltFnMax);
  if (gpio->type == GpioTypeUulp) {
    omek_check(pull == GpioPullNo);
    omek_check(uint32_t(alt_fn) <= NPSS_PIN_MODE_Msk);
    // The output level and the edge-detect bits are carried over, so setting up a pin again does
    // not disable an interrupt already registered on it.
    SocReg& ctrl = NPSS_GPIO->PIN_CTRL[gpio->pin];
    // The receiver stays on in every mode so the pin can be read back.
    uint32_t value = (uint32_t(ctrl) & (NPSS_PIN_OUT | NPSS_PIN_RISE | NPSS_PIN_FALL)) | uint32_t(alt_fn) |
                     NPSS_PIN_IN_EN | (mode == GpioModeInput ? 0u : NPSS_PIN_OUT_EN);
    ctrl = value;
    return;
  }
  SocReg& pad = pad_register(gpio);
  // Only the output bit survives from the old value; function, pull, speed and direction are built
  // afresh, so nothing from an earlier mode lingers.
  uint32_t value = (uint32_t(pad) & EGPIO_PAD_OUT) | (uint32_t(alt_fn) << EGPIO_PAD_MODE_Pos) |
                   (uint32_t(pull) << EGPIO_PAD_PULL_Pos) | (speed == GpioSpeedHigh ? EGPIO_PAD_HIGH_SPEED : 0u);
  if (mode == GpioModeInput) value |= EGPIO_PAD_INPUT;
  if (mode == GpioModeOutputOpenDrain) value |= EGPIO_PAD_OPEN_DRAIN;
  pad = value;
}

void omek_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
  omek_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnGpio);
}

void omek_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
  omek_hal_gpio_init_ex(gpio, mode, GpioPullNo, GpioSpeedLow, GpioAltFnGpio);
}

void omek_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn) {
  check_pin(ulp_gpio);
  omek_check(ulp_gpio->type == GpioTypeUlp);
  omek_check(uint32_t(alt_fn) < GpioAltFnMax);
  SocReg& ulp_pad = ULP_EGPIO->PAD[ulp_gpio->pin];
  ulp_pad = (uint32_t(ulp_pad) & ~EGPIO_PAD_MODE_Msk) | (uint32_t(alt_fn) << EGPIO_PAD_MODE_Pos);
  // ULP pin n appears on SoC pad 64 + n, so pin 11 uses pad 75. Both writes change the function
  // field alone.
  SocReg& soc_pad = EGPIO->PAD[SOC_HP_PAD_OF_ULP0 + ulp_gpio->pin];
  soc_pad = (uint32_t(soc_pad) & ~EGPIO_PAD_MODE_Msk) | (uint32_t(GpioAltFnUlpOnSoc) << EGPIO_PAD_MODE_Pos);
}

void omek_hal_gpio_write(const GpioPin* gpio, bool level) {
  check_pin(gpio);
  __OmekCriticalInfo info = __omek_critical_enter();
  if (gpio->type == GpioTypeUulp) {
    SocReg& ctrl = NPSS_GPIO->PIN_CTRL[gpio->pin];
    ctrl = level ? (uint32_t(ctrl) | NPSS_PIN_OUT) : (uint32_t(ctrl) & ~NPSS_PIN_OUT);
  } else {
    SocReg& pad = pad_register(gpio);
    pad = level ? (uint32_t(pad) | EGPIO_PAD_OUT) : (uint32_t(pad) & ~(EGPIO_PAD_OUT | EGPIO_PAD_IN));
  }
  __omek_critical_exit(info);
}

bool omek_hal_gpio_read(const GpioPin* gpio) {
  check_pin(gpio);
  if (gpio->type == GpioTypeUulp) return (NPSS_GPIO->IN >> gpio->pin) & 1u;
  return (pad_register(gpio) & EGPIO_PAD_IN) != 0;
}

void omek_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback callback,
                                    void* context) {
  check_pin(gpio);
  omek_check(callback != nullptr);
  omek_check(cond == GpioConditionRise || cond == GpioConditionFall || cond == GpioConditionRiseFall);
  bool rise = cond != GpioConditionFall;
  bool fall = cond != GpioConditionRise;
  // Finding a free slot and claiming it must be one step, or two callers could take the same slot.
  __OmekCriticalInfo info = __omek_critical_enter();
  if (gpio->type == GpioTypeUulp) {
    omek_check(gpio->pin < kUulpSlots);
    GpioUulpInterrupt& slot = uulp_interrupts[gpio->pin];
    omek_check(slot.callback == nullptr);
    slot = GpioUulpInterrupt{callback, context};
    SocReg& ctrl = NPSS_GPIO->PIN_CTRL[gpio->pin];
    ctrl = (uint32_t(ctrl) & ~(NPSS_PIN_RISE | NPSS_PIN_FALL)) | (rise ? NPSS_PIN_RISE : 0u) |
           (fall ? NPSS_PIN_FALL : 0u);
    // A stale edge is cleared before the pin is unmasked, so the callback does not fire for
    // something that happened before registration. The slot is already filled by then.
    NPSS_GPIO->INTR_STATUS = 1u << gpio->pin;
    NPSS_GPIO->INTR_MASK_CLEAR = 1u << gpio->pin;
  } else {
    GpioHpUlpInterrupt* slots = hp_ulp_interrupts[gpio->type];
    // Slots are never released, so the used ones are contiguous from 0 and the first empty one
    // ends the search.
    uint32_t n = 0;
    while (n < kSlots && slots[n].callback != nullptr) ++n;
    omek_check(n < kSlots);
    slots[n] = GpioHpUlpInterrupt{*gpio, callback, context};
    bool hp = gpio->type == GpioTypeHp;
    uint32_t ctrl = gpio->pin | (rise ? EGPIO_INTR_RISE : 0u) | (fall ? EGPIO_INTR_FALL : 0u);  // unmasked
    if (hp) {
      EGPIO->INTR_STATUS[n] = EGPIO_INTR_PENDING;
      EGPIO->INTR_CTRL[n] = ctrl;
    } else {
      ULP_EGPIO->INTR_STATUS[n] = EGPIO_INTR_PENDING;
      ULP_EGPIO->INTR_CTRL[n] = ctrl;
    }
  }
  __omek_critical_exit(info);
}

void omek_hal_gpio_install_vectors(void) {
  for (uint32_t slot = 0; slot < kSlots; ++slot) NVIC_SetVector(IRQn_Type(SOC_IRQ_EGPIO_PIN_0 + slot), hp_pin_handler);
  NVIC_SetVector(SOC_IRQ_ULP_EGPIO_PIN, ulp_pin_handler);
  NVIC_SetVector(SOC_IRQ_NPSS_GPIO, uulp_pin_handler);
  NVIC_SetVector(SOC_IRQ_EGPIO_GROUP_0, group_handler);
  NVIC_SetVector(SOC_IRQ_EGPIO_GROUP_1, group_handler);
  NVIC_SetVector(SOC_IRQ_ULP_EGPIO_GROUP, group_handler);
}
