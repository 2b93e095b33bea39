/*
 * Turns the words after `backup` into options and acts on the device's key area. backup_main
 * checks the file first, so a bad path or size ends the run before the device is contacted. verify
 * reads the device's information records; the other actions open a BackupChannel, whose receive
 * handler queues replies that next() hands out in order of arrival. A command is answered by one
 * reply, and a read then goes on with a run of data records. A stop request can come back as
 * status 0 without a reply, so callers ask stopped() before they use a reply or report success.
 */
#include "backup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "commands.h"
#include "crypto_backup_protocol.h"
#include "info.h"

namespace velkor::host::tool {

const char* const kBackupUsage =
    "usage: velkor-host [global options] backup read -o FILE [--force]\n"
    "       velkor-host [global options] backup write FILE\n"
    "       velkor-host [global options] backup wipe\n"
    "       velkor-host [global options] backup verify\n"
    "\n"
    "The device's key area: both key-storage partitions of the network\n"
    "processor's common flash (0x0000-0x4FFF, 20480 bytes), raw, over the\n"
    "crypto backup channel 6.\n"
    "\n"
    "  read    save the key area to FILE (created readable by you only; an\n"
    "          existing FILE is refused unless --force). Keys that the device\n"
    "          stores wrapped are only usable on the device that wrapped them;\n"
    "          keys stored unwrapped are in the file in clear.\n"
    "  write   restore a saved key area: the device erases its key area, then\n"
    "          writes each 512-byte block of FILE that holds data, each one\n"
    "          read back by the device. FILE must have 20480 bytes.\n"
    "  wipe    erase the key area (every key on the device is lost)\n"
    "  verify  the device's enclave check: every provisioned key present\n"
    "          once, and the AES keys giving their known ciphertexts. The\n"
    "          device checks at boot and reports it on channel 9 (details in\n"
    "          its log)\n"
    "\n"
    "write and wipe are refused while the device's key storage is read-only\n"
    "(crypto protect 1 on its command line).\n"
    "\n"
    "options:\n"
    "  -o FILE   read: where to save the key area\n"
    "  --force   read: replace FILE if it exists\n"
    "  --quiet   no progress lines\n"
    "  --help    show this text\n"
    "\n"
    "exit status: 0 done (verify: the check passed), 1 link failure, the\n"
    "device refused or failed (verify: the check failed), 2 bad command line\n"
    "or file\n";

namespace {

// Key bytes pass through these records: wiped when they go.
void wipe(void* p, size_t size) {
  // Plain stores to memory that is about to be released may be dropped by the compiler as dead;
  // stores through a volatile pointer are kept.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < size; ++i) b[i] = 0;
}

// Zeroes its buffer on destruction, so early error returns are covered too. Copying is deleted,
// which also leaves the type without a move, so an image has one owner. A vector that grows leaves
// its old buffer behind unwiped, so reserve the full size before appending.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  WipedBytes() = default;
  explicit WipedBytes(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { wipe(bytes.data(), bytes.size()); }
};

// Progress of a transfer on standard error: one line rewritten in place on
// a terminal, a line every quarter otherwise.
class Progress {
 public:
  Progress(const char* what, unsigned total, bool quiet)
      : what_(what), total_(total), quiet_(quiet), tty_(isatty(STDERR_FILENO)) {}
  // `done` counts finished blocks. Off a terminal the step is a quarter of the total: with 40
  // blocks 40 / 4 = 10, so lines come at 10, 20, 30 and 40. A total below 4 would give a step of 0
  // and a division by zero, hence the fallback to 1.
  void update(unsigned done) {
    if (quiet_) return;
    if (tty_) {
      fprintf(stderr, "\r%s: %u of %u blocks (%u bytes)", what_, done, total_, done * CRYPTO_BACKUP_DATA_SIZE);
      if (done == total_) fputc('\n', stderr);
    } else if (done == total_ || done % (total_ / 4 ? total_ / 4 : 1) == 0) {
      fprintf(stderr, "%s: %u of %u blocks (%u bytes)\n", what_, done, total_, done * CRYPTO_BACKUP_DATA_SIZE);
    }
    fflush(stderr);
  }
  // Ends a half-finished terminal line so that the message after it starts on its own line. With 0
  // done nothing was printed, and at the total update() has already written the newline.
  void abandon(unsigned done) {
    if (!quiet_ && tty_ && done > 0 && done < total_) fputc('\n', stderr);
  }

