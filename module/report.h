// Report lines on standard error for the run-time settings. One rule for every byte that came
// from outside, in the value and in the reason alike: printable ASCII as it is but for '"' and
// '\\', any other byte and those two as \xNN, so that a line stays one line, no control byte
// reaches the reader's terminal, and no value can pass for an escape or close its quotes.
#ifndef VESSA_MODULE_REPORT_H
#define VESSA_MODULE_REPORT_H

#include <signal.h>
#include <stddef.h>

// The longest report line, its newline included.
constexpr size_t report_line_max = 1024;
// The most a reason shows of one piece of a value, escaped.
constexpr size_t report_fragment_max = 100;
// Room for report_fragment: the piece, its quotes, the mark "..." and a zero byte.
constexpr size_t report_fragment_room = report_fragment_max + 6;

// Keeps SIGPIPE blocked for this thread while alive, and takes back a SIGPIPE raised meanwhile
// (a write to a pipe with no reader raises it at the writing thread) unless one was pending
// already: that one is the consumer's.
class sigpipe_held {
 public:
  sigpipe_held() noexcept;
  ~sigpipe_held();
  sigpipe_held(const sigpipe_held &) = delete;
  sigpipe_held &operator=(const sigpipe_held &) = delete;

 private:
  sigset_t pipe_only_, saved_;
  bool was_pending_ = false;
};

// Writes "vessa: VARIABLE=\"value\": why\n" in one write to standard error, value and why
// escaped. A line longer than report_line_max is cut inside the value, after a whole byte or
// escape, and "..." after the closing quote marks the cut: the reason stays whole (a reason
// longer than half the line is cut at its end, marked "..." too). A standard error whose reader
// has gone raises no SIGPIPE in the host.
void report(const char *variable, const char *value, const char *why) noexcept;

// Writes length bytes at text into out, escaped, and a zero byte: in double quotes when quoted,
// and followed by "..." when it was cut at report_fragment_max. out has report_fragment_room
// bytes. Returns out, for a reason's printf.
const char *report_fragment(char *out, const char *text, size_t length, bool quoted) noexcept;

#endif  // VESSA_MODULE_REPORT_H
