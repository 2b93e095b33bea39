// Memory-mapped registers of the simulated SiWx917 peripherals.
//
// A peripheral's register block is a plain struct of SocReg members laid out
// at the chip's offsets (4 bytes each), so firmware code reads and writes
// `USART0->LSR` as on the chip. Every access goes to the peripheral's model
// (a SocPeripheral), which finds the register by its offset in the block.
// Each access is a preemption point and, in virtual time, costs
// SOC_REG_ACCESS_US of simulated time, so polling loops end.
//
// Firmware code (tasks and interrupt handlers) touches registers; models are
// written by the board (platform/) and are never called from host threads
// that do not hold the CPU.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Simulated time one register access costs in virtual time, in microseconds.
#define SOC_REG_ACCESS_US 1u

struct SocReg {
  SocReg() = default;
  SocReg(const SocReg&) = delete;
  operator uint32_t() const;
  SocReg& operator=(uint32_t value);
  SocReg& operator|=(uint32_t bits) { return *this = uint32_t(*this) | bits; }
  SocReg& operator&=(uint32_t bits) { return *this = uint32_t(*this) & bits; }
  SocReg& operator^=(uint32_t bits) { return *this = uint32_t(*this) ^ bits; }

 private:
  uint32_t unused_;  // keeps each register 4 bytes wide, as on the chip
};
static_assert(sizeof(SocReg) == 4, "registers are 32 bits");

// The model behind a register block. `offset` is the byte offset of the
// register in its block.
class SocPeripheral {
 public:
  virtual ~SocPeripheral() = default;
  virtual uint32_t reg_read(uint32_t offset) = 0;
  virtual void reg_write(uint32_t offset, uint32_t value) = 0;
};

// Maps the register block at `block` (of `size` bytes) to `model`. Done once
// per block when the board is built; a second mapping over the same bytes is
// a simulator error.
void soc_map(const void* block, size_t size, SocPeripheral* model);

// A register block of type Regs backed by `model`: the block's storage and
// the mapping in one object, for the board's models.
template <class Regs>
class SocBlock {
 public:
  explicit SocBlock(SocPeripheral* model) { soc_map(&regs_, sizeof regs_, model); }
  Regs* regs() { return &regs_; }

 private:
  Regs regs_;
};

// Bus access on behalf of a bus master (the DMA engine): a register if
// `address` falls in a mapped block (no time is charged, no preemption),
// plain memory otherwise. Called with the CPU held.
uint32_t soc_bus_read(uint32_t address, unsigned width_bytes);
void soc_bus_write(uint32_t address, uint32_t value, unsigned width_bytes);
// The 32-bit bus address of a firmware object; a simulator error if it does
// not fit (the 64-bit build keeps firmware statics below 4 GiB).
uint32_t soc_bus_address(const volatile void* p);
