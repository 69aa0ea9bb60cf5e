// The escaping rule written once, and the structure formatters of the diagnostic lines.
#include "format.h"

#include <initializer_list>

#include "constant-names.h"
#include "debug.h"

namespace {

// The -1 stands in for a length, so text must be a terminated string; bytes that may hold zeros or
// lack a terminator go through vessa_escape_add instead.
void add(vessa_buffer *buffer, const char *text) noexcept { vessa_buffer_add(buffer, text, -1); }

void add_version(vessa_buffer *buffer, const CK_VERSION &version) noexcept {
  vessa_format_decimal(buffer, version.major);
  add(buffer, ".");
  vessa_format_decimal(buffer, version.minor);
}

// A blank-padded text field, quoted, without its padding.
void add_field(vessa_buffer *buffer, const CK_UTF8CHAR *text, size_t width) noexcept {
  while (width > 0 && text[width - 1] == ' ') width--;
  // A field of blanks alone has shrunk to width 0 by now and prints as a bare pair of quotes. Only
  // trailing blanks go: leading ones stay, and a zero byte stops the trimming and shows as \x00.
  add(buffer, "\"");
  vessa_escape_add(buffer, text, width, 0);
  add(buffer, "\"");
}

// Tells only whether the pointer is set; the address itself never enters the text.
void add_pointer(vessa_buffer *buffer, const void *pointer, const char *given) noexcept {
  add(buffer, pointer != nullptr ? given : "NULL");
}

// A function pointer does not convert to const void * implicitly, hence the cast. As a template it
// takes the differently typed mutex callbacks alike.
template <typename F>
const void *address(F function) noexcept {
  return reinterpret_cast<const void *>(function);
}

}  // namespace

// Each input byte is sized first (1, 2 or 4 output bytes) and written only if it fits whole, so an
// escape is never split. With flags 0 and room 5, the input A, newline, B gives A\x0a: 1 + 4 bytes
// fill the room, B stays behind, *consumed is 2 and the result is 5.
size_t vessa_escape(char *out, size_t room, const void *bytes, size_t length, int flags,
                    size_t *consumed) noexcept {
  static constexpr char hex[] = "0123456789abcdef";
  const auto *in = static_cast<const unsigned char *>(bytes);
  size_t at = 0, i = 0;
  for (; i < length; i++) {
    const unsigned char byte = in[i];
    // Zero means the byte has no letter form; without VESSA_ESCAPE_CONTROLS a tab therefore falls
    // through to \x09.
    char named = 0;
    if ((flags & VESSA_ESCAPE_CONTROLS) != 0)
      named = byte == '\t' ? 't' : byte == '\n' ? 'n' : byte == '\r' ? 'r' : 0;
    const bool plain = named == 0 && byte >= 0x20 && byte <= 0x7E &&
                       ((flags & VESSA_ESCAPE_QUOTES) == 0 || (byte != '"' && byte != '\\'));
    const size_t width = plain ? 1 : named != 0 ? 2 : 4;
    // at never exceeds room, so the subtraction cannot wrap. Stopping here, rather than trying
    // later, narrower bytes, keeps the output a gapless prefix of the input.
    if (width > room - at) break;
    if (plain) {
      out[at++] = static_cast<char>(byte);
    } else if (named != 0) {
      out[at++] = '\\';
      out[at++] = named;
    } else {
      out[at++] = '\\';
      out[at++] = 'x';
      // High half first: 0x1B becomes 1, then b.
      out[at++] = hex[byte >> 4];
      out[at++] = hex[byte & 0xF];
    }
  }
  // i is the index of the first byte not written, and so also the count of those that were.
  if (consumed != nullptr) *consumed = i;
  return at;
}

void vessa_escape_add(vessa_buffer *buffer, const void *bytes, size_t length, int flags) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(bytes != nullptr || length == 0, "bytes != NULL");
  const auto *in = static_cast<const unsigned char *>(bytes);
  char chunk[256];
  // Each pass makes progress: an escape takes at most 4 bytes, so the 256-byte chunk holds at
  // least 64 input bytes. 300 bytes of 0x01 take five passes, four of 64 and one of 44. A zero
  // length appends nothing, which is why null bytes are accepted with it.
  while (length > 0) {
    size_t taken = 0;
    const size_t written = vessa_escape(chunk, sizeof chunk, in, length, flags, &taken);
    // The explicit length is needed because vessa_escape writes no terminator.
    vessa_buffer_add(buffer, chunk, static_cast<ssize_t>(written));
    in += taken;
    length -= taken;
  }
}

void vessa_format_decimal(vessa_buffer *buffer, CK_ULONG value) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  char text[20];  // 2^64 - 1 has 20 digits
  size_t at = sizeof text;
  do {
    text[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  vessa_buffer_add(buffer, text + at, static_cast<ssize_t>(sizeof text - at));
}

void vessa_format_hex(vessa_buffer *buffer, CK_ULONG value, int digits) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  static constexpr char hex[] = "0123456789ABCDEF";
  char text[18];
  size_t at = sizeof text;
  const size_t least = digits < 1 ? 1 : digits > 16 ? 16 : static_cast<size_t>(digits);
  do {
    text[--at] = hex[value & 0xF];
    value >>= 4;
  } while (value != 0 || sizeof text - at < least);
  text[--at] = 'x';
  text[--at] = '0';
  vessa_buffer_add(buffer, text + at, static_cast<ssize_t>(sizeof text - at));
}

