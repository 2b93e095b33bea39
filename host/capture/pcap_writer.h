// PcapWriter: writes a classic pcap capture (microsecond timestamps,
// little-endian, link type from the user range) to a file descriptor, one
// record per write(2) so a reader on a pipe (tshark -i -, wireshark -k -i -)
// sees every packet as it is written and a process that dies leaves only
// whole records behind. Knows nothing of the link; link_capture.h builds the
// packets. One thread at a time per writer; the caller serialises.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkor::host::capture {

// The classic pcap layout (the file format of libpcap, written here by hand).
inline constexpr uint32_t kPcapMagicMicroseconds = 0xA1B2C3D4;
inline constexpr uint16_t kPcapVersionMajor = 2;
inline constexpr uint16_t kPcapVersionMinor = 4;
inline constexpr size_t kPcapGlobalHeaderSize = 24;
inline constexpr size_t kPcapRecordHeaderSize = 16;
// DLT_USER0: the first of the link types libpcap leaves to private use
// (147..162). Our captures always use it; the dissector registers on it.
inline constexpr uint32_t kLinkTypeVelkor = 147;
// Largest packet a capture of ours holds (a pseudo-header, then at most a
// chunk of handshake bytes or a frame; see link_capture.h).
inline constexpr uint32_t kSnapLength = 65535;

// The 24-byte global header for `link_type` with kSnapLength.
std::array<uint8_t, kPcapGlobalHeaderSize> pcap_global_header(uint32_t link_type);
// A record: 16-byte header (seconds, microseconds, captured and original
// length, all little-endian) followed by `packet`. `timestamp_us` counts
// microseconds since the epoch of the capture's clock.
std::vector<uint8_t> pcap_record(uint64_t timestamp_us, std::span<const uint8_t> packet);

class PcapWriter {
 public:
  // Does not own `fd`. Nothing is written until write_header().
  explicit PcapWriter(int fd) : fd_(fd) {}

  // Writes the global header. False (with error()) if the write failed.
  bool write_header(uint32_t link_type = kLinkTypeVelkor);
  // Writes one record. A packet longer than kSnapLength is cut to it (its
  // original length is kept in the record). False (with error()) if the
  // write failed; the writer then refuses every later record.
  bool write_packet(uint64_t timestamp_us, std::span<const uint8_t> packet);

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  bool write_all(std::span<const uint8_t> bytes);

  int fd_;
  bool failed_ = false;
  std::string error_;
};

// Whether the file open for reading on `fd` starts with a global header of ours
// (little-endian, microseconds, `link_type`): a capture that may be appended
// to. Reads from offset 0 without moving the file offset.
bool pcap_file_has_header(int fd, uint32_t link_type = kLinkTypeVelkor);

}  // namespace velkor::host::capture
