/* Every public header compiles as C, and a C program links the library. */
#include <stdio.h>
#include <string.h>

#include <vessa/cryptoki.h>
#include <vessa/cryptoki-ext.h>
#include <vessa/version.h>

#include "array.h"
#include "attrs-format.h"
#include "attrs.h"
#include "buffer.h"
#include "compat.h"
#include "constants.h"
#include "debug.h"
#include "dict.h"
#include "hash.h"
#include "mock.h"

int main(void) {
  CK_INFO info;
  CK_FUNCTION_LIST *list = &mock_module;
  if (list->C_GetInfo(&info) != CKR_OK) return 1;
  if (memcmp(info.manufacturerID, "MOCK MANUFACTURER ", 18) != 0) return 2;
  printf("c_link_test: ok (vessa %s)\n", VESSA_VERSION);
  return 0;
}
