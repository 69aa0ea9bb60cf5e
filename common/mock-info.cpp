// The fixed answers about the library, its slots, the token and its mechanisms.
#include <string.h>

#include "mock-private.h"

using namespace vessa::token;

namespace {

// Text fields are blank-padded to their full width and carry no NUL.
template <size_t N>
constexpr void pad(CK_UTF8CHAR (&field)[N], const char *text) {
  // Both loops share i, so the blanks begin where the text stopped: "TEST SLOT" fills bytes 0 to 8
  // of the 64 in slotDescription and the second loop blanks the other 55. Text longer than N is
  // cut at N.
  size_t i = 0;
  for (; text[i] != '\0' && i < N; i++) field[i] = static_cast<CK_UTF8CHAR>(text[i]);
  for (; i < N; i++) field[i] = ' ';
}

// Starting from a zeroed record leaves no field indeterminate, which the constexpr constants below
// need in order to compile.
constexpr CK_INFO make_info() {
  CK_INFO info{};
  info.cryptokiVersion = {2, 40};
  pad(info.manufacturerID, "MOCK MANUFACTURER");
  info.flags = 0;
  pad(info.libraryDescription, "MOCK LIBRARY");
  info.libraryVersion = {45, 145};
  return info;
}

// The two slots share all their text and versions; only the flags tell them apart.
constexpr CK_SLOT_INFO make_slot_info(CK_FLAGS flags) {
  CK_SLOT_INFO info{};
  pad(info.slotDescription, "TEST SLOT");
  pad(info.manufacturerID, "TEST MANUFACTURER");
  info.flags = flags;
  info.hardwareVersion = {55, 155};
  info.firmwareVersion = {65, 165};
  return info;
}

// The session counts and PIN lengths are fixed numbers, not the token's real state.
constexpr CK_TOKEN_INFO make_token_info() {
  CK_TOKEN_INFO info{};
  pad(info.label, "TEST LABEL");
  pad(info.manufacturerID, "TEST MANUFACTURER");
  pad(info.model, "TEST MODEL");
  pad(info.serialNumber, "TEST SERIAL");
  info.flags =
      CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_CLOCK_ON_TOKEN | CKF_TOKEN_INITIALIZED;
  // The numbers from here run from 1 to 10 without a repeat, so a field read from the wrong place
  // shows up as a different number.
  info.ulMaxSessionCount = 1;
  info.ulSessionCount = 2;
  info.ulMaxRwSessionCount = 3;
  info.ulRwSessionCount = 4;
  info.ulMaxPinLen = 5;
  info.ulMinPinLen = 6;
  info.ulTotalPublicMemory = 7;
  info.ulFreePublicMemory = 8;
  info.ulTotalPrivateMemory = 9;
  info.ulFreePrivateMemory = 10;
  info.hardwareVersion = {75, 175};
  info.firmwareVersion = {85, 185};
  // Sixteen characters fill the field exactly, so pad adds no blanks here.
  pad(info.utcTime, "1999052509195900");
  return info;
}

constexpr CK_INFO MOCK_INFO = make_info();
// Only slot one has CKF_TOKEN_PRESENT; the slot list and the token and mechanism calls must agree
// with that.
constexpr CK_SLOT_INFO MOCK_INFO_ONE = make_slot_info(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE);
constexpr CK_SLOT_INFO MOCK_INFO_TWO = make_slot_info(CKF_REMOVABLE_DEVICE);
constexpr CK_TOKEN_INFO MOCK_TOKEN_ONE = make_token_info();
// Smallest key size, largest key size, then what the mechanism may be used for.
constexpr CK_MECHANISM_INFO MOCK_MECH_CAPITALIZE = {512, 4096, CKF_ENCRYPT | CKF_DECRYPT};
constexpr CK_MECHANISM_INFO MOCK_MECH_PREFIX = {2048, 2048, CKF_SIGN | CKF_VERIFY};

// 0x44C is 0x4 + 0x8 + 0x40 + 0x400 and 0x3 is 0x1 + 0x2, so a changed flag stops the build.
static_assert(MOCK_TOKEN_ONE.flags == 0x44C && MOCK_INFO_ONE.flags == 0x3);

}  // namespace

CK_RV mock_C_GetInfo(CK_INFO_PTR pInfo) noexcept {
  VESSA_PRECOND(pInfo != nullptr, "info", CKR_ARGUMENTS_BAD);
  memcpy(pInfo, &MOCK_INFO, sizeof(*pInfo));
  return CKR_OK;
}

