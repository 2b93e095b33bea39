// Files that velkor-host's commands write: refused when the file exists
// unless the user asked to replace it, written whole or not at all (a
// temporary file beside it, renamed once complete), readable by the owner
// only when they may hold key material. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::host::tool {

struct OutputFile {
  std::string path;
  bool replace = false;  // --force: an existing file may be replaced
  bool private_mode = false;  // 0600 instead of 0644 (before the umask)
};

// Whether `file` may be written: false with a message when it exists and
// may not be replaced. Checked before any work on the device.
bool output_file_allowed(const OutputFile& file, std::string* error);

// Writes `bytes` to `file` as described above. False with a message.
bool output_file_write(const OutputFile& file, std::span<const uint8_t> bytes, std::string* error);

// The whole content of `path`, refused (nullopt with a message) when it is
// larger than `max_size` bytes.
std::optional<std::vector<uint8_t>> input_file_read(const std::string& path, size_t max_size, std::string* error);

}  // namespace velkor::host::tool
