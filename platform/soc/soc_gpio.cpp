// Model of the three pin domains: pad state, levels, edge detection into
// interrupt slots.
#include "soc_gpio.h"
#include "soc_gpio_sim.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "cpu_sim.h"
#include "soc_clock_sim.h"

namespace sim::soc {
namespace {

// Pads come up with the output driver off and interrupt slots come up masked, so no EGPIO edge is
// latched until firmware unmasks a slot.
constexpr uint32_t kEgpioPadReset = EGPIO_PAD_INPUT;
constexpr uint32_t kEgpioSlotReset = EGPIO_INTR_MASK;
// EGPIO_PAD_IN is left out on purpose: firmware that reads a pad, changes a bit and writes it back
// returns the level bit too, and it must not be stored.
constexpr uint32_t kPadRegWritable = EGPIO_PAD_MODE_Msk | EGPIO_PAD_INPUT | EGPIO_PAD_OPEN_DRAIN | EGPIO_PAD_OUT |
                                     EGPIO_PAD_PULL_Msk | EGPIO_PAD_HIGH_SPEED;
constexpr uint32_t kNpssPinWritable =
    NPSS_PIN_MODE_Msk | NPSS_PIN_IN_EN | NPSS_PIN_OUT_EN | NPSS_PIN_OUT | NPSS_PIN_RISE | NPSS_PIN_FALL;

// Register state of one EGPIO block. The size of `pad` is the bound for pin checks: 80 for HP, 12
// for ULP, although the ULP register block has 16 PAD words.
struct Egpio {
  std::vector<uint32_t> pad;
  std::array<uint32_t, SOC_GPIO_INT_SLOTS> slot_ctrl;
  std::array<uint32_t, SOC_GPIO_INT_SLOTS> slot_status{};
  uint32_t pad_drive = 0;
  explicit Egpio(size_t pads) : pad(pads, kEgpioPadReset) { slot_ctrl.fill(kEgpioSlotReset); }
};

// Inputs from the board side, kept apart from the registers so that firmware writes never disturb
// them.
struct Outside {
  PinDrive drive = PinDrive::kFloat;
  bool board_pull_up = false;
};

// Every change follows two steps: alter state and call update_locked() with mutex_ held, then
// release it and call after_change(). Reads of a level use the snapshot in levels_, which is only
// as fresh as the last update_locked().
class GpioModel {
 public:
  GpioModel() : hp_(SOC_HP_PADS), ulp_(SOC_ULP_PADS) {
    for (uint32_t& c : npss_ctrl_) c = 0;
    // The first update needs a baseline to compare with, or it could not tell an edge from the
    // starting level.
    levels_ = compute_levels();
  }

  // --- register access (CPU held) ---

  uint32_t egpio_read(PinDomain d, uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!clock_on(d)) return 0;
    Egpio& e = egpio(d);
    const Layout& l = layout(d);
    // The comparisons rely on the order PAD, INTR_CTRL, INTR_STATUS, PAD_DRIVE. HP offset 0x144 is
    // past the pads, and (0x144 - 0x140) / 4 gives slot 1.
    if (offset < l.intr_ctrl) {
      unsigned pin = offset / 4;
      // ULP offset 0x30 gives pin 12, inside the PAD array but past the last pad, so it reads 0.
      if (pin >= e.pad.size()) return 0;
      return e.pad[pin] | (level_of(d, pin) ? EGPIO_PAD_IN : 0u);
    }
    if (offset < l.intr_status) return e.slot_ctrl[(offset - l.intr_ctrl) / 4];
    if (offset < l.pad_drive) return e.slot_status[(offset - l.intr_status) / 4];
    if (offset == l.pad_drive) return e.pad_drive;
    return 0;
  }

