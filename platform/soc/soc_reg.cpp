#include "soc_reg.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "kernel_sim_internal.h"

namespace {

struct Mapping {
  uintptr_t base;
  size_t size;
  SocPeripheral* model;
};

// Blocks are mapped while the board is built (static construction or before
// the kernel starts) and never unmapped; lookups need no lock after that,
// but the mapping step takes one in case models are built on two threads.
// Kept sorted by base: every register access and every item a DMA channel
// moves looks its address up, most of them (the memory side) in vain.
std::vector<Mapping>& mappings() {
  static std::vector<Mapping> m;
  return m;
}
std::mutex& map_mutex() {
  static std::mutex m;
  return m;
}

// Plain index arithmetic: this runs for every bus access, also in the
// unoptimised builds.
const Mapping* find_mapping(uintptr_t a) {
  const std::vector<Mapping>& all = mappings();
  const Mapping* m = all.data();
  size_t lo = 0, hi = all.size();  // the block holding `a` is below hi
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (a < m[mid].base) hi = mid;
    else if (a - m[mid].base >= m[mid].size) lo = mid + 1;
    else return &m[mid];
  }
  return nullptr;
}

const Mapping& find(const void* reg) {
  if (const Mapping* m = find_mapping(reinterpret_cast<uintptr_t>(reg))) return *m;
  fprintf(stderr, "velkor-sim: access to an unmapped peripheral register at %p\n", reg);
  abort();
}

void charge_access() {
  sim::rtos::detail::clock_charge_busy_wait(SOC_REG_ACCESS_US);
  sim::rtos::detail::preemption_point();
}

}  // namespace

void soc_map(const void* block, size_t size, SocPeripheral* model) {
  std::lock_guard<std::mutex> lock(map_mutex());
  uintptr_t base = reinterpret_cast<uintptr_t>(block);
  for (const Mapping& m : mappings())
    if (base < m.base + m.size && m.base < base + size) {
      fprintf(stderr, "velkor-sim: peripheral register blocks overlap at %p\n", block);
      abort();
    }
  std::vector<Mapping>& all = mappings();
  size_t at = 0;
  while (at < all.size() && all[at].base < base) ++at;
  all.insert(all.begin() + long(at), Mapping{base, size, model});
}

SocReg::operator uint32_t() const {
  charge_access();
  const Mapping& m = find(this);
  return m.model->reg_read(uint32_t(reinterpret_cast<uintptr_t>(this) - m.base));
}

SocReg& SocReg::operator=(uint32_t value) {
  charge_access();
  const Mapping& m = find(this);
  m.model->reg_write(uint32_t(reinterpret_cast<uintptr_t>(this) - m.base), value);
  return *this;
}

uint32_t soc_bus_address(const volatile void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a > UINT32_MAX) {
    fprintf(stderr, "velkor-sim: bus address %p does not fit in 32 bits\n", const_cast<const void*>(p));
    abort();
  }
  return uint32_t(a);
}

uint32_t soc_bus_read(uint32_t address, unsigned width_bytes) {
  if (const Mapping* m = find_mapping(address)) return m->model->reg_read(uint32_t(address - m->base));
  const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(uintptr_t(address));
  uint32_t v = 0;
  for (unsigned i = 0; i < width_bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

void soc_bus_write(uint32_t address, uint32_t value, unsigned width_bytes) {
  if (const Mapping* m = find_mapping(address)) {
    m->model->reg_write(uint32_t(address - m->base), value);
    return;
  }
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(uintptr_t(address));
  for (unsigned i = 0; i < width_bytes; ++i) p[i] = uint8_t(value >> (8 * i));
}
