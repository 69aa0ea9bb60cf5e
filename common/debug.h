/* Precondition reports, debug messages and the environment settings behind them. */
#ifndef VESSA_DEBUG_H
#define VESSA_DEBUG_H

#include <locale.h>
#include <stdbool.h>
#include <vessa/cryptoki.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the formatted text to standard error in one call, adding nothing, then aborts in strict
 * mode. The two report forms used everywhere are "vessa: '%s' not true at %s\n" (condition text,
 * function name) and "vessa: shouldn't be reached at %s\n" (function name). */
void vessa_debug_precond(const char *format, ...) VESSA_NOEXCEPT
    __attribute__((format(printf, 1, 2)));

/* Debug categories whose messages are printed; every bit set until vessa_debug_init runs. */
extern int vessa_debug_current_flags;

/* Locale in which error numbers become text; null (no locale) unless a program sets it. */
extern locale_t vessa_message_locale;

typedef struct vessa_debug_key {
  const char *name;
  int value;
} vessa_debug_key;

/* Reads VESSA_STRICT (through secure_getenv) and VESSA_DEBUG once and sets strict mode (every
 * precondition report is then followed by abort(); nothing clears it) and
 * vessa_debug_current_flags. "all" selects every category; "help" prints the category list. */
void vessa_debug_init(void) VESSA_NOEXCEPT;

/* Prints "(vessa:PID) ", the formatted text and a newline when flag is selected. */
void vessa_debug_message(int flag, const char *format, ...) VESSA_NOEXCEPT
    __attribute__((format(printf, 2, 3)));

/* As vessa_debug_message, then ": " and the text of errnum (in vessa_message_locale when set,
 * "Unknown error N" otherwise; at most 511 characters) and a newline. */
void vessa_debug_message_err(int flag, int errnum, const char *format, ...) VESSA_NOEXCEPT
    __attribute__((format(printf, 3, 4)));

/* Reports a broken internal invariant in the C library's usual form and aborts. */
void vessa_assert_fail(const char *condition, const char *file, unsigned int line,
                       const char *function) VESSA_NOEXCEPT __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace vessa::debug {
// Where vessa_debug_message_err gets error texts: strerror_l unless a test swaps it.
extern char *(*error_text)(int errnum, locale_t locale);
}  // namespace vessa::debug
#endif

/* A process-ending assertion that no input can reach; unlike assert, it stays in release
 * builds. The message names the condition as written. */
#define VESSA_ASSERT(cond) \
  ((cond) ? (void)0 : vessa_assert_fail(#cond, __FILE__, __LINE__, __func__))

/* Checks come first; the first failure decides. text is the exact condition text consumers
 * match, so pass a literal, not the expression. */
#define VESSA_PRECOND_AT(cond, text, fn, ...)                        \
  do {                                                               \
    if (!(cond)) {                                                   \
      vessa_debug_precond("vessa: '%s' not true at %s\n", text, fn); \
      return __VA_ARGS__;                                            \
    }                                                                \
  } while (0)
#define VESSA_PRECOND(cond, text, ...) VESSA_PRECOND_AT(cond, text, __func__, __VA_ARGS__)

/* The report for a state that should not occur, naming fn. */
#define VESSA_UNREACHABLE_REPORT(fn) vessa_debug_precond("vessa: shouldn't be reached at %s\n", fn)

#endif /* VESSA_DEBUG_H */