  void egpio_write(PinDomain d, uint32_t offset, uint32_t value) {
    {
      // The inner scope ends the lock before after_change(), which takes the same non-recursive
      // mutex again.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!clock_on(d)) return;
      Egpio& e = egpio(d);
      const Layout& l = layout(d);
      if (offset < l.intr_ctrl) {
        unsigned pin = offset / 4;
        if (pin >= e.pad.size()) return;
        e.pad[pin] = value & kPadRegWritable;
      } else if (offset < l.intr_status) {
        e.slot_ctrl[(offset - l.intr_ctrl) / 4] = value & (EGPIO_INTR_PIN_Msk | EGPIO_INTR_RISE | EGPIO_INTR_FALL |
                                                           EGPIO_INTR_MASK);
      } else if (offset < l.pad_drive) {
        // Write 1 to clear: a 0 bit leaves the pending flag as it was.
        e.slot_status[(offset - l.intr_status) / 4] &= ~value;
      } else if (offset == l.pad_drive) {
        e.pad_drive = value;
      }
      // Firmware's own writes can make edges too: switching an output from 0 to 1 latches a rise
      // in an unmasked slot watching that pad.
      update_locked();
    }
    after_change();
  }

  // No clock check here, since this domain has no gate in the model.
  uint32_t npss_read(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset < offsetof(SocNpssGpioRegs, reserved)) return npss_ctrl_[offset / 4];
    switch (offset) {
      case offsetof(SocNpssGpioRegs, IN): {
        uint32_t in = 0;
        for (unsigned p = 0; p < SOC_UULP_PADS; ++p)
          if (level_of(PinDomain::kUulp, p)) in |= 1u << p;
        return in;
      }
      case offsetof(SocNpssGpioRegs, INTR_MASK):
      case offsetof(SocNpssGpioRegs, INTR_MASK_SET):
      case offsetof(SocNpssGpioRegs, INTR_MASK_CLEAR): return npss_mask_;
      case offsetof(SocNpssGpioRegs, INTR_STATUS): return npss_status_;
      default: return 0;
    }
  }

