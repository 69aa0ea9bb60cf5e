// The escaping rule and the structure lines: the exact text of each kind of byte and member,
// cuts at the room given, and the refusals.

#include "format.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "constant-names.h"
#include "support.h"

namespace {

// A buffer's text, the buffer released.
class text_buffer {
 public:
  // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function it stands
  // in and cannot be used in a constructor.
  text_buffer() { EXPECT_TRUE(vessa_buffer_init_null(&buffer_, 16)); }
  ~text_buffer() { vessa_buffer_uninit(&buffer_); }
  // The destructor releases the storage, so a copy would release the same storage a second time.
  text_buffer(const text_buffer &) = delete;
  text_buffer &operator=(const text_buffer &) = delete;
  vessa_buffer *get() { return &buffer_; }
  // The string is built from data and len, not up to a terminator, so a stray zero byte would stay
  // in the text and fail the comparison. A buffer that is no longer ok fails the test here too.
  std::string text() const {
    EXPECT_TRUE(vessa_buffer_ok(&buffer_));
    return std::string(static_cast<const char *>(buffer_.data), buffer_.len);
  }

 private:
  vessa_buffer buffer_;
};

// The length goes along with the pointer, so zero bytes inside the input reach the escaper like
// the others.
std::string escaped(const std::string &bytes, int flags) {
  text_buffer out;
  vessa_escape_add(out.get(), bytes.data(), bytes.size(), flags);
  return out.text();
}

// Every byte value, as each rule shows it.
TEST(Escape, EachByteByRule) {
  struct rule_case {
    const char *name;
    int flags;
    std::string in, want;
  };
  const std::string printable = " !#09AZaz~";
  // The length is explicit because the literal starts with a zero byte: without it the string
  // would come out empty and the case would test nothing.
  const std::string others("\x00\x01\x1f\x7f\x80\xff", 6);
  // Flags 0 leaves quote and backslash as they are and gives tab as \x09. VESSA_ESCAPE_CONTROLS
  // names tab, newline and carriage return only, so 0x0b stays \x0b. VESSA_ESCAPE_QUOTES turns the
  // double quote and the backslash into hex escapes but leaves the single quote alone.
  const rule_case cases[] = {
      {"printable", 0, printable, printable},
      {"quote and backslash", 0, "\"\\", "\"\\"},
      {"others", 0, others, "\\x00\\x01\\x1f\\x7f\\x80\\xff"},
      {"controls plain", 0, "\t\n\r", "\\x09\\x0a\\x0d"},
      {"controls named", VESSA_ESCAPE_CONTROLS, "a\tb\nc\rd\x0b", "a\\tb\\nc\\rd\\x0b"},
      {"quotes", VESSA_ESCAPE_QUOTES, "a\"b\\c'", "a\\x22b\\x5cc'"},
      {"both", VESSA_ESCAPE_CONTROLS | VESSA_ESCAPE_QUOTES, "\"\t", "\\x22\\t"},
      {"empty", 0, "", ""},
  };
  for (const rule_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in, c.flags), c.want);
  }
  // Each of the 256 bytes alone: one byte out if printable, else four.
  for (int byte = 0; byte < 256; byte++) {
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(escaped(one, 0).size(), byte >= 0x20 && byte <= 0x7E ? 1u : 4u) << byte;
  }
}

// Only whole bytes or escapes are written; consumed says where the next write starts.
TEST(Escape, StopsAtTheRoomGiven) {
  // Split in two because a hex escape takes every hex digit that follows: written as one literal,
  // \x01c would be the single byte 0x1c.
  const char in[] =
      "ab\x01"
      "c";
  struct room_case {
    size_t room, want_written, want_consumed;
    const char *want;
  };
  // The third input byte needs four bytes of room. With room 5, "ab" takes 2 and the 3 left are
  // too few, so 2 bytes are written and 2 consumed. With room 6 the escape just fits: 6 written, 3
  // consumed.
  const room_case cases[] = {
      {0, 0, 0, ""},        {1, 1, 1, "a"},        {2, 2, 2, "ab"},         {5, 2, 2, "ab"},
      {6, 6, 3, "ab\\x01"}, {7, 7, 4, "ab\\x01c"}, {100, 7, 4, "ab\\x01c"},
  };
  for (const room_case &c : cases) {
    SCOPED_TRACE(c.room);
    // One case claims room for 100, but the four input bytes escape to 7 at most, so 16 hold the
    // text and the marker checked after it.
    char out[16];
    memset(out, '#', sizeof out);
    // Starts at a value no case expects, so a call that leaves it unset fails, even with room 0.
    size_t consumed = 99;
    const size_t written = vessa_escape(out, c.room, in, 4, 0, &consumed);
    EXPECT_EQ(written, c.want_written);
    EXPECT_EQ(consumed, c.want_consumed);
    EXPECT_EQ(std::string(out, written), c.want);
    EXPECT_EQ(out[written], '#');  // no zero byte, nothing past what it wrote
  }
  char out[4];
  EXPECT_EQ(vessa_escape(out, sizeof out, "xyz", 3, 0, nullptr), 3u);  // consumed is optional
}

