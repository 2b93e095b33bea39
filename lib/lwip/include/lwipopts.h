// lwIP configuration of the co-processor: IPv6 only over Ethernet framing,
// raw and callback interfaces only (no sockets, no sequential API), one
// "LwipWorker" thread with core locking. Every option set here differs from
// or pins lwIP's default (src/include/lwip/opt.h documents the rest).
//
// Who reads it: lwIP's sources, the operating-system port (target/lwip_port),
// the data path, the network service and netstat. Memory: lwIP's heap comes
// from the firmware heap (mem_clib_malloc below); its fixed pools are lwIP's
// own static arrays, sized here.
#pragma once

// ---------------------------------------------------------------- system
// NO_SYS: 0 = lwIP runs in its own thread on the core runtime. Range 0..1.
#define NO_SYS 0
// LWIP_TCPIP_CORE_LOCKING: 1 = other threads may call lwIP while holding
// lock_tcpip_core (the Wi-Fi service installs its status callback and
// netstat walks the tables that way). Hazard: never hold it while waiting.
#define LWIP_TCPIP_CORE_LOCKING 1
// LWIP_TCPIP_CORE_LOCKING_INPUT: 0 = received packets are queued to the
// lwIP thread as TCPIP_MSG_INPKT messages, so the NWP's receive context never
// runs the stack itself and never waits for the core lock.
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
// SYS_LIGHTWEIGHT_PROT: 1 = pools and the heap are guarded with
// sys_arch_protect (a recursive mutex; lwIP must not run in interrupts).
#define SYS_LIGHTWEIGHT_PROT 1
// TCPIP_THREAD_NAME/STACKSIZE/PRIO: the lwIP thread "LwipWorker", 2048 bytes
// of stack; the priority argument (2) is ignored by the port, which runs
// every thread at Normal (16).
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 2
// TCPIP_MBOX_SIZE: messages the lwIP thread's mailbox holds (6). A full
// mailbox makes tcpip_input refuse a packet (counted, dropped).
#define TCPIP_MBOX_SIZE 6
// Unused mailboxes of the sequential API, set so their checks pass.
#define DEFAULT_RAW_RECVMBOX_SIZE 6
#define DEFAULT_UDP_RECVMBOX_SIZE 6
#define DEFAULT_TCP_RECVMBOX_SIZE 6
#define DEFAULT_ACCEPTMBOX_SIZE 6
// LWIP_NETCONN: 1 = the netconn pools exist (NETBUF, NETCONN, TCPIP_MSG_API)
// for the users of the stack that bring their own glue; the sequential API's
// sources are not built and the port supplies no semaphores for them.
#define LWIP_NETCONN 1
#define LWIP_NETCONN_SEM_PER_THREAD 0
// LWIP_SOCKET: 0 = no BSD sockets.
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
#define LWIP_COMPAT_MUTEX 0

// ---------------------------------------------------------------- memory
// MEM_LIBC_MALLOC: 1 = lwIP's heap (PBUF_RAM, TCP segments in flight)
// comes from the firmware heap through the port's mem_clib_* functions,
// which refuse (return NULL) rather than exhaust the firmware heap.
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc lwip_port_mem_malloc
#define mem_clib_calloc lwip_port_mem_calloc
#define mem_clib_free lwip_port_mem_free
// MEM_ALIGNMENT: 4 bytes, the Cortex-M4's word.
#define MEM_ALIGNMENT 4
// MEM_SIZE: bytes lwIP may hold in its heap at once (32768). Enforced by
// the port on top of the firmware heap's own limit.
#define MEM_SIZE 32768
// MEMP_MEM_MALLOC: 0 = the pools below are fixed arrays, so a flood from the
// air exhausts a pool (a counted error in netstat -s), never the heap.
#define MEMP_MEM_MALLOC 0
// Pool sizes (elements).
#define MEMP_NUM_RAW_PCB 2
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_TCP_PCB 8
#define MEMP_NUM_TCP_PCB_LISTEN 4
#define MEMP_NUM_TCP_SEG 32
#define MEMP_NUM_FRAG_PBUF 8
#define MEMP_NUM_NETBUF 4
#define MEMP_NUM_NETCONN 4
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 16
#define MEMP_NUM_ND6_QUEUE 8
#define MEMP_NUM_REASSDATA 4
#define MEMP_NUM_MLD6_GROUP 6
#define MEMP_NUM_PBUF 16
// PBUF_POOL_SIZE / PBUF_POOL_BUFSIZE: 16 receive buffers of 512 bytes; a
// 1514-byte frame takes a chain of three.
#define PBUF_POOL_SIZE 16
#define PBUF_POOL_BUFSIZE 512