  void npss_write(uint32_t offset, uint32_t value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // 0x1F for five pins. Setting is limited to it so that bits without a pin never enter the
      // mask; clearing needs no limit.
      constexpr uint32_t all = (1u << SOC_UULP_PADS) - 1;
      if (offset < offsetof(SocNpssGpioRegs, reserved)) {
        npss_ctrl_[offset / 4] = value & kNpssPinWritable;
      } else {
        switch (offset) {
          case offsetof(SocNpssGpioRegs, INTR_MASK_SET): npss_mask_ |= value & all; break;
          case offsetof(SocNpssGpioRegs, INTR_MASK_CLEAR): npss_mask_ &= ~value; break;
          case offsetof(SocNpssGpioRegs, INTR_STATUS): npss_status_ &= ~value; break;
          default: break;
        }
      }
      update_locked();
    }
    after_change();
  }

  // --- board side (any host thread) ---

  bool drive(PinDomain d, unsigned pin, PinDrive drive) {
    // outside() indexes its arrays unchecked, so the pin has to be validated first.
    if (!pin_valid(d, pin)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outside(d, pin).drive = drive;
      update_locked();
    }
    after_change();
    return true;
  }

  PinDrive drive_of(PinDomain d, unsigned pin) {
    if (!pin_valid(d, pin)) return PinDrive::kFloat;
    std::lock_guard<std::mutex> lock(mutex_);
    return outside(d, pin).drive;
  }

  void set_board_pull_up(PinDomain d, unsigned pin, bool on) {
    if (!pin_valid(d, pin)) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outside(d, pin).board_pull_up = on;
      update_locked();
    }
    after_change();
  }

  bool level(PinDomain d, unsigned pin) {
    if (!pin_valid(d, pin)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return level_of(d, pin);
  }

  // Decodes the stored registers directly, so it works even while the block's clock is off and
  // register reads return 0.
  PadConfig config(PinDomain d, unsigned pin) {
    if (!pin_valid(d, pin)) return PadConfig{};
    std::lock_guard<std::mutex> lock(mutex_);
    if (d == PinDomain::kUulp) {
      uint32_t c = npss_ctrl_[pin];
      return PadConfig{uint8_t(c & NPSS_PIN_MODE_Msk), (c & NPSS_PIN_OUT_EN) != 0, false, (c & NPSS_PIN_OUT) != 0, 0,
                       false, (c & NPSS_PIN_IN_EN) != 0};
    }
    uint32_t c = egpio(d).pad[pin];
    // Pad word 0x150 decodes as output off (bit 4 set), out true (bit 6) and pull (0x150 & 0x300)
    // >> 8 = 1, a pull-up.
    return PadConfig{uint8_t(c & EGPIO_PAD_MODE_Msk), !(c & EGPIO_PAD_INPUT), (c & EGPIO_PAD_OPEN_DRAIN) != 0,
                     (c & EGPIO_PAD_OUT) != 0, uint8_t((c & EGPIO_PAD_PULL_Msk) >> EGPIO_PAD_PULL_Pos),
                     (c & EGPIO_PAD_HIGH_SPEED) != 0, true};
  }

  void add_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
  }

 private:
  struct Layout {
    uint32_t intr_ctrl, intr_status, pad_drive;
  };
  // The two blocks differ only in offsets, because HP has 80 PAD words and ULP 16. Any domain but
  // kHp gets the ULP layout, so kUulp must not be passed; the same holds for egpio().
  static const Layout& layout(PinDomain d) {
    static constexpr Layout hp{offsetof(SocEgpioRegs, INTR_CTRL), offsetof(SocEgpioRegs, INTR_STATUS),
                               offsetof(SocEgpioRegs, PAD_DRIVE)};
    static constexpr Layout ulp{offsetof(SocUlpEgpioRegs, INTR_CTRL), offsetof(SocUlpEgpioRegs, INTR_STATUS),
                                offsetof(SocUlpEgpioRegs, PAD_DRIVE)};
    return d == PinDomain::kHp ? hp : ulp;
  }

  Egpio& egpio(PinDomain d) { return d == PinDomain::kHp ? hp_ : ulp_; }

  // Called with mutex_ held, so the clock query must not call back into this model.
  static bool clock_on(PinDomain d) {
    if (d == PinDomain::kHp) return clock_gate_on(ClockRegister::kM4Reg1, M4CLK_REG1_EGPIO_CLK);
    if (d == PinDomain::kUlp) return clock_gate_on(ClockRegister::kUlp, ULPCLK_EGPIO_CLK_EN);
    return true;  // the always-on domain
  }

  Outside& outside(PinDomain d, unsigned pin) {
    if (d == PinDomain::kHp) return hp_out_[pin];
    if (d == PinDomain::kUlp) return ulp_out_[pin];
    return uulp_out_[pin];
  }

  // Level of a pad from its configuration and the outside, ignoring clocks.
  bool raw_level(PinDomain d, unsigned pin) {
    const Outside& o = outside(d, pin);
    if (d == PinDomain::kUulp) {
      uint32_t c = npss_ctrl_[pin];
      bool level;
      // The pin's own output wins over the outside drive, which wins over the board resistor.
      if (c & NPSS_PIN_OUT_EN) level = (c & NPSS_PIN_OUT) != 0;
      else if (o.drive != PinDrive::kFloat) level = o.drive == PinDrive::kHigh;
      else level = o.board_pull_up;
      // With the receiver off the pin reads 0 even while it drives itself high.
      return (c & NPSS_PIN_IN_EN) && level;  // the receiver feeds the core
    }
    // SoC pad 67 maps to ULP pad 3. While that pad is on EGPIO_MODE_SOC_ON_ULP, the SoC pad's own
    // registers and outside drive are ignored. The recursion is one deep, as the ULP call cannot
    // enter this branch.
    if (d == PinDomain::kHp && pin >= SOC_HP_PAD_OF_ULP0 && pin - SOC_HP_PAD_OF_ULP0 < SOC_ULP_PADS) {
      unsigned ulp = pin - SOC_HP_PAD_OF_ULP0;
      if ((ulp_.pad[ulp] & EGPIO_PAD_MODE_Msk) == EGPIO_MODE_SOC_ON_ULP) return raw_level(PinDomain::kUlp, ulp);
    }
    uint32_t c = egpio(d).pad[pin];
    // An open-drain output set to 1 lets go of the pad, so the outside or a pull decides the
    // level; set to 0 it drives low.
    bool driving = !(c & EGPIO_PAD_INPUT) && !((c & EGPIO_PAD_OPEN_DRAIN) && (c & EGPIO_PAD_OUT));
    if (driving) return (c & EGPIO_PAD_OUT) != 0;
    if (o.drive != PinDrive::kFloat) return o.drive == PinDrive::kHigh;
    uint32_t pull = (c & EGPIO_PAD_PULL_Msk) >> EGPIO_PAD_PULL_Pos;
    // A board pull-up wins even over the chip's pull-down. With neither pull-up, a floating pad
    // reads 0.
    if (pull == 1 || o.board_pull_up) return true;
    return false;
  }

  bool level_of(PinDomain d, unsigned pin) {
    if (d == PinDomain::kHp) return levels_.hp[pin];
    if (d == PinDomain::kUlp) return levels_.ulp[pin];
    return levels_.uulp[pin];
  }

  struct Levels {
    std::array<bool, SOC_HP_PADS> hp{};
    std::array<bool, SOC_ULP_PADS> ulp{};
    std::array<bool, SOC_UULP_PADS> uulp{};
  };

  // Recomputes all pads rather than the one changed, because a ULP pad can also move its SoC pad.
  Levels compute_levels() {
    Levels l;
    for (unsigned p = 0; p < SOC_HP_PADS; ++p) l.hp[p] = raw_level(PinDomain::kHp, p);
    for (unsigned p = 0; p < SOC_ULP_PADS; ++p) l.ulp[p] = raw_level(PinDomain::kUlp, p);
    for (unsigned p = 0; p < SOC_UULP_PADS; ++p) l.uulp[p] = raw_level(PinDomain::kUulp, p);
    return l;
  }

  // Recomputes every level and latches the edges the interrupt slots wait
  // for. Interrupt lines to raise are collected for after_change().
  void update_locked() {
    Levels now = compute_levels();
    for (PinDomain d : {PinDomain::kHp, PinDomain::kUlp}) {
      // Edges during a stopped clock are lost, not deferred: levels_ still moves on below, so
      // turning the clock on later finds no difference.
      if (!clock_on(d)) continue;
      Egpio& e = egpio(d);
      for (unsigned s = 0; s < SOC_GPIO_INT_SLOTS; ++s) {
        uint32_t c = e.slot_ctrl[s];
        unsigned pin = c & EGPIO_INTR_PIN_Msk;
        // The pin field holds up to 127, so a slot set to pin 100 is skipped instead of reading
        // past the array.
        if ((c & EGPIO_INTR_MASK) || pin >= e.pad.size()) continue;
        bool before = d == PinDomain::kHp ? levels_.hp[pin] : levels_.ulp[pin];
        bool after = d == PinDomain::kHp ? now.hp[pin] : now.ulp[pin];
        if (before == after) continue;
        if ((after && (c & EGPIO_INTR_RISE)) || (!after && (c & EGPIO_INTR_FALL))) {
          e.slot_status[s] |= EGPIO_INTR_PENDING;
          // HP slots have a line each, so slot 3 raises 52 + 3 = 55. ULP slots share one line, and
          // the handler must read INTR_STATUS to tell them apart.
          pending_irqs_.push_back(d == PinDomain::kHp ? SOC_IRQ_EGPIO_PIN_0 + int(s) : SOC_IRQ_ULP_EGPIO_PIN);
        }
      }
    }
    for (unsigned p = 0; p < SOC_UULP_PADS; ++p) {
      bool before = levels_.uulp[p], after = now.uulp[p];
      uint32_t c = npss_ctrl_[p];
      // A masked pin latches nothing, so unmasking it later does not bring back an earlier edge.
      if (before == after || (npss_mask_ & (1u << p))) continue;
      if ((after && (c & NPSS_PIN_RISE)) || (!after && (c & NPSS_PIN_FALL))) {
        npss_status_ |= 1u << p;
        pending_irqs_.push_back(SOC_IRQ_NPSS_GPIO);
      }
    }
    // Must come last, since both loops above compare against the old snapshot.
    levels_ = now;
  }

  // Must be called without mutex_. It runs after every accepted write, even one that changed no
  // level, so listeners have to tolerate calls with nothing new.
  void after_change() {
    std::vector<int> irqs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapping empties the queue under the lock, so each entry is raised once even when two
      // threads arrive together; either may raise the other's.
      irqs.swap(pending_irqs_);
    }
    for (int irq : irqs) sim::cpu::raise_irq(irq);
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(listeners_mutex_);
      // Callbacks run on a copy with no lock held, so they may read pins, add listeners or drive
      // pads. Driving a pad nests another round of calls, so a listener that does it must stop at
      // some point.
      listeners = listeners_;
    }
    for (auto& l : listeners) l();
  }

  // Guards all state down to pending_irqs_; the listener list has its own lock.
  std::mutex mutex_;
  Egpio hp_;
  Egpio ulp_;
  std::array<uint32_t, SOC_UULP_PADS> npss_ctrl_{};
  uint32_t npss_mask_ = (1u << SOC_UULP_PADS) - 1;
  uint32_t npss_status_ = 0;
  std::array<Outside, SOC_HP_PADS> hp_out_{};
  std::array<Outside, SOC_ULP_PADS> ulp_out_{};
  std::array<Outside, SOC_UULP_PADS> uulp_out_{};
  Levels levels_;
  std::vector<int> pending_irqs_;
  std::mutex listeners_mutex_;
  std::vector<std::function<void()>> listeners_;
};