 private:
  const char* what_;
  unsigned total_;
  bool quiet_, tty_;
};

// The channel-6 conversation: one command out, its replies in.
class BackupChannel {
 public:
  explicit BackupChannel(Session& session) : session_(session) {}
  ~BackupChannel() {
    for (CryptoBackupEvent& e : replies_) wipe(&e, sizeof e);
  }

  // 0 once the device has opened channel 6, else the exit status.
  int open() {
    LinkEngine::Handlers handlers;
    handlers.receive = [this](Channel channel, std::span<const uint8_t> payload) {
      if (channel == Channel::kCryptoBackup) on_record(payload);
    };
    handlers.fault = Session::report_fault;
    link_ = session_.open(handlers);
    // A stop during opening gives 0 with link_ still null, so a caller has to ask stopped() before
    // send() or next(), which use link_ unchecked.
    if (!link_) return session_.stop_requested() ? 0 : 1;
    link_->engine().open_channel(Channel::kCryptoBackup);
    SocketLink::Outcome outcome =
        link_->run_until([&] { return link_->engine().device_ready(Channel::kCryptoBackup); }, milliseconds(20000));
    if (outcome == SocketLink::Outcome::kTimedOut) {
      fprintf(stderr, "velkor-host backup: the device did not open its crypto backup channel\n");
      return 1;
    }
    return outcome == SocketLink::Outcome::kDone ? 0 : session_.status_of(outcome);
  }

  // Queues a command once the link has room for it. 0 or the exit status.
  int send(CryptoBackupEvent& event) {
    // The event goes out as the raw bytes of the whole struct, even when it carries no data. It is
    // wiped on success and on failure, so a caller cannot send the same event again.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(&event), sizeof event);
    SocketLink::Outcome outcome =
        link_->run_until([&] { return link_->engine().send_space() >= bytes.size(); }, milliseconds(10000));
    if (outcome == SocketLink::Outcome::kDone && link_->engine().send(Channel::kCryptoBackup, bytes)) {
      wipe(&event, sizeof event);
      return 0;
    }
    wipe(&event, sizeof event);
    if (outcome == SocketLink::Outcome::kDone || outcome == SocketLink::Outcome::kTimedOut) {
      fprintf(stderr, "velkor-host backup: the link does not take the command\n");
      return 1;
    }
    return session_.status_of(outcome);
  }

  // The next reply, waiting up to `limit`. 0 with *out, or the exit status.
  int next(CryptoBackupEvent* out, milliseconds limit = milliseconds(10000)) {
    // The limit starts afresh with each call, so a long read may take more than 10 s as long as no
    // single gap between replies does.
    SocketLink::Outcome outcome = link_->run_until([&] { return !replies_.empty(); }, limit);
    if (outcome == SocketLink::Outcome::kTimedOut) {
      fprintf(stderr, "velkor-host backup: no answer from the device\n");
      return 1;
    }
    // On a stop this is 0 with *out left untouched, which is why callers test stopped() before
    // they look at the reply.
    if (outcome != SocketLink::Outcome::kDone) return session_.stop_requested() ? 0 : session_.status_of(outcome);
    *out = replies_.front();
    wipe(&replies_.front(), sizeof replies_.front());
    replies_.pop_front();
    return 0;
  }

  bool stopped() const { return session_.stop_requested(); }

