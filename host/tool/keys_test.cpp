// velkor-host's tls, info and backup commands without a device: their
// command lines, the certificate's PEM form (read back by OpenSSL), the
// channel-9 records as a table, and the output files they refuse to
// overwrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "backup.h"
#include "info.h"
#include "output_file.h"
#include "sl_info.h"
#include "tls.h"

namespace velkor::host::tool {
namespace {

// A fresh directory for one test. The destructor removes it with its contents, also when a failed
// ASSERT leaves the test early.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/velkor-keys-test.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Reads in binary so that DER bytes survive unchanged. A file that cannot be opened gives an empty
// string, not an error, so callers compare against content they know is not empty.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Accepted rows are checked for the run action alone, while refused rows must also name the cause
// in their text. The part compared is a fragment, so the rest of the wording can change freely.
TEST(TlsCommandLine, ParsesWhatTheUsageSaysAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* error_part;
  } cases[] = {
      {{"cert"}, true, ""},
      {{"cert", "--intermediate", "--der", "-o", "c.der"}, true, ""},
      {{"sign", "--device", "msg", "-o", "sig", "--force"}, true, ""},
      {{}, false, "which action"},
      {{"sign"}, false, "needs the FILE"},
      {{"cert", "extra"}, false, "cert takes no file"},
      {{"sign", "a", "b"}, false, "unexpected 'b'"},
      {{"cert", "--device", "--intermediate"}, false, "one of --device and --intermediate"},
      {{"sign", "m", "--der"}, false, "--der is for cert"},
      {{"cert", "--force"}, false, "--force goes with -o FILE"},
      {{"cert", "-o"}, false, "needs a file name"},
      {{"renew"}, false, "unknown action 'renew'"},
      {{"cert", "--pem"}, false, "unknown option '--pem'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_tls_options(c.args);
    EXPECT_EQ(parsed.action == Parsed<TlsOptions>::Action::kRun, c.ok) << parsed.text;
    if (!c.ok) {
      EXPECT_NE(parsed.text.find(c.error_part), std::string::npos) << parsed.text;
    }
  }
  // The options may stand before or after the file name. The intermediate identity is key 0 and
  // the device identity key 1, and the output keeps replace off because --force is absent.
  auto p = parse_tls_options(std::vector<std::string>{"sign", "--intermediate", "msg", "-o", "sig"});
  EXPECT_EQ(p.options.key_id, 0);
  EXPECT_EQ(p.options.input, "msg");
  ASSERT_TRUE(p.options.output);
  EXPECT_FALSE(p.options.output->replace);
  EXPECT_EQ(parse_tls_options(std::vector<std::string>{"cert"}).options.key_id, 1) << "the device identity by default";
}

// Each option belongs to particular actions: -o and --force are refused outside read, and read in
// turn cannot do without -o. A lone write is refused for its missing input file.
TEST(BackupCommandLine, ParsesWhatTheUsageSaysAndRefusesTheRest) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* error_part;
  } cases[] = {
      {{"read", "-o", "area.bin"}, true, ""},
      {{"read", "-o", "area.bin", "--force", "--quiet"}, true, ""},
      {{"write", "area.bin"}, true, ""},
      {{"wipe"}, true, ""},
      {{"verify"}, true, ""},
      {{"read"}, false, "read needs -o FILE"},
      {{"write"}, false, "write needs the FILE"},
      {{"write", "a", "b"}, false, "unexpected 'b'"},
      {{"wipe", "-o", "x"}, false, "-o FILE goes with read"},
      {{"verify", "--force"}, false, "--force goes with read"},
      {{"restore"}, false, "unknown action 'restore'"},
      {{}, false, "which action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto parsed = parse_backup_options(c.args);
    EXPECT_EQ(parsed.action == Parsed<BackupOptions>::Action::kRun, c.ok) << parsed.text;
    if (!c.ok) {
      EXPECT_NE(parsed.text.find(c.error_part), std::string::npos) << parsed.text;
    }
  }
  auto p = parse_backup_options(std::vector<std::string>{"read", "-o", "area.bin"});
  ASSERT_TRUE(p.options.output);
  // Nothing on the command line asks for private mode; the parser sets it for read by itself.
  EXPECT_TRUE(p.options.output->private_mode) << "a key area is written for its owner only";
}

// Needs the openssl program on the path. It makes a throwaway P-256 certificate as DER, has
// certificate_pem encode it, lets openssl decode that text, and compares the bytes with the
// original.
TEST(TlsCertificate, PemIsWhatOpenSslReadsBackToTheSameDer) {
  TempDir dir;
  std::string make = "cd " + dir.path +
                     " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                     " -subj /CN=velkor-test -days 1 -outform DER -out c.der 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string der = slurp(dir.path + "/c.der");
  // Stops here if openssl left an empty or stunted file, since comparing two empty results would
  // prove nothing.
  ASSERT_GT(der.size(), 100u);
  std::string pem = certificate_pem(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  std::ofstream(dir.path + "/c.pem") << pem;
  ASSERT_EQ(std::system(("cd " + dir.path + " && openssl x509 -in c.pem -outform DER -out back.der").c_str()), 0);
  EXPECT_EQ(slurp(dir.path + "/back.der"), der);
  // Lines of 64 characters between the markers.
  std::istringstream lines(pem);
  // Shared by the loop and the check after it: the loop stops at the first line beginning with a
  // dash, which must then be the end marker.
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "-----BEGIN CERTIFICATE-----");
  while (std::getline(lines, line) && line[0] != '-') EXPECT_LE(line.size(), 64u);
  EXPECT_EQ(line, "-----END CERTIFICATE-----");
}

// Builds the raw bytes of one channel-9 record. Key and value are copied without a length check,
// so they must fit their fields. With unterminated set, both arguments are ignored and the fields
// are filled with x to the last byte.
std::vector<uint8_t> info_record(const std::string& key, const std::string& value, bool last,
                                 bool unterminated = false) {
  SlInfoIntercomFrame f;
  memset(&f, unterminated ? 'x' : 0, sizeof f);
  if (!unterminated) {
    memcpy(f.key, key.data(), key.size());
    memcpy(f.value, value.data(), value.size());
  }
  // Set after the fill, because a leftover x is not zero and would mark the record as the last.
  f.is_last = last;
  const auto* p = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(p, p + sizeof f);
}

// Five records go in and three are kept: the one of 258 bytes is counted as malformed, and the one
// after the last is ignored without being counted.
TEST(DeviceInfoTable, AlignsTheValuesAndReadsNoFieldPastItsEnd) {
  DeviceInfoRecords r;
  r.on_record(info_record("sl_firmware_commit", "1a2b3c4d", false));
  r.on_record(std::vector<uint8_t>(258, 0));  // a record of the wrong size
  r.on_record(info_record("", "", false, true));  // fields without terminators
  r.on_record(info_record("sl_mbr_variant", "01", true));
  r.on_record(info_record("sl_after_the_last", "?", false));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.malformed, 1);
  ASSERT_EQ(r.properties.size(), 3u);
  // 129 is the full field width, so reading stopped at the field's end and did not run on into the
  // value or the marker.
  EXPECT_EQ(r.properties[1].first, std::string(129, 'x'));
  EXPECT_EQ(r.properties[1].second, std::string(129, 'x'));
  ASSERT_NE(r.find("sl_mbr_variant"), nullptr);
  EXPECT_EQ(*r.find("sl_mbr_variant"), "01");
  EXPECT_EQ(r.find("sl_after_the_last"), nullptr);
  // The key of 129 characters would set the column width, so it is taken out before the table is
  // compared.
  r.properties.erase(r.properties.begin() + 1);
  EXPECT_EQ(format_device_info(r), "sl_firmware_commit  1a2b3c4d\nsl_mbr_variant      01\n");
}