// Ties one register block to its domain. Both EGPIO ports share a single model because SoC pads
// can mirror ULP pads.
class EgpioPort : public SocPeripheral {
 public:
  EgpioPort(GpioModel* model, PinDomain domain) : model_(model), domain_(domain) {}
  uint32_t reg_read(uint32_t offset) override { return model_->egpio_read(domain_, offset); }
  void reg_write(uint32_t offset, uint32_t value) override { model_->egpio_write(domain_, offset, value); }

 private:
  GpioModel* model_;
  PinDomain domain_;
};

class NpssPort : public SocPeripheral {
 public:
  explicit NpssPort(GpioModel* model) : model_(model) {}
  uint32_t reg_read(uint32_t offset) override { return model_->npss_read(offset); }
  void reg_write(uint32_t offset, uint32_t value) override { model_->npss_write(offset, value); }

 private:
  GpioModel* model_;
};

// Member order matters: the ports take the model's address and the blocks take the ports'
// addresses, so each is built after what it points to.
struct GpioBoard {
  GpioModel model;
  EgpioPort hp_port{&model, PinDomain::kHp};
  EgpioPort ulp_port{&model, PinDomain::kUlp};
  NpssPort npss_port{&model};
  SocBlock<SocEgpioRegs> hp_block{&hp_port};
  SocBlock<SocUlpEgpioRegs> ulp_block{&ulp_port};
  SocBlock<SocNpssGpioRegs> npss_block{&npss_port};
};