void vessa_format_ulong(vessa_buffer *buffer, CK_ULONG value) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  if (value == static_cast<CK_ULONG>(-1))
    add(buffer, "-1");
  else
    vessa_format_decimal(buffer, value);
}

void vessa_format_constant_in(vessa_buffer *buffer, vessa_constant_family family,
                              CK_ULONG value) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  const char *name = vessa_constant_name_in(family, value);
  if (name != nullptr)
    add(buffer, name);
  else
    vessa_format_hex(buffer, value, 8);
}

void vessa_format_init_args(vessa_buffer *buffer, const CK_C_INITIALIZE_ARGS *args) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(args != nullptr, "args != NULL");
  add(buffer, "{ ");
  add_pointer(buffer, address(args->CreateMutex), "(function)");
  add(buffer, ", ");
  add_pointer(buffer, address(args->DestroyMutex), "(function)");
  add(buffer, ", ");
  add_pointer(buffer, address(args->LockMutex), "(function)");
  add(buffer, ", ");
  add_pointer(buffer, address(args->UnlockMutex), "(function)");
  add(buffer, ", ");
  vessa_format_hex(buffer, args->flags, 1);
  add(buffer, ", ");
  add_pointer(buffer, args->pReserved, "(pointer)");
  add(buffer, " }");
}

void vessa_format_info(vessa_buffer *buffer, const CK_INFO *info) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(info != nullptr, "info != NULL");
  add(buffer, "{ ");
  add_version(buffer, info->cryptokiVersion);
  add(buffer, ", ");
  add_field(buffer, info->manufacturerID, sizeof info->manufacturerID);
  add(buffer, ", ");
  vessa_format_hex(buffer, info->flags, 1);
  add(buffer, ", ");
  add_field(buffer, info->libraryDescription, sizeof info->libraryDescription);
  add(buffer, ", ");
  add_version(buffer, info->libraryVersion);
  add(buffer, " }");
}

void vessa_format_slot_info(vessa_buffer *buffer, const CK_SLOT_INFO *info) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(info != nullptr, "info != NULL");
  add(buffer, "{ ");
  add_field(buffer, info->slotDescription, sizeof info->slotDescription);
  add(buffer, ", ");
  add_field(buffer, info->manufacturerID, sizeof info->manufacturerID);
  add(buffer, ", ");
  vessa_format_hex(buffer, info->flags, 1);
  add(buffer, ", ");
  add_version(buffer, info->hardwareVersion);
  add(buffer, ", ");
  add_version(buffer, info->firmwareVersion);
  add(buffer, " }");
}

void vessa_format_token_info(vessa_buffer *buffer, const CK_TOKEN_INFO *info) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(info != nullptr, "info != NULL");
  add(buffer, "{ ");
  add_field(buffer, info->label, sizeof info->label);
  add(buffer, ", ");
  add_field(buffer, info->manufacturerID, sizeof info->manufacturerID);
  add(buffer, ", ");
  add_field(buffer, info->model, sizeof info->model);
  add(buffer, ", ");
  add_field(buffer, info->serialNumber, sizeof info->serialNumber);
  add(buffer, ", ");
  vessa_format_hex(buffer, info->flags, 1);
  for (CK_ULONG count :
       {info->ulMaxSessionCount, info->ulSessionCount, info->ulMaxRwSessionCount,
        info->ulRwSessionCount, info->ulMaxPinLen, info->ulMinPinLen, info->ulTotalPublicMemory,
        info->ulFreePublicMemory, info->ulTotalPrivateMemory, info->ulFreePrivateMemory}) {
    add(buffer, ", ");
    vessa_format_ulong(buffer, count);
  }
  add(buffer, ", ");
  add_version(buffer, info->hardwareVersion);
  add(buffer, ", ");
  add_version(buffer, info->firmwareVersion);
  add(buffer, ", ");
  add_field(buffer, info->utcTime, sizeof info->utcTime);
  add(buffer, " }");
}

void vessa_format_session_info(vessa_buffer *buffer, const CK_SESSION_INFO *info) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(info != nullptr, "info != NULL");
  add(buffer, "{ ");
  vessa_format_ulong(buffer, info->slotID);
  add(buffer, ", ");
  vessa_format_constant_in(buffer, VESSA_CONSTANT_STATES, info->state);
  add(buffer, ", ");
  vessa_format_hex(buffer, info->flags, 1);
  add(buffer, ", ");
  vessa_format_ulong(buffer, info->ulDeviceError);
  add(buffer, " }");
}

void vessa_format_mechanism_info(vessa_buffer *buffer, const CK_MECHANISM_INFO *info) noexcept {
  VESSA_PRECOND(buffer != nullptr, "buffer != NULL");
  VESSA_PRECOND(info != nullptr, "info != NULL");
  add(buffer, "{ ");
  vessa_format_ulong(buffer, info->ulMinKeySize);
  add(buffer, ", ");
  vessa_format_ulong(buffer, info->ulMaxKeySize);
  add(buffer, ", ");
  vessa_format_hex(buffer, info->flags, 1);
  add(buffer, " }");
}