 private:
  void on_record(std::span<const uint8_t> payload) {
    // The copy below takes sizeof(CryptoBackupEvent) bytes, so a shorter payload would be read
    // past its end. A dropped record wakes nobody; a waiting next() goes on until its limit.
    if (payload.size() != CRYPTO_BACKUP_EVENT_SIZE) {
      fprintf(stderr, "velkor-host backup: ignoring a channel-6 record of %zu bytes (not %u)\n", payload.size(),
              CRYPTO_BACKUP_EVENT_SIZE);
      return;
    }
    replies_.emplace_back();
    memcpy(&replies_.back(), payload.data(), sizeof(CryptoBackupEvent));
  }

  Session& session_;
  HostLink* link_ = nullptr;
  std::deque<CryptoBackupEvent> replies_;
};

CryptoBackupEvent command(uint32_t cmd) {
  CryptoBackupEvent e;
  crypto_backup_event_init(&e, cmd);
  return e;
}

// Sends a one-reply command; 0 on Ask, else reported (with `what`) and 1.
int acknowledged(BackupChannel& channel, uint32_t cmd, const char* what, uint32_t address = 0,
                 std::span<const uint8_t> data = {}) {
  // `data` has to fit the event's data field, as the copy has no bound of its own; the callers
  // pass nothing or one block of CRYPTO_BACKUP_DATA_SIZE bytes.
  CryptoBackupEvent e = command(cmd);
  e.address = address;
  e.data_size = uint32_t(data.size());
  if (!data.empty()) memcpy(e.data, data.data(), data.size());
  if (int status = channel.send(e)) return status;
  CryptoBackupEvent reply;
  if (int status = channel.next(&reply)) return status;
  // 0 here means stopped, not acknowledged: the callers ask stopped() again before they go on or
  // print success.
  if (channel.stopped()) return 0;
  uint32_t answer = reply.cmd;
  wipe(&reply, sizeof reply);
  if (answer == CryptoBackupCmdAsk) return 0;
  fprintf(stderr, "velkor-host backup: the device refused to %s (%s): its key storage may be read-only, or the flash "
          "did not take it; the device's log tells which\n", what, crypto_backup_cmd_name(answer));
  return 1;
}

// Sends the read command, waits for the Ask that accepts it, then collects
// CRYPTO_BACKUP_READ_PACKETS records. Blocks are appended as they arrive, so the layout of the
// file rests on the device sending them in ascending address order.
int backup_read(BackupChannel& channel, const BackupOptions& options) {
  CryptoBackupEvent e = command(CryptoBackupCmdRead);
  if (int status = channel.send(e)) return status;
  CryptoBackupEvent reply;
  if (int status = channel.next(&reply)) return status;
  if (channel.stopped()) return 0;
  if (reply.cmd != CryptoBackupCmdAsk) {
    fprintf(stderr, "velkor-host backup: the device did not take the read (%s)\n", crypto_backup_cmd_name(reply.cmd));
    return 1;
  }
  WipedBytes image;
  // Reserving the full area keeps the inserts below from reallocating, which would free an old
  // buffer with key bytes unwiped.
  image.bytes.reserve(CRYPTO_BACKUP_AREA_SIZE);
  Progress progress("reading the key area", CRYPTO_BACKUP_READ_PACKETS, options.quiet);
  for (unsigned packet = 0; packet < CRYPTO_BACKUP_READ_PACKETS; ++packet) {
    if (int status = channel.next(&reply)) {
      progress.abandon(packet);
      return status;
    }
    if (channel.stopped()) {
      progress.abandon(packet);
      return 0;
    }
    if (reply.cmd == CryptoBackupCmdError) {
      progress.abandon(packet);
      fprintf(stderr, "velkor-host backup: the device could not read its flash at 0x%04x; nothing saved\n",
              unsigned(reply.address));
      return 1;
    }
    // A short block would shift the blocks after it in the file, so anything but a full one ends
    // the read.
    if (reply.cmd != CryptoBackupCmdRead || reply.data_size != CRYPTO_BACKUP_DATA_SIZE) {
      progress.abandon(packet);
      fprintf(stderr, "velkor-host backup: unexpected record (%s, %u bytes) in the transfer; nothing saved\n",
              crypto_backup_cmd_name(reply.cmd), unsigned(reply.data_size));
      wipe(&reply, sizeof reply);
      return 1;
    }
    image.bytes.insert(image.bytes.end(), reply.data, reply.data + CRYPTO_BACKUP_DATA_SIZE);
    wipe(&reply, sizeof reply);
    progress.update(packet + 1);
  }
  std::string error;
  // The file is written once, after the last packet, so a failed or stopped transfer leaves an
  // existing file as it was. options.output is set here because the parser refuses a read without
  // it.
  if (!output_file_write(*options.output, image.bytes, &error)) {
    fprintf(stderr, "velkor-host backup: %s\n", error.c_str());
    return 1;
  }
  printf("saved the key area (%u bytes) to %s\n", CRYPTO_BACKUP_AREA_SIZE, options.output->path.c_str());
  fflush(stdout);
  return 0;
}

// Erases first, then sends block by block, waiting for the acknowledgement of one before the next
// goes out. `image` must hold CRYPTO_BACKUP_READ_PACKETS blocks, since the loop indexes it without
// a check; backup_main has compared its size with the area size.
int backup_write(BackupChannel& channel, const BackupOptions& options, const WipedBytes& image) {
  if (int status = acknowledged(channel, CryptoBackupCmdUserDataWipe, "erase its key area")) return status;
  if (channel.stopped()) return 0;
  unsigned written = 0;
  Progress progress("writing the key area", CRYPTO_BACKUP_READ_PACKETS, options.quiet);
  for (unsigned block = 0; block < CRYPTO_BACKUP_READ_PACKETS; ++block) {
    std::span<const uint8_t> data(image.bytes.data() + block * CRYPTO_BACKUP_DATA_SIZE, CRYPTO_BACKUP_DATA_SIZE);
    // The area was just erased: blocks of erased flash need no write.
    bool erased = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xFF; });
    if (!erased) {
      // With the 512-byte blocks and the start at 0x0000 given in the usage text, block 3 goes to
      // 3 * 512 = 1536, printed as 0x0600.
      uint32_t address = CRYPTO_BACKUP_AREA_FIRST + block * CRYPTO_BACKUP_DATA_SIZE;
      char what[64];
      snprintf(what, sizeof what, "write the block at 0x%04x", unsigned(address));
      if (int status = acknowledged(channel, CryptoBackupCmdWrite, what, address, data)) {
        progress.abandon(block);
        // The erase has happened by now, so a failure at any block, even the first, leaves neither
        // the old keys nor the full image.
        if (status == 1 && !channel.stopped())
          fprintf(stderr, "velkor-host backup: the key area is left partly written; write it again or wipe it\n");
        return status;
      }
      if (channel.stopped()) {
        progress.abandon(block);
        return 0;
      }
      ++written;
    }
    progress.update(block + 1);
  }
  printf("restored the key area from %s (%u blocks written, %u left erased)\n", options.input.c_str(), written,
         CRYPTO_BACKUP_READ_PACKETS - written);
  fflush(stdout);
  return 0;
}

}  // namespace