GpioBoard& board() {
  // Built on first use, so a call from another file's static initializer still finds a constructed
  // model.
  static GpioBoard b;
  return b;
}

}  // namespace

bool pin_valid(PinDomain domain, unsigned pin) {
  switch (domain) {
    case PinDomain::kHp: return pin < SOC_HP_PADS;
    case PinDomain::kUlp: return pin < SOC_ULP_PADS;
    case PinDomain::kUulp: return pin < SOC_UULP_PADS;
  }
  // Reached only by a value outside the enumerators, which counts as no pin.
  return false;
}

bool pin_drive(PinDomain domain, unsigned pin, PinDrive drive) { return board().model.drive(domain, pin, drive); }
PinDrive pin_drive_of(PinDomain domain, unsigned pin) { return board().model.drive_of(domain, pin); }
void pin_set_board_pull_up(PinDomain domain, unsigned pin, bool on) {
  board().model.set_board_pull_up(domain, pin, on);
}
bool pin_level(PinDomain domain, unsigned pin) { return board().model.level(domain, pin); }
PadConfig pin_config(PinDomain domain, unsigned pin) { return board().model.config(domain, pin); }
void pins_add_listener(std::function<void()> listener) { board().model.add_listener(std::move(listener)); }

}  // namespace sim::soc

// Set during static initialization, so initializers in other files may run before these pointers
// are filled in. The pin_* functions do not depend on them.
SocEgpioRegs* const EGPIO = sim::soc::board().hp_block.regs();
SocUlpEgpioRegs* const ULP_EGPIO = sim::soc::board().ulp_block.regs();
SocNpssGpioRegs* const NPSS_GPIO = sim::soc::board().npss_block.regs();
