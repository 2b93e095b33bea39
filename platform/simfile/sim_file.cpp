/*
 * Loads and replaces whole files through POSIX calls, and provides the checksum and byte-order
 * helpers for their contents. A replacement goes to a sibling ".tmp" file first and reaches the
 * real name only by the rename, so each earlier failure leaves the old file as it was. Descriptors
 * sit in a scoped owner that closes them on every return path, and interrupted reads and writes
 * are repeated. The functions share no state.
 */
#include "sim_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::file {

namespace {

// Copying is disabled because two owners would close the same descriptor number twice. A negative
// value from a failed open may be held and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may accept only part of the data, so the loop advances by what was taken. A result of 0
// counts as failure, which keeps the loop from spinning.
bool write_fully(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// "a/b.bin" gives "a", "/b.bin" gives "/", and "b.bin" gives ".".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// An empty file gives an empty vector, not nullopt; a read error midway drops the bytes already
// collected.
std::optional<std::vector<uint8_t>> read_all(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

bool write_atomic(const std::string& path, const std::vector<uint8_t>& data, unsigned mode, std::string* error,
                  std::optional<size_t> cut_after) {
  std::string tmp = path + ".tmp";
  {
    Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      *error = "cannot create " + tmp + ": " + strerror(errno);
      return false;
    }
    fchmod(fd.get(), mode);  // an old temporary file keeps its mode otherwise
    size_t size = cut_after ? std::min(*cut_after, data.size()) : data.size();
    if (!write_fully(fd.get(), data.data(), size) || fsync(fd.get()) != 0) {
      *error = "cannot write " + tmp + ": " + strerror(errno);
      return false;
    }
    // Even a cut at or beyond the full size ends here, before the rename, and leaves the temporary
    // file behind.
    if (cut_after) {
      *error = "power cut while writing " + tmp;
      return false;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + tmp + ": " + strerror(errno);
    return false;
  }
  Fd dir(open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

// Pass an earlier result as `crc` to continue over more data: the first inversion undoes the
// previous final one.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction yields all ones when the low bit is set and 0 otherwise, so the polynomial
    // is applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  // Widening before the shift matters: a byte promoted to int could be shifted into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace sim::file
