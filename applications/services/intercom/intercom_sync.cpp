/*
 * Brings both ends of the serial link into step before frames flow. It first waits for a steady
 * presence level on CTS, then swaps the control string one character at a time. Both stages
 * measure against the same start tick, so time spent on the first is taken from the second: 1500
 * ticks of waiting leave 500 for the handshake.
 */
#include <string.h>

#include "intercom_i.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "version.h"

#define INTERCOM_SYNC_BUDGET_TICKS 2000u
#define INTERCOM_SYNC_PRESENCE_SAMPLES 10

static uint32_t intercom_sync_get_timeout_left(uint32_t start) {
  // Unsigned subtraction survives a tick counter wrap: start 0xFFFFFFF0 and now 0x10 give 32.
  uint32_t elapsed = omek_get_tick() - start;
  return elapsed >= INTERCOM_SYNC_BUDGET_TICKS ? 0u : INTERCOM_SYNC_BUDGET_TICKS - elapsed;
}

// The other side asserts its RTS (our CTS reads low) once it listens:
// ten more low samples than high ones, 1 ms apart, confirm it.
static bool intercom_sync_wait_for_other_side(OmekHalSerialHandle* serial, uint32_t start) {
  int32_t confidence = 0;
  while (intercom_sync_get_timeout_left(start) > 0) {
    confidence += omek_hal_serial_get_pin_state(serial, OmekHalSerialPinCts) ? -1 : 1;
    if (confidence >= INTERCOM_SYNC_PRESENCE_SAMPLES) return true;
    omek_delay_tick(1);
    // Without this floor, 500 high samples before the other side starts would need 510 low ones to
    // outweigh them.
    if (confidence < 0) confidence = 0;
  }
  OMEK_LOG_E(INTERCOM_SYNC_TAG, "No presence signal from the other side");
  return false;
}

const char* intercom_get_control_string(void) { return version_get_githash(version_get()); }

static bool intercom_sync_send_char(OmekHalSerialHandle* serial, char c, uint32_t start) {
  uint8_t byte = (uint8_t)c;
  if (omek_hal_serial_tx(serial, &byte, 1, intercom_sync_get_timeout_left(start)) != 1) return false;
  return omek_hal_serial_tx_wait_complete(serial, intercom_sync_get_timeout_left(start));
}

static bool intercom_sync_wait_for_char(OmekHalSerialHandle* serial, char c, uint32_t start) {
  while (intercom_sync_get_timeout_left(start) > 0) {
    if (!omek_hal_serial_rx_available(serial)) continue;
    // Other bytes are read and discarded, so stray input ahead of the expected character does no
    // harm, and a different control string shows up as a timeout.
    if (omek_hal_serial_rx(serial) == (uint8_t)c) return true;
  }
  return false;
}

// Character i of each side crosses character i of the other: both must
// hold the same control string.
static bool intercom_sync_do_handshake(OmekHalSerialHandle* serial, uint32_t start) {
  const char* control = intercom_get_control_string();
  for (size_t i = 0; control[i] != '\0'; i++) {
    if (!intercom_sync_send_char(serial, control[i], start) || !intercom_sync_wait_for_char(serial, control[i], start)) {
      OMEK_LOG_E(INTERCOM_SYNC_TAG, "Handshake failure, possible version mismatch");
      return false;
    }
  }
  return true;
}

bool intercom_sync_serial(OmekHalSerialHandle* serial) {
  uint32_t start = omek_get_tick();
  if (!intercom_sync_wait_for_other_side(serial, start)) return false;
  return intercom_sync_do_handshake(serial, start);
}
