// The simulator's capture of the host link (velkor-sim --capture FILE):
// every byte that crosses USART0's wires, both ways, written as a pcap
// capture with the link's framing (host/capture/link_capture.h) and stamped
// with simulated time since power-on. The host link's socket code calls
// link_capture_bytes() where bytes leave our transmitter for the host and
// where the host's bytes are taken off the socket for our receiver.
//
// A board reset that re-executes the simulator in the same process keeps
// the capture going: the file is appended to (a note marks the power-on),
// recognised by an environment variable naming this process and the file.
// Simulator code: start before the board's sockets, stop after them; the
// hook may be called from any thread, and does nothing when not started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::board {

// Opens `path` (created, or emptied unless this process already wrote it
// before a re-execution) and frames the link's handshake with
// `control_string`. False with `error` when the file cannot be written.
bool link_capture_start(const std::string& path, const std::string& control_string, std::string* error);

// Bytes that crossed the wire: `to_host` true for our transmitter's bytes.
void link_capture_bytes(bool to_host, const uint8_t* data, size_t size);

// Writes what is left of unfinished frames and closes the file.
void link_capture_stop();

}  // namespace sim::board