// The braces hold the path, whether an existing file may be replaced, and whether the file is
// private to its owner. The steps build on each other: later checks need the file that earlier
// writes left behind.
TEST(OutputFiles, AnExistingFileIsReplacedOnlyWhenAskedAndKeyAreasAreTheOwnersAlone) {
  TempDir dir;
  std::string path = dir.path + "/area.bin";
  std::string error;
  // The second content is much shorter than the first, so a replacement that left the old tail in
  // place would show.
  std::vector<uint8_t> first(20480, 0xAB), second(10, 1);
  ASSERT_TRUE(output_file_write({path, false, true}, first, &error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(output_file_allowed({path, false, true}, &error));
  EXPECT_NE(error.find("exists; --force replaces it"), std::string::npos);
  // The write itself refuses too, without relying on the caller having asked output_file_allowed
  // first.
  EXPECT_FALSE(output_file_write({path, false, true}, second, &error));
  EXPECT_EQ(slurp(path).size(), first.size()) << "the file is untouched";
  ASSERT_TRUE(output_file_write({path, true, true}, second, &error)) << error;
  EXPECT_EQ(slurp(path), std::string(10, '\1'));
  EXPECT_NE(stat((path + ".partial").c_str(), &st), 0) << "no temporary file left";
  // The file holds 10 bytes now, one over the limit given, so the read must fail and not return a
  // shortened result.
  EXPECT_FALSE(input_file_read(path, 9, &error));
  EXPECT_NE(error.find("more than 9 bytes"), std::string::npos);
  EXPECT_FALSE(input_file_read(dir.path + "/none", 9, &error));
}

}  // namespace
}  // namespace velkor::host::tool
