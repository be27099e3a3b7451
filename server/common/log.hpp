#pragma once
// The two output streams: the log on standard error (each entry prefixed
// with the local date and time) and progress lines on standard output.
//
// Lines are appended whole to a per-stream buffer under a mutex, so they
// never interleave and keep their order; a background thread writes the
// buffer out within about a millisecond of the first line put into it.
// Neither appending nor the barrier waits for a descriptor that has taken
// nothing for Limits::log_stall: its lines wait in a bounded buffer, beyond
// which they are dropped, counted and reported (see log_output.hpp).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace switchboard {

// Writes one log entry: "YYYY/MM/DD HH:MM:SS " then the text, then a line
// break unless the text already ends with one.
void Log(std::string_view text);

// Writes the text and a line break on standard output, `times` times over.
void Progress(std::string_view text, std::size_t times = 1);

// Text that came from a client, safe to log: control characters are escaped
// (a line feed as \n, others as \xNN), so one client event stays one line.
std::string Printable(std::string_view client_text);

// Writes out everything buffered so far, on both streams, before returning
// (on a descriptor given up on, it waits up to the stall limit once more).
void FlushOutput();

// Returns once every line logged or printed so far is on its file
// descriptor, or waits behind a descriptor given up on. Called right before
// bytes go to a client, so that the lines of a step are out before anything
// the step caused reaches a client.
void OutputBarrier();

// How long a descriptor may take no byte, while lines wait for it, before
// the barrier stops waiting for it (Limits::log_stall; 1 s until set).
void SetLogStall(std::chrono::milliseconds stall);

}  // namespace switchboard
