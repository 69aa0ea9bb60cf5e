#include "report.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "format.h"

namespace {

constexpr char mark[] = "...";
constexpr size_t mark_length = sizeof mark - 1;

// Escapes as many whole bytes of text as fit in room bytes at out (no zero byte); *cut tells
// whether some were left over. Returns the bytes written. Text from outside (quotes) has its '"'
// and '\\' escaped too, so that no value can pass for an escape or end its quotes early.
size_t escape(char *out, size_t room, const char *text, size_t length, bool *cut,
              bool from_outside = true) noexcept {
  size_t taken = 0;
  const size_t written =
      vessa_escape(out, room, text, length, from_outside ? VESSA_ESCAPE_QUOTES : 0, &taken);
  *cut = taken < length;
  return written;
}

bool sigpipe_pending() noexcept {
  sigset_t set;
  return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
}

}  // namespace

sigpipe_held::sigpipe_held() noexcept {
  sigemptyset(&pipe_only_);
  sigaddset(&pipe_only_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only_, &saved_);
  was_pending_ = sigpipe_pending();
}

sigpipe_held::~sigpipe_held() {
  if (!was_pending_ && sigpipe_pending()) {
    const timespec now = {0, 0};
    sigtimedwait(&pipe_only_, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void report(const char *variable, const char *value, const char *why) noexcept {
  char reason[report_line_max / 2];
  bool cut = false;
  // The reason is the module's own, its pieces from outside already escaped.
  size_t reason_length = escape(reason, sizeof reason - mark_length, why, strlen(why), &cut, false);
  if (cut) {
    // The pieces of a reason come escaped already: a cut inside one of their \xNN goes back to
    // before it, so that the mark never follows half an escape.
    for (size_t back = 1; back <= 3 && back <= reason_length; back++) {
      if (reason[reason_length - back] == '\\') {
        reason_length -= back;
        break;
      }
    }
    memcpy(reason + reason_length, mark, mark_length);
    reason_length += mark_length;
  }

  char line[report_line_max];
  const int head = snprintf(line, sizeof line, "vessa: %s=\"", variable);
  if (head < 0 || static_cast<size_t>(head) >= sizeof line / 4) return;  // our own names only
  size_t at = static_cast<size_t>(head);
  // After the value: its closing quote, ": ", the reason and the newline; the mark if cut.
  const size_t tail = 1 + 2 + reason_length + 1;
  const size_t value_length = strlen(value);
  size_t shown = escape(line + at, sizeof line - at - tail, value, value_length, &cut);
  if (cut)
    shown = escape(line + at, sizeof line - at - tail - mark_length, value, value_length, &cut);
  at += shown;
  line[at++] = '"';
  if (cut) {
    memcpy(line + at, mark, mark_length);
    at += mark_length;
  }
  line[at++] = ':';
  line[at++] = ' ';
  memcpy(line + at, reason, reason_length);
  at += reason_length;
  line[at++] = '\n';
  sigpipe_held held;
  ssize_t ignored = write(2, line, at);
  (void)ignored;
}

const char *report_fragment(char *out, const char *text, size_t length, bool quoted) noexcept {
  size_t at = 0;
  if (quoted) out[at++] = '"';
  bool cut = false;
  at += escape(out + at, report_fragment_max, text, length, &cut);
  if (quoted) out[at++] = '"';
  if (cut) {
    memcpy(out + at, mark, mark_length);
    at += mark_length;
  }
  out[at] = '\0';
  return out;
}
