/*
 * Writes a command's result file in two stages and reads a size-limited input file into memory.
 * The bytes go to a sibling ending in .partial and are synced before the final name exists, which
 * link gives when an existing file must stay and rename when it may go. Failures return false or
 * nullopt with the reason in *error, so callers must pass a valid pointer.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::host::tool {

// An early answer only: the file may still appear after this stat, so output_file_write calls this
// again and then relies on link to refuse a taken name.
bool output_file_allowed(const OutputFile& file, std::string* error) {
  if (file.path.empty()) {
    *error = "no output file named";
    return false;
  }
  struct stat st;
  if (!file.replace && stat(file.path.c_str(), &st) == 0) {
    *error = file.path + " exists; --force replaces it";
    return false;
  }
  return true;
}

bool output_file_write(const OutputFile& file, std::span<const uint8_t> bytes, std::string* error) {
  if (!output_file_allowed(file, error)) return false;
  std::string temporary = file.path + ".partial";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file.private_mode ? 0600 : 0644);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  // One write may take only part of the data: if the first of 5000 bytes' calls takes 4096, the
  // next offers the remaining 904.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + temporary + ": " + strerror(errno);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    done += size_t(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot write " + temporary + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // No replacing what appeared meanwhile unless asked.
  if (!file.replace && link(temporary.c_str(), file.path.c_str()) != 0) {
    *error = errno == EEXIST ? file.path + " exists; --force replaces it"
                             : "cannot create " + file.path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  if (file.replace && rename(temporary.c_str(), file.path.c_str()) != 0) {
    *error = "cannot create " + file.path + ": " + strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  // After link the data has two names, so the temporary one goes; rename has already moved it.
  if (!file.replace) unlink(temporary.c_str());
  return true;
}

std::optional<std::vector<uint8_t>> input_file_read(const std::string& path, size_t max_size, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
    // Tested after each chunk, so out never grows past max_size + 4096 bytes. A file of exactly
    // max_size passes.
    if (out.size() > max_size) {
      *error = path + " has more than " + std::to_string(max_size) + " bytes";
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return out;
}

}  // namespace velkor::host::tool
