/*
 * Encodes packets as pcap bytes and pushes them to a descriptor. The free functions build a header
 * or a record in memory; the writer's two public calls pass the result to write_all, which alone
 * writes to the descriptor and sets the failure state. A new capture needs its global header
 * written before the first record.
 */
#include "pcap_writer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace velkor::host::capture {

namespace {

void put_u16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

// Shifting rather than copying memory gives little-endian bytes whatever the host's byte order.
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

uint32_t get_u32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

std::array<uint8_t, kPcapGlobalHeaderSize> pcap_global_header(uint32_t link_type) {
  std::array<uint8_t, kPcapGlobalHeaderSize> h{};
  put_u32(&h[0], kPcapMagicMicroseconds);
  put_u16(&h[4], kPcapVersionMajor);
  put_u16(&h[6], kPcapVersionMinor);
  put_u32(&h[8], 0);   // thiszone: timestamps are UTC
  put_u32(&h[12], 0);  // sigfigs
  put_u32(&h[16], kSnapLength);
  put_u32(&h[20], link_type);
  return h;
}

// For timestamp_us 4294967301 the division gives 4294 s and the remainder 967301 µs.
std::vector<uint8_t> pcap_record(uint64_t timestamp_us, std::span<const uint8_t> packet) {
  size_t captured = std::min<size_t>(packet.size(), kSnapLength);
  std::vector<uint8_t> r(kPcapRecordHeaderSize + captured);
  put_u32(&r[0], uint32_t(timestamp_us / 1000000u));
  put_u32(&r[4], uint32_t(timestamp_us % 1000000u));
  put_u32(&r[8], uint32_t(captured));
  // The original length saturates: a packet of 4 GiB cannot come from us.
  put_u32(&r[12], uint32_t(std::min<uint64_t>(packet.size(), UINT32_MAX)));
  if (captured > 0) std::memcpy(&r[kPcapRecordHeaderSize], packet.data(), captured);
  return r;
}

bool PcapWriter::write_header(uint32_t link_type) {
  auto h = pcap_global_header(link_type);
  return write_all(h);
}

bool PcapWriter::write_packet(uint64_t timestamp_us, std::span<const uint8_t> packet) {
  return write_all(pcap_record(timestamp_us, packet));
}

// Loops because write(2) may take only part of the bytes. A failure can leave a torn record at the
// end, so failed_ stays set and nothing more is written after it.
bool PcapWriter::write_all(std::span<const uint8_t> bytes) {
  if (failed_) return false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      error_ = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

bool pcap_file_has_header(int fd, uint32_t link_type) {
  uint8_t h[kPcapGlobalHeaderSize];
  ssize_t n = pread(fd, h, sizeof h, 0);
  // An error or a short read, as on an empty file, ends here, before unset bytes of h are looked
  // at.
  if (n != ssize_t(sizeof h)) return false;
  return get_u32(&h[0]) == kPcapMagicMicroseconds && get_u32(&h[20]) == link_type;
}

}  // namespace velkor::host::capture
