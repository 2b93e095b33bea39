// The NWP's common flash: the key-storage area as a file with NOR
// semantics. A write ANDs the new bytes into the old ones and an erase sets
// the range to 0xFF; each change is written with pwrite and made durable
// with fdatasync before the call returns. Only the bytes of the range are
// ever written, so a refused or cut command leaves every byte outside it as
// it was.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "nwp_config.h"
#include "nwp_internal.h"

namespace sim::nwp {

namespace detail {

// Keeps the key-storage area in a file and answers the firmware's read, write and erase commands
// on it. Opening creates an erased file when there is none and refuses one of the wrong size; the
// descriptor then lives in the model until it is closed. A command checks its arguments, takes the
// model's mutex, asks whether the NWP answers and whether an armed fault refuses it, and only then
// touches the file. The mutex is held across the read, merge and write, so two commands cannot mix
// their bytes.
bool open_flash(Model& m, std::string* error) {
  std::string path = m.config.state_dir + "/" NWP_FLASH_FILE;
  // Opened without O_CREAT, so that a missing file is told apart and filled with 0xFF before use.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes this fail if the file has appeared in the meantime, instead of overwriting it.
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::vector<uint8_t> erased(SL_SI91X_COMMON_FLASH_SIZE, 0xFF);
      if (pwrite(fd, erased.data(), erased.size(), 0) != ssize_t(erased.size()) || fsync(fd) != 0) {
        close(fd);
        // A half-written file left behind would fail the size check on the next start.
        unlink(path.c_str());
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
      }
    }
  }
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  off_t size = lseek(fd, 0, SEEK_END);
  if (size != off_t(SL_SI91X_COMMON_FLASH_SIZE)) {
    close(fd);
    *error = path + " has " + std::to_string(long(size)) + " bytes, not " +
             std::to_string(SL_SI91X_COMMON_FLASH_SIZE) + ": refusing a damaged key store";
    return false;
  }
  // The model takes over the descriptor only after the checks pass. A previous one is not closed
  // here; that is for close_flash.
  m.flash_fd = fd;
  return true;
}

void close_flash(Model& m) {
  if (m.flash_fd >= 0) close(m.flash_fd);
  // Makes a second close harmless and keeps a reused descriptor number from being closed by
  // mistake.
  m.flash_fd = -1;
}

}  // namespace detail

namespace {

using detail::Model;
using detail::model;

bool range_ok(uint64_t address, uint64_t length) {
  // Compares the length with the space left instead of adding, so huge values cannot wrap round.
  // Four bytes from the size minus 4 pass, five do not, and an empty range is refused.
  return length > 0 && address < SL_SI91X_COMMON_FLASH_SIZE && length <= SL_SI91X_COMMON_FLASH_SIZE - address;
}

// Whether a knob refuses this command (mutex held). Consumes a "next N".
bool refused(Model& m, char op, uint32_t address, uint32_t length) {
  // The count goes first and ignores the address; a command it refuses never reaches the address
  // knobs.
  auto next = m.flash_fail_next.find(op);
  if (next != m.flash_fail_next.end() && next->second > 0) {
    if (--next->second == 0) m.flash_fail_next.erase(next);
    return true;
  }
  auto at = m.flash_fail_at.find(op);
  if (at == m.flash_fail_at.end()) return false;
  // Finds the lowest armed address not below the start. With 0x10 armed, a 4-byte command at 0x0E
  // finds 0x10, which is below 0x12, and is refused. The entry stays armed. The sum cannot
  // overflow, as range_ok has passed before.
  auto hit = at->second.lower_bound(address);
  return hit != at->second.end() && *hit < address + length;
}

bool read_range(const Model& m, uint32_t address, uint8_t* out, size_t length) {
  // A short read counts as a failure.
  return pread(m.flash_fd, out, length, address) == ssize_t(length);
}

bool write_range(const Model& m, uint32_t address, const uint8_t* data, size_t length) {
  // Success means the bytes are durable, not merely handed to the system. Erase uses this too,
  // with 0xFF bytes.
  return pwrite(m.flash_fd, data, length, address) == ssize_t(length) && fdatasync(m.flash_fd) == 0;
}

}  // namespace

void flash_fail_at(char op, uint32_t address) {
  std::lock_guard<std::mutex> guard(model().mutex);
  // Addresses add up per operation, 'r', 'w' or 'e'; arming one twice changes nothing.
  model().flash_fail_at[op].insert(address);
}