CK_RV mock_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                         CK_ULONG_PTR pulCount) noexcept {
  VESSA_PRECOND(pulCount != nullptr, "count", CKR_ARGUMENTS_BAD);
  const CK_ULONG count = tokenPresent ? 1 : 2;
  // A null list asks only for the count. *pulCount is read as a capacity only past this branch, so
  // such a caller need not set it.
  if (pSlotList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  if (*pulCount < count) {
    VESSA_UNREACHABLE_REPORT(__func__);
    return CKR_BUFFER_TOO_SMALL;
  }
  *pulCount = count;
  pSlotList[0] = MOCK_SLOT_ONE_ID;
  // Written only when count was 2, so the capacity check above has already made room for it.
  if (!tokenPresent) pSlotList[1] = MOCK_SLOT_TWO_ID;
  return CKR_OK;
}

CK_RV mock_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) noexcept {
  VESSA_PRECOND(pInfo != nullptr, "info", CKR_ARGUMENTS_BAD);
  if (slotID == MOCK_SLOT_ONE_ID) {
    memcpy(pInfo, &MOCK_INFO_ONE, sizeof(*pInfo));
    return CKR_OK;
  }
  if (slotID == MOCK_SLOT_TWO_ID) {
    memcpy(pInfo, &MOCK_INFO_TWO, sizeof(*pInfo));
    return CKR_OK;
  }
  return CKR_SLOT_ID_INVALID;
}

CK_RV mock_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) noexcept {
  VESSA_PRECOND(pInfo != nullptr, "info != NULL", CKR_ARGUMENTS_BAD);
  if (slotID == MOCK_SLOT_ONE_ID) {
    memcpy(pInfo, &MOCK_TOKEN_ONE, sizeof(*pInfo));
    return CKR_OK;
  }
  // Slot two exists but is empty, which is a different answer from an id that names no slot.
  return slotID == MOCK_SLOT_TWO_ID ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

CK_RV mock_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                              CK_ULONG_PTR pulCount) noexcept {
  VESSA_PRECOND(pulCount != nullptr, "count != NULL", CKR_ARGUMENTS_BAD);
  // The slot is settled before *pulCount is touched, so a refused slot leaves the caller's count
  // as it was.
  if (slotID == MOCK_SLOT_TWO_ID) return CKR_TOKEN_NOT_PRESENT;
  if (slotID != MOCK_SLOT_ONE_ID) return CKR_SLOT_ID_INVALID;
  if (pMechanismList == nullptr) {
    *pulCount = 2;
    return CKR_OK;
  }
  // The 2 here, the two entries written below and both reported counts must change together.
  if (*pulCount < 2) {
    VESSA_UNREACHABLE_REPORT(__func__);
    return CKR_BUFFER_TOO_SMALL;
  }
  pMechanismList[0] = CKM_MOCK_CAPITALIZE;
  pMechanismList[1] = CKM_MOCK_PREFIX;
  *pulCount = 2;
  return CKR_OK;
}

// Only the two listed mechanisms have records; the other mock mechanisms work all the same.
CK_RV mock_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                              CK_MECHANISM_INFO_PTR pInfo) noexcept {
  VESSA_PRECOND(pInfo != nullptr, "info", CKR_ARGUMENTS_BAD);
  // The slot outranks the type: even a listed mechanism gets CKR_TOKEN_NOT_PRESENT at slot two.
  if (slotID == MOCK_SLOT_TWO_ID) return CKR_TOKEN_NOT_PRESENT;
  if (slotID != MOCK_SLOT_ONE_ID) return CKR_SLOT_ID_INVALID;
  if (type == CKM_MOCK_CAPITALIZE) {
    memcpy(pInfo, &MOCK_MECH_CAPITALIZE, sizeof(*pInfo));
    return CKR_OK;
  }
  if (type == CKM_MOCK_PREFIX) {
    memcpy(pInfo, &MOCK_MECH_PREFIX, sizeof(*pInfo));
    return CKR_OK;
  }
  // CKM_MOCK_GENERATE, which mock_C_GenerateKey accepts, ends up here too.
  return CKR_MECHANISM_INVALID;
}

// Never blocks: without CKF_DONT_BLOCK the event is slot 134, at once.
CK_RV mock_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR) noexcept {
  VESSA_PRECOND(pSlot != nullptr, "slot", CKR_ARGUMENTS_BAD);
  // Only this bit is tested and *pSlot stays unwritten, though pSlot must be non-null even for
  // this answer.
  if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
  *pSlot = MOCK_SLOT_TWO_ID;
  return CKR_OK;
}