// ------------------------------------------------------------- protocols
// IPv4 off: IPv4 and ARP belong to the host, which gets them on channel 2.
#define LWIP_IPV4 0
#define LWIP_ARP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define IP_FRAG 0
#define IP_REASSEMBLY 0
// LWIP_ETHERNET: 1 = Ethernet framing (ethernet_input, ethip6_output).
#define LWIP_ETHERNET 1
#define ETH_PAD_SIZE 0
// IPv6 with 5 addresses per interface (slot 0 the link-local one), SLAAC
// from router advertisements, MLD, fragmentation and reassembly.
#define LWIP_IPV6 1
#define LWIP_IPV6_NUM_ADDRESSES 5
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
// IPV6_FRAG_COPYHEADER: reassembly keeps its bookkeeping (a pointer and two
// offsets) in the 8 bytes of each fragment header. That fits with 32-bit
// pointers (the chip, the ILP32 simulator): 0. A 64-bit build needs the
// header copied aside (lwIP asserts otherwise): 1 there.
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ > 4
#define IPV6_FRAG_COPYHEADER 1
#else
#define IPV6_FRAG_COPYHEADER 0
#endif
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 1
// LWIP_IPV6_SEND_ROUTER_SOLICIT: 1 = ask for router advertisements on up.
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 1
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 1
// Raw API: raw, UDP and TCP protocol control blocks.
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DNS 0
// TCP_MSS: 1440 bytes, the largest segment a 1500-byte IPv6 packet holds.
#define TCP_MSS 1440
#define TCP_WND (4 * TCP_MSS)
#define TCP_SND_BUF (4 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
// TCP_LISTEN_BACKLOG: 1 = listeners count connections waiting to be
// accepted (accepts_pending, shown by netstat), at most TCP_DEFAULT_LISTEN_BACKLOG.
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 4

// ---------------------------------------------------- interface callbacks
// LWIP_NETIF_STATUS_CALLBACK: 1 = the data path learns when the link-local
// address becomes valid.
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0
// LWIP_NETIF_TX_SINGLE_PBUF: 0 = a packet may reach the link output as a
// chain; the output copies a chain into one frame before the NWP sees it.
#define LWIP_NETIF_TX_SINGLE_PBUF 0
#define LWIP_SINGLE_NETIF 0

// ------------------------------------------------------------ statistics
// LWIP_STATS with MEMP_STATS and SYS_STATS: netstat -s shows the pools; the
// port counts mutexes and mailboxes. LWIP_STATS_DISPLAY: 1 = each pool keeps
// its name (netstat prints it).
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 1
#define MEMP_STATS 1
#define SYS_STATS 1
#define MEM_STATS 1
#define LINK_STATS 1
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define IP6_STATS 1
#define ICMP6_STATS 0
#define IP6_FRAG_STATS 0
#define MLD6_STATS 0
#define ND6_STATS 0
// LWIP_STATS_DISPLAY prints through LWIP_PLATFORM_DIAG; netstat does not use it.

// ------------------------------------------------------------------ misc
// LWIP_RAND: lwIP's random source (TCP initial sequence numbers, ND delays).
#define LWIP_RAND() lwip_port_rand()
// LWIP_DEBUG and LWIP_NOASSERT are tested with #ifdef, so they stay
// undefined: no debug output is compiled in, and every LWIP_ASSERT ends in
// the fatal stop (arch/cc.h). Defining either, even as 0, turns it on.

#ifdef __cplusplus
extern "C" {
#endif
#include <stddef.h>
#include <stdint.h>
void* lwip_port_mem_malloc(size_t size);
void* lwip_port_mem_calloc(size_t count, size_t size);
void lwip_port_mem_free(void* pointer);
uint32_t lwip_port_rand(void);
#ifdef __cplusplus
}
#endif