void flash_fail_next(char op, unsigned count) {
  std::lock_guard<std::mutex> guard(model().mutex);
  // Replaces any count still pending for this operation; 0 disarms it.
  model().flash_fail_next[op] = count;
}

void flash_cut_next_write(uint32_t landed_bytes) {
  std::lock_guard<std::mutex> guard(model().mutex);
  // Holds for one write; arming again replaces the length. 0 means that no byte of that write
  // lands.
  model().flash_cut = landed_bytes;
}

// Drops the armed faults but does not power the NWP on again after a cut.
void flash_clear_faults() {
  std::lock_guard<std::mutex> guard(model().mutex);
  model().flash_fail_at.clear();
  model().flash_fail_next.clear();
  model().flash_cut.reset();
}

}  // namespace sim::nwp

using sim::nwp::detail::call;
using sim::nwp::detail::model;

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t read_address, size_t length, uint8_t* output_buffer) {
  return call("sl_si91x_command_to_read_common_flash", [&]() -> sl_status_t {
    if (!output_buffer) return SL_STATUS_NULL_POINTER;
    if (!sim::nwp::range_ok(read_address, length)) return SL_STATUS_INVALID_PARAMETER;
    auto& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
    // Comes after the argument and state checks, so a call refused by those does not use up a
    // "next" count.
    if (sim::nwp::refused(m, 'r', read_address, uint32_t(length))) return SL_STATUS_SI91X_FLASH_ERROR;
    return sim::nwp::read_range(m, read_address, output_buffer, length) ? SL_STATUS_OK : SL_STATUS_SI91X_FLASH_ERROR;
  });
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t write_address, const uint8_t* write_data,
                                                   uint32_t write_data_length, uint8_t flash_sector_erase_enable) {
  // Filled under the mutex but called only after call() has returned, so the action runs with the
  // mutex free.
  void (*power_cut)() = nullptr;
  sl_status_t status = call("sl_si91x_command_to_write_common_flash", [&]() -> sl_status_t {
    bool erase = flash_sector_erase_enable == 1;
    if (flash_sector_erase_enable > 1) return SL_STATUS_INVALID_PARAMETER;
    if (!erase && !write_data) return SL_STATUS_NULL_POINTER;
    if (!sim::nwp::range_ok(write_address, write_data_length)) return SL_STATUS_INVALID_PARAMETER;
    auto& m = model();
    std::lock_guard<std::mutex> guard(m.mutex);
    if (!sim::nwp::detail::answering(m)) return SL_STATUS_NOT_INITIALIZED;
    // Erase and write have separate knobs, although one command serves both.
    if (sim::nwp::refused(m, erase ? 'e' : 'w', write_address, write_data_length)) return SL_STATUS_SI91X_FLASH_ERROR;
    // Already the full image of an erase; a write replaces it with the merged bytes below.
    std::vector<uint8_t> bytes(write_data_length, 0xFF);
    // The bytes may be key material: wiped on every way out of this call.
    struct Wipe {
      std::vector<uint8_t>& v;
      ~Wipe() { explicit_bzero(v.data(), v.size()); }
    } wipe{bytes};
    if (!erase) {
      if (!sim::nwp::read_range(m, write_address, bytes.data(), bytes.size())) return SL_STATUS_SI91X_FLASH_ERROR;
      // Old 0xF0 with new 0x3C gives 0x30: a bit at 0 stays 0 until an erase.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] &= write_data[i];  // NOR: bits only clear
    }
    size_t landed = bytes.size();
    // Only writes are cut; an erase leaves the cut armed for the next write.
    bool cut = !erase && m.flash_cut.has_value();
    if (cut) {
      // A cut after 6 bytes of a 16-byte write puts the first 6 in the file and leaves the other
      // 10 as they were.
      landed = std::min<size_t>(*m.flash_cut, bytes.size());
      m.flash_cut.reset();
    }
    bool ok = landed == 0 || sim::nwp::write_range(m, write_address, bytes.data(), landed);
    // The write counts as failed even if all its bytes landed, as the power is gone before the NWP
    // can reply.
    if (cut) {
      m.powered_off = true;
      power_cut = m.power_cut_action;
      return SL_STATUS_FAIL;
    }
    return ok ? SL_STATUS_OK : SL_STATUS_SI91X_FLASH_ERROR;
  });
  if (power_cut) power_cut();
  return status;
}
