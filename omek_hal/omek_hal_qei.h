// The rotary encoder on the quadrature decoder (QEI). Reports position
// changes as signed deltas: one at the start of a movement, then one per
// measurement period (about 28 ms) while the knob turns, and the movement
// since the last period when the knob comes to rest, so the deltas of a
// movement always add up to the steps turned. Init and the
// callback set-up come from the input service's thread; the callback runs in
// interrupt context and must only post work. The module owns the decoder
// and its interrupt.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HalQeiStateIDLE = 0,
  HalQeiStateStart = 1,
  HalQeiStateRotation = 2,
  HalQeiStateStop = 3,
} OmekHalQeiState;

typedef void (*OmekHalQeiDeltaPosCallback)(int16_t delta_pos, void* context);

typedef struct {
  OmekHalQeiState state;
  int pos;  // the last position reported (the 16-bit counter's value)
  OmekHalQeiDeltaPosCallback delta_pos_callback;
  void* context;
} OmekHalQei;

// Pads (phases on ULP 9/10 with pull-up, routed to the decoder on HP 73/74),
// the decoder's clock, counter and measurement settings, the start
// conditions unmasked, and its interrupt at Normal priority. Once.
void omek_hal_qei_init(void);

// Where deltas go; `context` stays in use for ever. Fatal check: callback
// not NULL.
void omek_hal_qei_set_delta_pos_callback(OmekHalQeiDeltaPosCallback callback, void* context);

// Reports the counter against `qei->pos`: in state IDLE only sets pos to 0;
// otherwise calls the callback with the 16-bit signed difference when it is
// not 0, then takes the counter as the new pos. Interrupt context (the
// decoder's ISR).
void omek_hal_qei_process(OmekHalQei* qei);

#ifdef __cplusplus
}
#endif