// Collects options and plain words in one pass and judges them afterwards, because an option may
// stand before the action: in `--force -o f read` the action is known last. A repeated -o keeps
// the last name.
Parsed<BackupOptions> parse_backup_options(std::span<const std::string> args) {
  Parsed<BackupOptions> result;
  std::vector<std::string> words;
  std::optional<std::string> output;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.action = Parsed<BackupOptions>::Action::kHelp;
      result.text = kBackupUsage;
      return result;
    }
    if (arg == "-o" || arg == "--output") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return parse_error<BackupOptions>(arg + " needs a file name");
      // The next argument is taken as the name whatever it looks like: `-o --force` saves to a
      // file called --force and does not set force.
      output = args[++i];
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--quiet") {
      result.options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return parse_error<BackupOptions>("unknown option '" + arg + "'");
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return parse_error<BackupOptions>("which action? (read, write, wipe or verify)");
  const std::string& action = words[0];
  // How many words may follow the action: 1 for write, 0 otherwise. `wipe x` has 2 words against 1
  // + 0 and is refused naming x; `write a b` has 3 against 1 + 1 and is refused naming b.
  size_t operands = 0;
  if (action == "read") {
    result.options.action = BackupOptions::Action::kRead;
    if (!output) return parse_error<BackupOptions>("read needs -o FILE");
  } else if (action == "write") {
    result.options.action = BackupOptions::Action::kWrite;
    if (words.size() < 2) return parse_error<BackupOptions>("write needs the FILE to restore");
    result.options.input = words[1];
    operands = 1;
  } else if (action == "wipe") {
    result.options.action = BackupOptions::Action::kWipe;
  } else if (action == "verify") {
    result.options.action = BackupOptions::Action::kVerify;
  } else {
    return parse_error<BackupOptions>("unknown action '" + action + "' (read, write, wipe or verify)");
  }
  if (words.size() > 1 + operands) return parse_error<BackupOptions>("unexpected '" + words[1 + operands] + "'");
  if (output && action != "read") return parse_error<BackupOptions>("-o FILE goes with read");
  if (force && action != "read") return parse_error<BackupOptions>("--force goes with read");
  if (output) result.options.output = OutputFile{*output, force, true};
  return result;
}