// Longer than the appender's own chunk: nothing lost or doubled at the seams.
TEST(Escape, AppendsLongText) {
  std::string in, want;
  // Every third byte, 334 of them, becomes a four-byte escape and the other 666 stay single, which
  // makes 2002 bytes out. The changing letters let a lost or repeated stretch show.
  for (int i = 0; i < 1000; i++) {
    in += static_cast<char>(i % 3 == 0 ? 0x01 : 'a' + i % 26);
    want += i % 3 == 0 ? std::string("\\x01") : std::string(1, static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(escaped(in, 0), want);
}

TEST(FormatStructures, InitArgs) {
  CK_C_INITIALIZE_ARGS none = {};
  CK_C_INITIALIZE_ARGS given = {};
  // Only the first and third callbacks are set, so members printed in the wrong order would show.
  // The output tells set from null and never prints an address, which keeps the expected text
  // fixed.
  given.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  given.LockMutex = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  given.flags = CKF_OS_LOCKING_OK;
  given.pReserved = &given;
  text_buffer a, b;
  vessa_format_init_args(a.get(), &none);
  vessa_format_init_args(b.get(), &given);
  EXPECT_EQ(a.text(), "{ NULL, NULL, NULL, NULL, 0x0, NULL }");
  EXPECT_EQ(b.text(), "{ (function), NULL, (function), NULL, 0x2, (pointer) }");
}

// Text fields lose their blank padding only at the end, and are escaped.
TEST(FormatStructures, InfoAndSlotInfo) {
  // PKCS#11 text fields have a fixed width, are padded with blanks and carry no terminator. The
  // memset fills the numeric members with blanks as well, so each of them must be set afterwards.
  CK_INFO info;
  memset(&info, ' ', sizeof info);
  info.cryptokiVersion = {2, 40};
  memcpy(info.manufacturerID, " Mock\x01", 6);
  info.flags = 0;
  memcpy(info.libraryDescription, "\xc3\xa9t\xc3\xa9", 5);
  info.libraryVersion = {1, 255};
  text_buffer a;
  vessa_format_info(a.get(), &info);
  EXPECT_EQ(a.text(), "{ 2.40, \" Mock\\x01\", 0x0, \"\\xc3\\xa9t\\xc3\\xa9\", 1.255 }");

  // manufacturerID stays all blanks and is expected as an empty string, not left out.
  CK_SLOT_INFO slot;
  memset(&slot, ' ', sizeof slot);
  memcpy(slot.slotDescription, "TEST SLOT", 9);
  slot.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  slot.hardwareVersion = {0, 0};
  slot.firmwareVersion = {3, 7};
  text_buffer b;
  vessa_format_slot_info(b.get(), &slot);
  EXPECT_EQ(b.text(), "{ \"TEST SLOT\", \"\", 0x3, 0.0, 3.7 }");
}

TEST(FormatStructures, TokenInfo) {
  CK_TOKEN_INFO info;
  memset(&info, ' ', sizeof info);
  memcpy(info.label, "TEST LABEL", 10);
  memcpy(info.manufacturerID, "TEST MANUFACTURER", 17);
  memcpy(info.model, "TEST MODEL", 10);
  memcpy(info.serialNumber, "TEST SERIAL", 11);
  // 0x4, 0x8 and 0x400 together print as 0x40C.
  info.flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
  // CK_EFFECTIVELY_INFINITE is 0 and prints as such, while CK_UNAVAILABLE_INFORMATION, all bits
  // set, prints as -1. The counts below run from 1 to 8 so that two swapped members cannot go
  // unnoticed.
  info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
  info.ulMaxRwSessionCount = 1;
  info.ulRwSessionCount = 2;
  info.ulMaxPinLen = 3;
  info.ulMinPinLen = 4;
  info.ulTotalPublicMemory = 5;
  info.ulFreePublicMemory = 6;
  info.ulTotalPrivateMemory = 7;
  info.ulFreePrivateMemory = 8;
  info.hardwareVersion = {1, 2};
  info.firmwareVersion = {3, 4};
  // Fills all 16 bytes of the field, so there is no padding to stop at.
  memcpy(info.utcTime, "2026122105000000", 16);
  text_buffer a;
  vessa_format_token_info(a.get(), &info);
  EXPECT_EQ(
      a.text(),
      "{ \"TEST LABEL\", \"TEST MANUFACTURER\", \"TEST MODEL\", \"TEST SERIAL\", 0x40C, 0, -1, "
      "1, 2, 3, 4, 5, 6, 7, 8, 1.2, 3.4, \"2026122105000000\" }");
}

TEST(FormatStructures, SessionAndMechanismInfo) {
  const CK_SESSION_INFO named = {52, CKS_RW_USER_FUNCTIONS, CKF_SERIAL_SESSION | CKF_RW_SESSION, 0};
  // 0x77 is no session state, so it falls back to hex padded to eight digits, unlike the flags,
  // which print unpadded.
  const CK_SESSION_INFO unnamed = {CK_UNAVAILABLE_INFORMATION, 0x77, 0, 9};
  text_buffer a, b, c;
  vessa_format_session_info(a.get(), &named);
  vessa_format_session_info(b.get(), &unnamed);
  EXPECT_EQ(a.text(), "{ 52, CKS_RW_USER_FUNCTIONS, 0x6, 0 }");
  EXPECT_EQ(b.text(), "{ -1, 0x00000077, 0x0, 9 }");
  const CK_MECHANISM_INFO mechanism = {512, CK_UNAVAILABLE_INFORMATION, CKF_SIGN | CKF_VERIFY};
  vessa_format_mechanism_info(c.get(), &mechanism);
  EXPECT_EQ(c.text(), "{ 512, -1, 0x2800 }");
}

TEST(FormatNumbers, UlongAndConstant) {
  // The five results run together without separators: 0, -1, 18446744073709551614, CKU_SO and
  // 0x80000001. Only the all-ones value turns into -1; the one below it prints in full.
  text_buffer a;
  vessa_format_ulong(a.get(), 0);
  vessa_format_ulong(a.get(), CK_UNAVAILABLE_INFORMATION);
  vessa_format_ulong(a.get(), CK_UNAVAILABLE_INFORMATION - 1);
  vessa_format_constant_in(a.get(), VESSA_CONSTANT_USERS, CKU_SO);
  vessa_format_constant_in(a.get(), VESSA_CONSTANT_USERS, 0x80000001UL);
  EXPECT_EQ(a.text(), "0-118446744073709551614CKU_SO0x80000001");
}

// Decimal and hexadecimal as printf writes them, at every length and both ends of the range.
TEST(FormatNumbers, DecimalAndHexAsPrintfWritesThem) {
  std::vector<CK_ULONG> values = {0, 0xABCDEF, 0x80000001UL, CK_UNAVAILABLE_INFORMATION};
  // Each power of ten and the number before it, such as 999 and 1000, sit on either side of a
  // change in length. The bound is tested before multiplying, so the last power is 10^18 and
  // nothing wraps; the 20-digit length comes from CK_UNAVAILABLE_INFORMATION.
  for (CK_ULONG power = 1; power != 0 && power <= ~0UL / 10; power *= 10) {
    values.push_back(power - 1);
    values.push_back(power);
  }
  // Shifts go 1, 8, 15 and so on to 57, staying below the width of the type.
  for (int shift = 1; shift < 64; shift += 7) values.push_back((1UL << shift) + 1);
  for (const CK_ULONG value : values) {
    SCOPED_TRACE(value);
    char want[64];
    text_buffer decimal;
    // Unlike vessa_format_ulong, this one has no -1: the all-ones value must print as
    // 18446744073709551615.
    vessa_format_decimal(decimal.get(), value);
    snprintf(want, sizeof want, "%lu", value);
    EXPECT_EQ(decimal.text(), want);
    // digits is a minimum, not a limit: 0xABCDEF gives 0xABCDEF for 1 and 0x00ABCDEF for 8.
    for (const int digits : {1, 8, 16}) {
      text_buffer hex;
      vessa_format_hex(hex.get(), value, digits);
      snprintf(want, sizeof want, "0x%0*lX", digits, value);
      EXPECT_EQ(hex.text(), want) << digits;
    }
  }
}

// Null arguments are refused with a report, and nothing is appended.
TEST(Format, RefusesNullArguments) {
  text_buffer out;
  vessa_buffer *b = out.get();
  struct refusal {
    const char *name;
    // A plain function pointer takes only lambdas without captures, so the buffer is handed in as
    // an argument.
    void (*call)(vessa_buffer *b);
    const char *report;
  };
  const refusal refusals[] = {
      {"escape, no buffer", [](vessa_buffer *) { vessa_escape_add(nullptr, "a", 1, 0); },
       "vessa: 'buffer != NULL' not true at vessa_escape_add\n"},
      {"escape, no bytes", [](vessa_buffer *b) { vessa_escape_add(b, nullptr, 1, 0); },
       "vessa: 'bytes != NULL' not true at vessa_escape_add\n"},
      {"ulong, no buffer", [](vessa_buffer *) { vessa_format_ulong(nullptr, 1); },
       "vessa: 'buffer != NULL' not true at vessa_format_ulong\n"},
      {"decimal, no buffer", [](vessa_buffer *) { vessa_format_decimal(nullptr, 1); },
       "vessa: 'buffer != NULL' not true at vessa_format_decimal\n"},
      {"hex, no buffer", [](vessa_buffer *) { vessa_format_hex(nullptr, 1, 8); },
       "vessa: 'buffer != NULL' not true at vessa_format_hex\n"},
      {"constant, no buffer",
       [](vessa_buffer *) { vessa_format_constant_in(nullptr, VESSA_CONSTANT_USERS, 1); },
       "vessa: 'buffer != NULL' not true at vessa_format_constant_in\n"},
      {"init args", [](vessa_buffer *b) { vessa_format_init_args(b, nullptr); },
       "vessa: 'args != NULL' not true at vessa_format_init_args\n"},
      {"info", [](vessa_buffer *b) { vessa_format_info(b, nullptr); },
       "vessa: 'info != NULL' not true at vessa_format_info\n"},
      {"slot info", [](vessa_buffer *b) { vessa_format_slot_info(b, nullptr); },
       "vessa: 'info != NULL' not true at vessa_format_slot_info\n"},
      {"token info", [](vessa_buffer *b) { vessa_format_token_info(b, nullptr); },
       "vessa: 'info != NULL' not true at vessa_format_token_info\n"},
      {"session info", [](vessa_buffer *b) { vessa_format_session_info(b, nullptr); },
       "vessa: 'info != NULL' not true at vessa_format_session_info\n"},
      {"mechanism info", [](vessa_buffer *b) { vessa_format_mechanism_info(b, nullptr); },
       "vessa: 'info != NULL' not true at vessa_format_mechanism_info\n"},
      {"mechanism info, no buffer",
       [](vessa_buffer *) {
         // A valid info, so that the null buffer is the only thing left to refuse.
         const CK_MECHANISM_INFO info = {};
         vessa_format_mechanism_info(nullptr, &info);
       },
       "vessa: 'buffer != NULL' not true at vessa_format_mechanism_info\n"},
  };
  for (const refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    // Made anew for each refusal, so the text compared holds that one report.
    stderr_capture err;
    r.call(b);
    EXPECT_EQ(err.text(), r.report);
  }
  // One check after the loop is enough, since all the calls that got a buffer shared this one and
  // anything appended would still be there.
  EXPECT_EQ(out.text(), "");
  // Zero bytes need no pointer.
  stderr_capture err;
  // The same null pointer with length 1 was refused above; here the length alone makes the
  // difference.
  vessa_escape_add(b, nullptr, 0, 0);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
