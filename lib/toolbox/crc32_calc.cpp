#include "crc32_calc.h"

#include <array>

#include "omek_check.h"

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;  // IEEE 802.3, bit-reversed

// Entry n is the register after shifting the nibble n out, one bit at a
// time; built at compile time so the table lives in flash and cannot drift
// from the polynomial.
constexpr std::array<uint32_t, 16> make_table() {
  std::array<uint32_t, 16> table{};
  for (uint32_t n = 0; n < 16; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 4; ++bit) c = (c & 1u) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 16> kTable = make_table();

}  // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
  omek_check(buffer || size == 0);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // The register holds the inverted CRC; inverting on the way in and out is
  // what lets a previous result continue the computation.
  uint32_t c = ~crc;
  for (size_t i = 0; i < size; ++i) {
    c = kTable[(c ^ bytes[i]) & 0x0Fu] ^ (c >> 4);
    c = kTable[(c ^ (bytes[i] >> 4)) & 0x0Fu] ^ (c >> 4);
  }
  return ~c;
}