int backup_main(Session& session, std::span<const std::string> args) {
  Parsed<BackupOptions> parsed = parse_backup_options(args);
  if (auto status = parse_outcome(parsed, "backup")) return *status;
  const BackupOptions& options = parsed.options;
  std::string error;
  if (options.output && !output_file_allowed(*options.output, &error)) return command_usage_error("backup", error);

  if (options.action == BackupOptions::Action::kVerify) {
    DeviceInfoRecords records;
    if (int status = read_device_info(session, "backup", records); status != 0 || !records.complete) return status;
    const std::string* valid = records.find("sl_enclave_valid");
    if (!valid) {
      fprintf(stderr, "velkor-host backup: the device's information has no sl_enclave_valid\n");
      return 1;
    }
    // The value is compared as text: anything other than exactly `true` counts as a failed check.
    if (*valid == "true") {
      printf("enclave check passed: every provisioned key is present once and the AES keys give their known "
             "ciphertexts\n");
      return 0;
    }
    printf("enclave check FAILED: a provisioned key is missing or repeated, or an AES key gives another "
           "ciphertext (the device's log names it)\n");
    return 1;
  }

  WipedBytes image;
  if (options.action == BackupOptions::Action::kWrite) {
    auto bytes = input_file_read(options.input, CRYPTO_BACKUP_AREA_SIZE, &error);
    if (!bytes) return command_usage_error("backup", error + " (a key area has 20480 bytes)");
    image.bytes = std::move(*bytes);
    // This has to come before the channel is used: a restore begins with the erase, and a file of
    // the wrong size must be refused while the device's keys are still there.
    if (image.bytes.size() != CRYPTO_BACKUP_AREA_SIZE) {
      return command_usage_error("backup", options.input + " has " + std::to_string(image.bytes.size()) +
                                               " bytes; a saved key area has 20480");
    }
  }

  BackupChannel channel(session);
  if (int status = channel.open()) return status;
  if (channel.stopped()) return 0;
  switch (options.action) {
    case BackupOptions::Action::kRead: return backup_read(channel, options);
    case BackupOptions::Action::kWrite: return backup_write(channel, options, image);
    case BackupOptions::Action::kWipe: {
      int status = acknowledged(channel, CryptoBackupCmdUserDataWipe, "erase its key area");
      if (status == 0 && !channel.stopped()) printf("erased the key area\n");
      return status;
    }
    case BackupOptions::Action::kVerify: break;
  }
  return 1;
}

}  // namespace velkor::host::tool
