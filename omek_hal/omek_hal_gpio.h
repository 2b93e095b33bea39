// Pins of the SiWx917's three domains (HP and ULP through the EGPIO blocks,
// the always-on UULP pins through the NPSS): pad set-up, reading and pin
// interrupts. Pad set-up is for drivers and the board resources, from
// threads; omek_hal_gpio_read works in any context. Pin interrupt callbacks
// run in interrupt context and must only post work. The module owns the
// interrupt slot tables: 8 HP slots (IRQs 52-59), 8 ULP slots (sharing IRQ
// 18) and a fixed slot per UULP pin 0-3 (sharing IRQ 21).
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  GpioTypeHp = 0,    // the SoC's high-power GPIO
  GpioTypeUlp = 1,   // ultra-low-power GPIO
  GpioTypeUulp = 2,  // the always-on UULP pins
} GpioType;

typedef struct {
  GpioType type;
  uint8_t pin;
} GpioPin;

typedef enum {
  GpioModeInput = 0,
  GpioModeOutputPushPull = 1,
  GpioModeOutputOpenDrain = 2,
} GpioMode;

typedef enum {
  GpioPullNo = 0,
  GpioPullUp = 1,
  GpioPullDown = 2,
} GpioPull;

typedef enum {
  GpioSpeedLow = 0,
  GpioSpeedHigh = 1,
} GpioSpeed;

// The pad's function-select number (0-15); a number means different
// functions on different pads.
typedef enum {
  GpioAltFnGpio = 0,
  GpioAltFnUsart0 = 2,
  GpioAltFnUlpUart = 3,
  GpioAltFnQei = 3,
  GpioAltFnSocOnUlp = 6,  // a SoC peripheral on a ULP pad
  GpioAltFnUart1Rx = 6,
  GpioAltFnUlpOnSoc = 9,  // a ULP peripheral on a SoC pad
  GpioAltFnUart1Tx = 9,
  GpioAltFnPwm = 10,      // MCPWM outputs
  GpioAltFnMax = 16,
} GpioAltFn;

typedef enum {
  GpioConditionRise = 0,
  GpioConditionFall = 1,
  GpioConditionRiseFall = 2,
} GpioCondition;

typedef void (*GpioExtiCallback)(void* context);

// A pin interrupt slot of the HP or ULP domain; free while callback is NULL.
typedef struct {
  GpioPin gpio;
  GpioExtiCallback callback;
  void* context;
} GpioHpUlpInterrupt;

typedef struct {
  GpioExtiCallback callback;
  void* context;
} GpioUulpInterrupt;

// Sets up a pad in its domain: function `alt_fn`, direction, pull and drive
// speed. The output level is kept. Fatal checks: the pin exists in its
// domain (HP 0-79, ULP 0-11, UULP 0-4); UULP pads take no pull (they have
// none) and functions 0-7 only.
void omek_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// Function 0 (GPIO).
void omek_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
// Function 0, no pull, low speed.
void omek_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

// Puts ULP pad `ulp_gpio` on function `alt_fn` and its SoC pad (64 + pin)
// on the ULP-peripheral function, so the ULP function reaches the SoC side.
// Fatal check: a ULP pin.
void omek_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_gpio, GpioAltFn alt_fn);

// Drives an output pad's level. Any context.
void omek_hal_gpio_write(const GpioPin* gpio, bool level);

// The pad's level, in any mode. Any context.
bool omek_hal_gpio_read(const GpioPin* gpio);

// Calls `callback(context)` in interrupt context on each edge `cond` of the
// pin. HP and ULP pins take the first free slot of their domain; UULP pins
// 0-3 their own slot. `context` must stay valid for ever (slots are never
// freed). Fatal checks: callback not NULL; a valid condition; a free slot
// (a ninth HP or ULP pin, a second callback on a UULP pin, UULP pin 4).
void omek_hal_gpio_add_int_callback(const GpioPin* gpio, GpioCondition cond, GpioExtiCallback callback,
                                    void* context);

// Installs the pin-interrupt vectors (IRQs 52-59, 18 and 21) and the group
// vectors this firmware does not use (50, 51, 19: a fatal stop "Not
// implemented"). Called by the board resources' init before it enables
// the lines.
void omek_hal_gpio_install_vectors(void);

#ifdef __cplusplus
}
#endif
