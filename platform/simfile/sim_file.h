// Files of the simulated board's persistent state: whole-file reads, atomic
// replacement (temporary file, fsync, rename, fsync of the directory), and
// the CRC-32 the state files carry. Used by the board's models (nvm3 store,
// the network processor's secret and records); any host thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::file {

// The whole file, or nullopt when it does not exist or cannot be read.
std::optional<std::vector<uint8_t>> read_all(const std::string& path);

// Replaces `path` with `data` so that after a crash at any moment the file
// holds either the old or the new content: writes `path`.tmp with `mode`,
// fsyncs it, renames it over `path` and fsyncs the directory. When
// `cut_after` is set, only that many bytes reach the temporary file and the
// replacement stops there (a power cut): the old file stays. Returns false
// on any failure (the old file is untouched) and sets `error`.
bool write_atomic(const std::string& path, const std::vector<uint8_t>& data, unsigned mode,
                  std::string* error, std::optional<size_t> cut_after = std::nullopt);

// CRC-32 (IEEE 802.3: polynomial 0x04C11DB7 reflected, initial and final
// inversion); check value crc32("123456789") = 0xCBF43926.
uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

// Little-endian helpers for the state files' records.
void put_u32(std::vector<uint8_t>& out, uint32_t v);
uint32_t get_u32(const uint8_t* p);

}  // namespace sim::file
