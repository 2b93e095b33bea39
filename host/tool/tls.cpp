/*
 * Fetches a certificate from the device or has it sign a file, as one request and one response
 * over the session's link. The arguments are parsed and the output target and input file checked
 * before the link is opened, so a bad command line never reaches the device. tls_main then waits
 * for the channel, sends the request and runs the link until TlsExchange holds the matching
 * response. The result is checked for status and length before it goes to a file or standard
 * output.
 */
#include "tls.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "tls_crypto_protocol.h"

namespace velkor::host::tool {

// The 800-byte limit and the storage ids are typed out in this text, so changing the protocol
// constants means changing it as well.
const char* const kTlsUsage =
    "usage: velkor-host [global options] tls cert [--device|--intermediate] [--der] [-o FILE [--force]]\n"
    "       velkor-host [global options] tls sign [--device|--intermediate] FILE [-o FILE [--force]]\n"
    "\n"
    "The device's TLS identities (channel 7). The private keys stay on the\n"
    "device; it hands out certificates and makes signatures.\n"
    "\n"
    "  cert   the identity's stored X.509 certificate: PEM on standard output\n"
    "         or in -o FILE, DER with --der\n"
    "  sign   the device signs the bytes of FILE (at most 800) with the\n"
    "         identity's private key: ECDSA P-256 over their SHA-256, written\n"
    "         as a DER ECDSA-Sig-Value to -o FILE (or to standard output when\n"
    "         that is not a terminal). OpenSSL checks it with\n"
    "         openssl dgst -sha256 -verify PUBLIC.pem -signature SIG FILE\n"
    "\n"
    "options:\n"
    "  --device        the device's own identity (default; key storage id 0x11)\n"
    "  --intermediate  the intermediate identity (key storage id 0x10)\n"
    "  --der           cert: write DER instead of PEM\n"
    "  -o FILE         write the certificate or signature to FILE\n"
    "  --force         replace FILE if it exists (otherwise refused)\n"
    "  --help          show this text\n"
    "\n"
    "The device provisions its identity with its command line, e.g.\n"
    "  velkor-host exec 'crypto gen_csr 0 11 0 CN=my-device'\n"
    "(the request then lies in key storage; a certificate is stored with\n"
    "crypto write 0 12 11 0 SIZE HEX).\n"
    "\n"
    "exit status: 0 done, 1 link failure or the device could not answer (no\n"
    "such certificate or key), 2 bad command line or output file\n";

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three input bytes into 24 bits and emits them as four 6-bit indexes, with '=' where input
// is lacking. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
std::string base64(std::span<const uint8_t> in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

// Any id other than the device's reads as "intermediate"; the option parser sets no third value.
const char* identity_name(uint8_t key_id) { return key_id == TlsCryptoKeyIdDevice ? "device" : "intermediate"; }

// One request, one response, on the session's link.
struct TlsExchange {
  // Stays empty until a matching response arrives; tls_main's second wait ends on that.
  std::optional<TlsCryptoResponse> response;
  uint16_t awaited_id = 0;
  uint8_t awaited_type = 0;
  int malformed = 0;

  void on_record(std::span<const uint8_t> payload) {
    // The size must match exactly before the copy below, which takes sizeof r bytes however short
    // the payload is. A record of another size is dropped and the wait goes on.
    if (payload.size() != TLS_CRYPTO_RESPONSE_SIZE) {
      ++malformed;
      fprintf(stderr, "velkor-host tls: ignoring a channel-7 record of %zu bytes (not %u)\n", payload.size(),
              TLS_CRYPTO_RESPONSE_SIZE);
      return;
    }
    TlsCryptoResponse r;
    // Copied rather than cast, because the payload bytes need not be aligned for the struct.
    memcpy(&r, payload.data(), sizeof r);
    // Both id and type must match, so a late answer to another client's request is not taken for
    // ours. It is skipped without ending the wait.
    if (r.id != awaited_id || r.type != awaited_type) {
      fprintf(stderr, "velkor-host tls: ignoring a response to another request (id %u)\n", unsigned(r.id));
      return;
    }
    response = r;
  }
};

}  // namespace

std::string certificate_pem(std::span<const uint8_t> der) {
  std::string b = base64(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters, which is 48 certificate bytes. For 100 bytes the base64 text has
  // 136 characters and splits into lines of 64, 64 and 8.
  for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// Collects options and plain words in one pass and judges the words afterwards, so options may
// stand before or after the action. Checks that need the whole line, such as --der with sign or
// --force without -o, also wait until the loop is done.
Parsed<TlsOptions> parse_tls_options(std::span<const std::string> args) {
  Parsed<TlsOptions> result;
  std::vector<std::string> words;
  bool force = false, identity_given = false;
  std::optional<std::string> output;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help ends the parse at once, so mistakes after it go unreported, while an error found before
    // it wins.
    if (arg == "--help" || arg == "-h") {
      result.action = Parsed<TlsOptions>::Action::kHelp;
      result.text = kTlsUsage;
      return result;
    }
    if (arg == "--device" || arg == "--intermediate") {
      uint8_t id = arg == "--device" ? TlsCryptoKeyIdDevice : TlsCryptoKeyIdIntermediate;
      // identity_given tells an explicit choice from the default. Repeating the same option is
      // accepted; naming both is refused in either order.
      if (identity_given && id != result.options.key_id)
        return parse_error<TlsOptions>("one of --device and --intermediate");
      identity_given = true;
      result.options.key_id = id;
    } else if (arg == "--der") {
      result.options.der = true;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "-o" || arg == "--output") {
      // The next argument is taken as the name whatever it looks like, so "-o --der" writes to a
      // file called --der. If -o is repeated, the last name counts.
      if (i + 1 >= args.size() || args[i + 1].empty()) return parse_error<TlsOptions>(arg + " needs a file name");
      output = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return parse_error<TlsOptions>("unknown option '" + arg + "'");
    } else {
      // A lone "-" also lands here, since the option test wants more than one character.
      words.push_back(arg);
    }
  }
  if (words.empty()) return parse_error<TlsOptions>("which action? (cert or sign)");
  if (words[0] == "cert") {
    result.options.action = TlsOptions::Action::kCert;
    if (words.size() > 1) return parse_error<TlsOptions>("unexpected '" + words[1] + "' (cert takes no file)");
  } else if (words[0] == "sign") {
    result.options.action = TlsOptions::Action::kSign;
    if (words.size() < 2) return parse_error<TlsOptions>("sign needs the FILE whose bytes the device signs");
    if (words.size() > 2) return parse_error<TlsOptions>("unexpected '" + words[2] + "' after the file");
    if (result.options.der) return parse_error<TlsOptions>("--der is for cert (a signature is always DER)");
    result.options.input = words[1];
  } else {
    return parse_error<TlsOptions>("unknown action '" + words[0] + "' (cert or sign)");
  }
  if (force && !output) return parse_error<TlsOptions>("--force goes with -o FILE");
  // The last field leaves private_mode off: certificates and signatures are not secret, so the
  // file is created with 0644 before the umask.
  if (output) result.options.output = OutputFile{*output, force, false};
  return result;
}

// Returns the command's exit status. Answers and errors go to separate streams: only the
// certificate or signature is written to standard output, so it can be piped.
int tls_main(Session& session, std::span<const std::string> args) {
  Parsed<TlsOptions> parsed = parse_tls_options(args);
  if (auto status = parse_outcome(parsed, "tls")) return *status;
  const TlsOptions& options = parsed.options;
  bool signing = options.action == TlsOptions::Action::kSign;
  std::string error;
  // Asked before the device does any work; output_file_write asks again when the result is there.
  if (options.output && !output_file_allowed(*options.output, &error)) return command_usage_error("tls", error);
  // Only a terminal is refused. With standard output piped or redirected, the raw bytes go through
  // as they are.
  if (signing && !options.output && isatty(STDOUT_FILENO))
    return command_usage_error("tls", "the signature is binary: name a file with -o FILE, or pipe it");
  if (!signing && options.der && !options.output && isatty(STDOUT_FILENO))
    return command_usage_error("tls", "DER is binary: name a file with -o FILE, or pipe it");

  TlsCryptoRequest request{};
  request.type = signing ? TlsCryptoRequestTypeSignMessage : TlsCryptoRequestTypeGetCertificate;
  // The process id tells this run's response from those of other clients. It is cut to 16 bits, so
  // process 70000 uses 4464.
  request.id = uint16_t(getpid());
  request.get_cert.key_id = options.key_id;
  if (signing) {
    // The limit is what makes the memcpy below fit the request's message buffer, so the two must
    // keep using the same size.
    auto message = input_file_read(options.input, TLS_CRYPTO_MESSAGE_SIZE, &error);
    if (!message) return command_usage_error("tls", error + " (the device signs at most 800 bytes)");
    memcpy(request.sign_message.message.bytes, message->data(), message->size());
    request.sign_message.message.length = uint32_t(message->size());
  }

  TlsExchange x;
  // The expected id and type are set before the link opens, so on_record can judge whatever
  // arrives from the first record on.
  x.awaited_id = request.id;
  x.awaited_type = request.type;
  LinkEngine::Handlers handlers;
  handlers.receive = [&](Channel channel, std::span<const uint8_t> payload) {
    if (channel == Channel::kTlsCrypto) x.on_record(payload);
  };
  handlers.fault = Session::report_fault;
  HostLink* link = session.open(handlers);
  // A stop signal during the opening counts as a normal end and gives 0; other failures were
  // already reported by open().
  if (!link) return session.stop_requested() ? 0 : 1;
  // The channel has to be opened on our side and reported ready by the device before the request
  // is sent; the wait below covers the second part.
  link->engine().open_channel(Channel::kTlsCrypto);
  SocketLink::Outcome outcome =
      link->run_until([&] { return link->engine().device_ready(Channel::kTlsCrypto); }, milliseconds(20000));
  if (outcome == SocketLink::Outcome::kTimedOut) {
    fprintf(stderr, "velkor-host tls: the device did not open its TLS crypto channel\n");
    return 1;
  }
  // What remains is a stop request, a fault or another link error; status_of gives 0 for the first
  // and 1 for the others.
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
  bool sent = link->engine().send(
      Channel::kTlsCrypto, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&request), sizeof request));
  // A refused send means no answer can come, so this returns at once instead of sitting out the
  // ten-second wait.
  if (!sent) {
    fprintf(stderr, "velkor-host tls: the link refused the request\n");
    return 1;
  }
  // A signature takes the NWP a few milliseconds; the bound is for a device
  // that never answers.
  outcome = link->run_until([&] { return x.response.has_value(); }, milliseconds(10000));
  if (outcome == SocketLink::Outcome::kTimedOut) {
    fprintf(stderr, "velkor-host tls: no answer from the device\n");
    return 1;
  }
  if (outcome != SocketLink::Outcome::kDone) return session.status_of(outcome);
  const TlsCryptoResponse& r = *x.response;
  // Checked before the lengths, so a device that could not do the work gets a message about its
  // identity rather than one about a bad length.
  if (r.status != TlsCryptoStatusOk) {
    fprintf(stderr,
            signing ? "velkor-host tls: the device could not sign with the %s identity (status %u): no private key "
                      "stored under id 0x%x, or one it cannot use; its log tells which\n"
                    : "velkor-host tls: the device has no usable certificate for the %s identity (status %u, key "
                      "storage id 0x%x); its log tells more\n",
            identity_name(options.key_id), unsigned(r.status), unsigned(options.key_id + TLS_CRYPTO_STORAGE_ID_BASE));
    return 1;
  }
  std::vector<uint8_t> out;
  if (signing) {
    uint32_t length = r.sign_message.signature.length;
    // The length comes from the device and bounds the copy below, so it must lie within the fixed
    // buffer. Zero is refused too, as an empty signature is no result.
    if (length == 0 || length > TLS_CRYPTO_SIGNATURE_SIZE) {
      fprintf(stderr, "velkor-host tls: the device's signature length %u is outside 1-%u\n", length,
              TLS_CRYPTO_SIGNATURE_SIZE);
      return 1;
    }
    out.assign(r.sign_message.signature.bytes, r.sign_message.signature.bytes + length);
  } else {
    uint32_t length = r.get_cert.certificate.length;
    // The same bound for the certificate, needed before the span over its buffer is made.
    if (length == 0 || length > TLS_CRYPTO_CERTIFICATE_SIZE) {
      fprintf(stderr, "velkor-host tls: the device's certificate length %u is outside 1-%u\n", length,
              TLS_CRYPTO_CERTIFICATE_SIZE);
      return 1;
    }
    std::span<const uint8_t> der(r.get_cert.certificate.bytes, length);
    if (options.der) {
      out.assign(der.begin(), der.end());
    } else {
      std::string pem = certificate_pem(der);
      out.assign(pem.begin(), pem.end());
    }
  }
  if (options.output) {
    if (!output_file_write(*options.output, out, &error)) {
      fprintf(stderr, "velkor-host tls: %s\n", error.c_str());
      return 1;
    }
    fprintf(stderr, "velkor-host tls: %s of the %s identity written to %s (%zu bytes)\n",
            signing ? "signature" : "certificate", identity_name(options.key_id), options.output->path.c_str(),
            out.size());
    return 0;
  }
  // fwrite may only fill the stdio buffer, so the flush is what brings a full disk or a closed
  // pipe to light. Session ignores SIGPIPE, so a closed pipe arrives here as an error instead of
  // ending the process.
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
    fprintf(stderr, "velkor-host tls: cannot write to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace velkor::host::tool
