// The application core's hardware random generator (part of the crypto
// engine's interface; built with the base of the hardware abstraction,
// whose start-up enables it).
#include <cstring>

#include "omek_check.h"
#include "omek_hal_bus.h"
#include "omek_hal_crypto.h"
#include "omek_log.h"
#include "soc_hwrng.h"

void omek_hal_random_init(void) {
  OMEK_LOG_D("RNG", "Initializing RNG");
  omek_hal_bus_enable(OmekHalBusHWRNG_PCLK);
}

void omek_hal_random_fill_buf(uint8_t* buf, size_t len) {
  omek_check(buf != nullptr || len == 0);
  HWRNG->CTRL |= HWRNG_CTRL_ENABLE;
  for (size_t done = 0; done < len; done += 4) {
    uint32_t word = HWRNG->RAND_NUM;
    size_t n = len - done < 4 ? len - done : 4;
    memcpy(buf + done, &word, n);
  }
  HWRNG->CTRL &= ~HWRNG_CTRL_ENABLE;
}
