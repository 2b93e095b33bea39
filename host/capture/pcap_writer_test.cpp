#include "pcap_writer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

namespace velkor::host::capture {
namespace {

// An anonymous in-memory file: what the writer wrote, read back whole.
struct MemFile {
  int fd = memfd_create("pcap", 0);
  ~MemFile() { close(fd); }
  std::vector<uint8_t> contents() const {
    std::vector<uint8_t> out(size_t(lseek(fd, 0, SEEK_END)));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), ssize_t(out.size()));
    return out;
  }
};

TEST(PcapWriter, GlobalHeaderIsClassicLittleEndianMicrosecondsOnUserLinkType) {
  MemFile f;
  PcapWriter w(f.fd);
  ASSERT_TRUE(w.write_header());
  const std::vector<uint8_t> expected = {
      0xD4, 0xC3, 0xB2, 0xA1,  // magic, microsecond timestamps, little-endian
      0x02, 0x00, 0x04, 0x00,  // version 2.4
      0x00, 0x00, 0x00, 0x00,  // thiszone
      0x00, 0x00, 0x00, 0x00,  // sigfigs
      0xFF, 0xFF, 0x00, 0x00,  // snaplen 65535
      0x93, 0x00, 0x00, 0x00,  // link type 147, DLT_USER0
  };
  EXPECT_EQ(f.contents(), expected);
  EXPECT_TRUE(pcap_file_has_header(f.fd));
  EXPECT_FALSE(pcap_file_has_header(f.fd, 1));
}

TEST(PcapWriter, RecordHeaderSplitsTheTimestampAndGivesBothLengths) {
  MemFile f;
  PcapWriter w(f.fd);
  const uint8_t packet[] = {0x01, 0x02, 0x03};
  // 4294.967296 s: the seconds field must not lose the part above 32 bits of µs.
  ASSERT_TRUE(w.write_packet(4294967296ull + 5, packet));
  const std::vector<uint8_t> expected = {
      0xC6, 0x10, 0x00, 0x00,  // 4294 s
      0x85, 0xC2, 0x0E, 0x00,  // 967301 µs
      0x03, 0x00, 0x00, 0x00,  // captured length
      0x03, 0x00, 0x00, 0x00,  // original length
      0x01, 0x02, 0x03,
  };
  EXPECT_EQ(f.contents(), expected);
}

TEST(PcapWriter, PacketAboveTheSnapLengthIsCutButKeepsItsOriginalLength) {
  std::vector<uint8_t> big(kSnapLength + 10, 0xAB);
  std::vector<uint8_t> r = pcap_record(0, big);
  ASSERT_EQ(r.size(), kPcapRecordHeaderSize + kSnapLength);
  EXPECT_EQ(r[8] | r[9] << 8 | r[10] << 16 | r[11] << 24, int(kSnapLength));
  EXPECT_EQ(r[12] | r[13] << 8 | r[14] << 16 | r[15] << 24, int(kSnapLength + 10));
}

TEST(PcapWriter, WriteFailureIsReportedAndLaterRecordsAreRefused) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);  // nobody reads: EPIPE (SIGPIPE is ignored by the tools and here)
  signal(SIGPIPE, SIG_IGN);
  PcapWriter w(p[1]);
  EXPECT_FALSE(w.write_header());
  EXPECT_TRUE(w.failed());
  EXPECT_FALSE(w.error().empty());
  const uint8_t packet[] = {1};
  EXPECT_FALSE(w.write_packet(0, packet));
  close(p[1]);
}

TEST(PcapWriter, FileWithoutOurHeaderIsNotAppendable) {
  MemFile f;
  EXPECT_FALSE(pcap_file_has_header(f.fd));  // empty
  const uint8_t other[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(write(f.fd, other, sizeof other), ssize_t(sizeof other));  // Ethernet
  EXPECT_FALSE(pcap_file_has_header(f.fd));
}

}  // namespace
}  // namespace velkor::host::capture
