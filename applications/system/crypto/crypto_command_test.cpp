// The `crypto` command through a real shell on a pipe, on the network
// processor and nvm3 store of a fresh state directory: the exact texts of
// each subcommand, "RET: 1" on every failure, and secret key bytes never
// shown by `read` or `dump`.
#include "crypto_command.h"

#include <functional>
#include <string>

#include "cli_shell.h"
#include "crypto_fixture.h"
#include "omek_record.h"

using velkor::testing::CryptoTest;

namespace {

// The test's end of the shell's pipe. `out` keeps the whole conversation, and each run() returns
// only the part that arrived after its own line was sent.
struct Terminal {
  PipeSide* host;
  std::string out;
  // `settle` is always waited out in full, in steps of 10 ticks (300 gives 30 rounds), because
  // nothing in the stream marks the end of a command. Output that comes later than that is missing
  // from this result, so slow commands need a larger value.
  std::string run(const std::string& line, uint32_t settle = 300) {
    // Collects late output of the previous command first, so that it lands before `mark` and not
    // in this result.
    take();
    size_t mark = out.size();
    std::string keys = line + "\r";
    pipe_send(host, keys.data(), keys.size());
    for (uint32_t waited = 0; waited < settle; waited += 10) {
      // Draining at every step lets a command print more than the pipe's 4096 bytes while it is
      // still running.
      omek_delay_tick(10);
      take();
    }
    return out.substr(mark);
  }
  // Takes only what is already there, at most 512 bytes at a time, so it never asks the pipe for
  // bytes that have not arrived.
  void take() {
    char buf[512];
    size_t n;
    while ((n = pipe_bytes_available(host)) > 0) out.append(buf, pipe_receive(host, buf, n < sizeof buf ? n : sizeof buf));
  }
};

class CryptoCommandTest : public CryptoTest {
 protected:
  // The lambda handed to the fixture's run() captures nothing, so the test body reaches it through
  // this static member.
  static inline std::function<void(Terminal&)> script;
  void session(std::function<void(Terminal&)> body) {
    script = std::move(body);
    run([] {
      CliRegistry* registry = cli_registry_alloc();
      cli_registry_add_command_ex(registry, "crypto", CliCommandFlagDefault, crypto_command, nullptr, 4096);
      // The shell gets bobs_side and the Terminal alices_side; what one end sends, the other
      // receives.
      PipeSideBundle p = pipe_alloc(4096, 1);
      CliShell* shell = cli_shell_alloc([](void*) {}, nullptr, p.bobs_side, registry, nullptr);
      cli_shell_set_prompt(shell, "917");
      cli_shell_free_pipe_on_exit(shell);
      cli_shell_start(shell);
      Terminal t{p.alices_side, ""};
      // Gives the new shell time to print its start-up text, which the first run() then drops from
      // its result.
      omek_delay_tick(50);
      script(t);
      // No exit command is sent: losing the other end of the pipe is what ends the shell. This
      // must come before the join, which would otherwise wait for a shell that is still reading.
      pipe_free(p.alices_side);
      cli_shell_join(shell);
      cli_shell_free(shell);
    }, 1000000000);
  }
};

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// 32 hex digits, so 16 bytes, the length of an AES-128 key.
const std::string kAesHex = "00112233445566778899aabbccddeeff";

TEST_F(CryptoCommandTest, SubcommandsPrintTheirTextsAndResultLines) {
  // Static, so the capture-free body can fill it; the expectations run after the session has been
  // torn down.
  static std::string out[12];
  session([](Terminal& t) {
    out[0] = t.run("crypto");
    out[1] = t.run("crypto protect");
    out[2] = t.run("crypto protect 2");
    out[3] = t.run("crypto write 0 0 5 0 16 " + kAesHex);
    // 30 digits are 15 bytes and the length argument says 15 too, so the refusal can only come
    // from the key type's own length.
    out[4] = t.run("crypto write 0 0 6 0 15 " + kAesHex.substr(0, 30));
    // The write above went to partition 0, so partition 1 is expected to list nothing between its
    // heading and the result line.
    out[5] = t.run("crypto list 1");
    out[6] = t.run("crypto read 0 0 5");
    out[7] = t.run("crypto read 0 99 5");
    out[8] = t.run("crypto dump", 3000);
    out[9] = t.run("crypto protect 1");
    // Apart from the id, the same arguments as the write that succeeded, so the read-only mode set
    // just before is what makes it fail. The mode change has to follow the first write for the
    // same reason.
    out[10] = t.run("crypto write 0 0 7 0 16 " + kAesHex);
    out[11] = t.run("crypto bogus");
  });
  EXPECT_TRUE(has(out[0], "Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n")) << out[0];
  EXPECT_TRUE(has(out[0], "\t\t<partition> 0-partition_main, 1-partition_user.\r\n"));
  EXPECT_FALSE(has(out[0], "RET:")) << "the full usage has no result line";
  EXPECT_TRUE(has(out[1], "Storage access mode is: read-write\r\nRET: 0\n")) << out[1];
  EXPECT_TRUE(has(out[2], "<readonly: 0 or 1>\r\n")) << out[2];
  EXPECT_TRUE(has(out[2], "RET: 1")) << out[2];
  EXPECT_TRUE(has(out[3], "Key 0:0:5 write SUCCESS\r\nRET: 0\r\n")) << out[3];
  EXPECT_TRUE(has(out[4], "Invalid data length for selected key type\r\n")) << out[4];
  EXPECT_TRUE(has(out[4], "RET: 1")) << out[4];
  EXPECT_TRUE(has(out[5], "\t<part>\t<type>\t<id>\r\nRET: 0")) << out[5];
  EXPECT_TRUE(has(out[6], "key_type_name: OmekHalCryptoKeyTypeAes128\r\n")) << out[6];
  EXPECT_TRUE(has(out[6], "Key 0:0:5 read SUCCESS")) << out[6];
  EXPECT_FALSE(has(out[6], "00 11 22 33")) << "an unwrapped secret key's bytes are not shown";
  EXPECT_TRUE(has(out[7], "RET: 1")) << "an unknown key type is refused: " << out[7];
  EXPECT_TRUE(has(out[8], "Read data from NWP flash address:: 0x00004c00\r\n")) << out[8].substr(0, 300);
  EXPECT_TRUE(has(out[8], "RET: 0")) << out[8].substr(out[8].size() > 300 ? out[8].size() - 300 : 0);
  EXPECT_TRUE(has(out[8], "4b 4c 45 56 ")) << "the slot header is shown";
  EXPECT_FALSE(has(out[8], "00 11 22 33 44")) << "the key bytes are masked";
  EXPECT_TRUE(has(out[9], "Storage access mode is: read-only\r\nRET: 0")) << out[9];
  EXPECT_TRUE(has(out[10], "Key 0:0:7 write ERROR: Access denied\nRET: 1")) << out[10];
  EXPECT_TRUE(has(out[11], "Usage:\r\n")) << out[11];
}

TEST_F(CryptoCommandTest, GenCsrProvisionsThreeSlotsUnderOneIdWithTheDefaultSubject) {
  static std::string gen, list, read_priv;
  session([](Terminal& t) {
    // The id is read as hexadecimal: 11 comes back as 0x00000011 in the list.
    gen = t.run("crypto gen_csr 0 11 0", 2000);
    list = t.run("crypto list 0");
    read_priv = t.run("crypto read 0 8 11");
  });
  EXPECT_TRUE(has(gen, "Warning: Subject name is required for CSR generation\r\n")) << gen;
  EXPECT_TRUE(has(gen, "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n"));
  EXPECT_TRUE(has(gen, "Key 0:10:11 write pub key SUCCESS")) << gen;
  EXPECT_TRUE(has(gen, "Key 0:11:11 write CSR SUCCESS")) << gen;
  EXPECT_TRUE(has(gen, "Generated private key successfully\r\nKey 0:8:11 write private key SUCCESS")) << gen;
  // One string across all three lines, so it also fixes their order: public key (10), CSR (11),
  // then private key (8).
  EXPECT_TRUE(has(list, "key:\t0\t10\t0x00000011\r\nkey:\t0\t11\t0x00000011\r\nkey:\t0\t8\t0x00000011\r\nRET: 0"))
      << list;
  EXPECT_TRUE(has(read_priv, "key_flags: 0x00000001\r\n")) << "the private key is stored wrapped: " << read_priv;
}

}  // namespace
