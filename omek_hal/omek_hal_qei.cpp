/*
 * Turns the quadrature decoder's interrupts into signed step deltas for one registered callback.
 * The static qei holds the state, the last position and the callback, shared between the set-up
 * calls and the ISR. A start condition reports the first steps and switches the decoder to
 * periodic measurement, measurements report the steps since the previous report, and a stop
 * reports the remainder, returns to IDLE and arms the start conditions again.
 */
#include "omek_hal_qei.h"

#include "omek_check.h"
#include "omek_hal_bus.h"
#include "omek_hal_gpio.h"
#include "omek_hal_interrupt.h"
#include "omek_hal_resources.h"
#include "omek_kernel.h"
#include "soc_qei.h"

// Decoder settings: counter initialisation mode 1, the measurement clock
// divided by 512, a measurement period of 10000 divided clocks (about
// 28 ms at 180 MHz).
#define QEI_CNTR_INIT_MODE 1u
#define QEI_CLK_FREQ 511u
#define QEI_DELTA_TIME 10000u
#define QEI_POSITION_MATCH 1u
#define QEI_VELOCITY 1u

#define QEI_START_CONDITIONS (QEI_INTR_COUNT | QEI_INTR_DIRECTION)  // 0x11
#define QEI_RUN_CONDITIONS (QEI_INTR_MEASURE | QEI_INTR_STOP)       // 0x28

static OmekHalQei qei;

static void qei_isr(void* context) {
  OmekHalQei* q = static_cast<OmekHalQei*>(context);
  uint32_t status = QEI->INTR_STATUS;
  if (status & QEI_START_CONDITIONS) {
    if (q->state == HalQeiStateIDLE) {
      q->state = HalQeiStateStart;
      omek_hal_qei_process(q);
      // While the knob moves, reports come from the measurement period, so further count and
      // direction conditions must not interrupt until the stop branch unmasks them.
      QEI->INTR_MASK = QEI_START_CONDITIONS;
      QEI->INTR_UNMASK = QEI_RUN_CONDITIONS;
      QEI->CTRL = QEI->CTRL | QEI_CTRL_MEASURE;
      QEI->INTR_ACK = QEI_RUN_CONDITIONS;
    }
    QEI->INTR_ACK = QEI_START_CONDITIONS;
  }
  if (status & QEI_INTR_MEASURE) {
    q->state = HalQeiStateRotation;
    omek_hal_qei_process(q);
    QEI->INTR_ACK = QEI_INTR_MEASURE;
  }
  if (status & QEI_INTR_STOP) {
    // The steps since the last measurement would be lost with the reset of
    // the counter below: report them while the movement is still running.
    omek_hal_qei_process(q);
    q->state = HalQeiStateIDLE;
    // This second call sees IDLE and sets pos to 0 to match the counter reset below; with the old
    // pos, the next movement would begin with a false delta.
    omek_hal_qei_process(q);
    QEI->CTRL = QEI->CTRL & ~QEI_CTRL_MEASURE;
    QEI->INTR_ACK = QEI_RUN_CONDITIONS;
    QEI->INTR_MASK = QEI_RUN_CONDITIONS;
    QEI->POSITION = 0;
    QEI->INTR_UNMASK = QEI_START_CONDITIONS;
  }
}

void omek_hal_qei_process(OmekHalQei* q) {
  if (q->state == HalQeiStateIDLE) {
    q->pos = 0;
    return;
  }
  uint16_t position = uint16_t(QEI->POSITION);
  // The 16-bit wrap gives the short way round: 65535 to 2 is +3, 2 to 65535 is -3. A difference of
  // 32768 comes out as -32768.
  int16_t delta = int16_t(uint16_t(position - uint16_t(q->pos)));
  if (delta != 0 && q->delta_pos_callback) q->delta_pos_callback(delta, q->context);
  q->pos = position;
}

void omek_hal_qei_init(void) {
  omek_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow, GpioAltFnSocOnUlp);
  omek_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedLow, GpioAltFnSocOnUlp);
  omek_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnQei);
  omek_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow, GpioAltFnQei);
  omek_hal_bus_enable(OmekHalBusQEI_PCLK);
  QEI->CTRL = (QEI->CTRL & ~QEI_CTRL_CNTR_INIT_MODE_Msk) | (QEI_CNTR_INIT_MODE << QEI_CTRL_CNTR_INIT_MODE_Pos);
  QEI->CLK_FREQ = QEI_CLK_FREQ;
  QEI->DELTA_TIME = QEI_DELTA_TIME;
  QEI->POSITION_MATCH = QEI_POSITION_MATCH;
  QEI->VELOCITY = QEI_VELOCITY;
  QEI->INTR_UNMASK = QEI_START_CONDITIONS;
  QEI->INTR_MASK = QEI_INTR_MEASURE;
  omek_hal_interrupt_set_isr(OmekHalInterruptIdQEI, qei_isr, &qei);
}

void omek_hal_qei_set_delta_pos_callback(OmekHalQeiDeltaPosCallback callback, void* context) {
  omek_check(callback != nullptr);
  // Keeps the ISR from pairing the new callback with the old context.
  __OmekCriticalInfo info = __omek_critical_enter();
  qei.delta_pos_callback = callback;
  qei.context = context;
  __omek_critical_exit(info);
}
