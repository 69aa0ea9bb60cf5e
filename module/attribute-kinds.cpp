// The kinds of the attributes the objects file may give.
#include "attribute-kinds.h"

namespace {

// Maps an attribute type to the way its value is written and to the names a number may take.
// kind_of goes from single types in a switch to the trust range, then the boolean and number
// tables, and answers bytes for whatever is left. The first match wins. It reads nothing but
// constants, so calls need no order and no lock.
constexpr CK_ATTRIBUTE_TYPE boolean_types[] = {
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_TRUSTED,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_COPYABLE,
    CKA_DESTROYABLE,
    CKA_SECONDARY_AUTH,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_OTP_USER_FRIENDLY_MODE,
    CKA_RESET_ON_INIT,
    CKA_HAS_RESET,
    CKA_COLOR,
    CKA_NSS_MOZILLA_CA_POLICY,
    CKA_TRUST_STEP_UP_APPROVED,
    CKA_X_DISTRUSTED,
    CKA_X_CRITICAL,
};
// Plain numbers: kind_of returns them with neither table nor prefix, so they take no constant's
// name.
constexpr CK_ATTRIBUTE_TYPE number_types[] = {
    CKA_MODULUS_BITS, CKA_PRIME_BITS,        CKA_SUB_PRIME_BITS, CKA_VALUE_BITS,     CKA_VALUE_LEN,
    CKA_OTP_LENGTH,   CKA_OTP_TIME_INTERVAL, CKA_AUTH_PIN_FLAGS, CKA_PIXEL_X,        CKA_PIXEL_Y,
    CKA_RESOLUTION,   CKA_CHAR_ROWS,         CKA_CHAR_COLUMNS,   CKA_BITS_PER_PIXEL,
};

}  // namespace

kind_info kind_of(CK_ATTRIBUTE_TYPE type) noexcept {
  constexpr vessa_constant_family none = VESSA_CONSTANT_FAMILIES;
  switch (type) {
    case CKA_CLASS:
      return {kind::number, VESSA_CONSTANT_CLASSES, "CKO_", "CKO_"};
    case CKA_CERTIFICATE_TYPE:
      return {kind::number, VESSA_CONSTANT_CERTS, "CKC_", "CKC_"};
    case CKA_CERTIFICATE_CATEGORY:
      return {kind::number, VESSA_CONSTANT_CATEGORIES, "CK_CERTIFICATE_CATEGORY_", "category"};
    // No table here, yet names still work: the prefix alone admits the header's names that start
    // so.
    case CKA_JAVA_MIDP_SECURITY_DOMAIN:
      return {kind::number, none, "CK_SECURITY_DOMAIN_", "CK_SECURITY_DOMAIN_"};
    case CKA_KEY_TYPE:
      return {kind::number, VESSA_CONSTANT_KEYS, "CKK_", "CKK_"};
    case CKA_KEY_GEN_MECHANISM:
    case CKA_MECHANISM_TYPE:
    case CKA_NAME_HASH_ALGORITHM:
      return {kind::number, VESSA_CONSTANT_MECHANISMS, "CKM_", "CKM_"};
    case CKA_HW_FEATURE_TYPE:
      return {kind::number, none, "CKH_", "CKH_"};
    case CKA_OTP_FORMAT:
      return {kind::number, none, "CK_OTP_FORMAT_", "CK_OTP_FORMAT_"};
    case CKA_OTP_CHALLENGE_REQUIREMENT:
    case CKA_OTP_TIME_REQUIREMENT:
    case CKA_OTP_COUNTER_REQUIREMENT:
    case CKA_OTP_PIN_REQUIREMENT:
      return {kind::number, none, "CK_OTP_PARAM_", "CK_OTP_PARAM_"};
    // The reverse case: a table but a null prefix, so CKT_ only tells reasons what the names look
    // like.
    case CKA_X_ASSERTION_TYPE:
      return {kind::number, VESSA_CONSTANT_ASSERTS, nullptr, "CKT_"};
    case CKA_ALLOWED_MECHANISMS:
      return {kind::mechanisms, VESSA_CONSTANT_MECHANISMS, "CKM_", "CKM_"};
    // Arrays of attributes hold pointers, which no file can give.
    case CKA_WRAP_TEMPLATE:
    case CKA_UNWRAP_TEMPLATE:
    case CKA_DERIVE_TEMPLATE:
      return {kind::refused, none, nullptr, nullptr};
    default:
      break;
  }
  // Both ends are included. This test runs before the tables, so a boolean type added inside the
  // range would never reach boolean_types.
  if (type >= CKA_TRUST_DIGITAL_SIGNATURE && type <= CKA_TRUST_TIME_STAMPING)
    return {kind::number, VESSA_CONSTANT_TRUSTS, nullptr, "CKT_"};
  for (CK_ATTRIBUTE_TYPE t : boolean_types) {
    if (t == type) return {kind::boolean, none, nullptr, nullptr};
  }
  for (CK_ATTRIBUTE_TYPE t : number_types) {
    if (t == type) return {kind::number, none, nullptr, nullptr};
  }
  // A numeric or boolean type missing from the tables lands here and is taken as bytes, with no
  // error.
  return {kind::bytes, none, nullptr, nullptr};
}
