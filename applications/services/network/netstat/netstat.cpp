// The "netstat" command (see netstat.h).
#include "netstat.h"

#include <string.h>

#include "lwip/ip6_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "omek_kernel.h"
#include "print.h"
#include "omek_stdio.h"
#include "omek_thread.h"

namespace {

struct NetstatCliArguments {
  bool continuous;
  bool help;
  bool stats;
};

// Indexed by lwIP's tcp_state, so the order must follow that enum from CLOSED (0) to TIME_WAIT
// (10).
const char* const netstat_cli_connection_state_string_map[] = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT"};

// Options may be combined, and null arguments count as none. The first unknown word ends the
// parsing and turns on the help flag.
NetstatCliArguments netstat_cli_parse_arguments(OmekString* args) {
  NetstatCliArguments parsed = {};
  const char* text = args != nullptr ? omek_string_get_cstr(args) : "";
  while (*text != '\0') {
    while (*text == ' ' || *text == '\t') ++text;
    size_t length = strcspn(text, " \t");
    if (length == 0) break;
    // The word is not null-terminated inside the argument text, so its length is compared first;
    // that also stops "--st" from passing as "--stats".
    auto is = [&](const char* word) { return strlen(word) == length && strncmp(text, word, length) == 0; };
    if (is("-c") || is("--continuous")) {
      parsed.continuous = true;
    } else if (is("-s") || is("--stats")) {
      parsed.stats = true;
    } else if (is("-h") || is("--help")) {
      parsed.help = true;
    } else {
      omek_printf("Unknown argument: %.*s\r\n", (int)length, text);
      parsed.help = true;
      return parsed;
    }
    text += length;
  }
  return parsed;
}

void netstat_cli_print_usage() {
  omek_printf("Usage: netstat [options]\r\n");
  omek_printf("Print network stack state.\r\n");
  omek_printf("Options:\r\n");
  omek_printf("  -c, --continuous    Continuous output mode (refresh every 1s)\r\n");
  omek_printf("  -s, --stats         Show lwIP buffer statistics\r\n");
  omek_printf("  -h, --help          Show this help message\r\n");
}

// A null or unspecified address prints as "*", and so does port 0: an unbound socket reads "*:*",
// a listener on port 80 of every address "*:80".
void netstat_cli_format_ip_port(char* out, size_t size, const ip_addr_t* address, u16_t port) {
  char text[IP6ADDR_STRLEN_MAX] = "*";
  if (address != nullptr && !ip_addr_isany(address)) ip6addr_ntoa_r(ip_2_ip6(address), text, sizeof text);
  if (port == 0) {
    omek_snprintf(out, size, "%s:*", text);
  } else {
    omek_snprintf(out, size, "%s:%hu", text, port);
  }
}

unsigned long netstat_cli_get_tcp_seg_bytes_count(const struct tcp_seg* seg) {
  unsigned long bytes = 0;
  for (; seg != nullptr; seg = seg->next) {
    bytes += seg->len;
    // SYN and FIN take up a sequence number of their own, so a segment with 100 data bytes and a
    // FIN counts as 101.
    if (seg->tcphdr != nullptr && (TCPH_FLAGS(seg->tcphdr) & (TCP_SYN | TCP_FIN)) != 0) bytes += 1;
  }
  return bytes;
}

void netstat_cli_format_tcp_row(OmekString* out, const struct tcp_pcb* pcb) {
  char local[64], remote[64];
  unsigned long recv_q = 0, send_q = 0;
  netstat_cli_format_ip_port(local, sizeof local, &pcb->local_ip, pcb->local_port);
  // lwIP keeps listeners in the smaller tcp_pcb_listen, which has no remote port or segment
  // queues. Those fields must not be read through a tcp_pcb pointer, so the state is tested first.
  if (pcb->state == CLOSED || pcb->state == LISTEN) {
    netstat_cli_format_ip_port(remote, sizeof remote, nullptr, 0);
#if TCP_LISTEN_BACKLOG
    // For a listener this column counts connections waiting to be accepted, not bytes.
    if (pcb->state == LISTEN) recv_q = reinterpret_cast<const struct tcp_pcb_listen*>(pcb)->accepts_pending;
#endif
  } else {
    netstat_cli_format_ip_port(remote, sizeof remote, &pcb->remote_ip, pcb->remote_port);
    // refused_data is what lwIP received but the application's callback turned down; lwIP keeps it
    // to offer again.
    recv_q = pcb->refused_data != nullptr ? pcb->refused_data->tot_len : 0;
    // Bytes not yet sent and bytes sent but not acknowledged both still occupy the send side.
    send_q = netstat_cli_get_tcp_seg_bytes_count(pcb->unsent) + netstat_cli_get_tcp_seg_bytes_count(pcb->unacked);
  }
  const char* state = pcb->state <= TIME_WAIT ? netstat_cli_connection_state_string_map[pcb->state] : "UNKNOWN";
  // The escape code at the end erases the rest of the line, so in continuous mode a shorter row
  // leaves no tail of the row it overwrites.
  omek_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s\033[0K\r\n", recv_q, send_q, local, remote, state);
}

void netstat_cli_print_pcb_table() {
  omek_printf("%-6s %-6s %-6s %-22s %-22s %s\033[0K\r\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
              "Foreign Address", "State");
  OmekString* out = omek_string_alloc();
  // The loops follow live next pointers, so the lock must span both: a connection closed halfway
  // through could free the entry being read.
  LOCK_TCPIP_CORE();
  for (size_t list = 0; list < NUM_TCP_PCB_LISTS; ++list) {
    // tcp_pcb_lists holds the addresses of the list heads, hence the extra dereference.
    for (const struct tcp_pcb* pcb = *tcp_pcb_lists[list]; pcb != nullptr; pcb = pcb->next) {
      netstat_cli_format_tcp_row(out, pcb);
    }
  }
  for (const struct udp_pcb* pcb = udp_pcbs; pcb != nullptr; pcb = pcb->next) {
    char local[64], remote[64];
    netstat_cli_format_ip_port(local, sizeof local, &pcb->local_ip, pcb->local_port);
    netstat_cli_format_ip_port(remote, sizeof remote, &pcb->remote_ip, pcb->remote_port);
    // The queue columns are fixed at 0 for UDP, and the state column stays empty because UDP has
    // no connection state.
    omek_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s\033[0K\r\n", 0ul, 0ul, local, remote);
  }
  UNLOCK_TCPIP_CORE();
  omek_printf("%s", omek_string_get_cstr(out));
  omek_string_free(out);
}

void netstat_cli_print_memp_stats() {
  omek_printf("%-20s %6s %6s %9s %6s %6s\033[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors", "%Util");
  OmekString* out = omek_string_alloc();
  LOCK_TCPIP_CORE();
  for (size_t i = 0; i < MEMP_MAX; ++i) {
    const struct stats_mem* s = lwip_stats.memp[i];
    // Multiplying before dividing keeps the percentage: 3 of 8 used gives 37, not 0. A pool with
    // no entries shows 0 and avoids a division by zero.
    unsigned long util = s->avail == 0 ? 0 : (unsigned long)s->used * 100 / s->avail;
    omek_string_cat_printf(out, "%-20s %6u %6u %9u %6hu %6lu\033[0K\r\n", s->name, (unsigned)s->used,
                           (unsigned)s->avail, (unsigned)s->max, (unsigned short)s->err, util);
  }
  UNLOCK_TCPIP_CORE();
  omek_printf("%s", omek_string_get_cstr(out));
  omek_string_free(out);
}

}  // namespace

// Help wins over the other options, so an unknown argument never starts the refresh loop.
extern "C" void netstat_cli_command_entry(PipeSide* pipe, OmekString* args, void*) {
  NetstatCliArguments arguments = netstat_cli_parse_arguments(args);
  if (arguments.help) {
    netstat_cli_print_usage();
    return;
  }
  void (*print)() = arguments.stats ? netstat_cli_print_memp_stats : netstat_cli_print_pcb_table;
  if (!arguments.continuous) {
    print();
    return;
  }
  // The exit test runs once per refresh, so Ctrl+C may take about a second to be noticed.
  while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
    // The cursor goes home without clearing the screen, so each table is drawn over the last one.
    omek_printf("\033[1;1H");
    print();
    // Erases what a longer previous table left below the new one.
    omek_printf("\033[0J");
    omek_thread_stdout_flush();
    omek_delay_ms(1000);
  }
}
