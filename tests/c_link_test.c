/* Every public header compiles as C, and a C program links the library. */
#include <stdio.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>
#include <vessa/cryptoki.h>
#include <vessa/version.h>

#include "array.h"
#include "attrs-format.h"
#include "attrs.h"
#include "buffer.h"
#include "compat.h"
#include "constants.h"
#include "debug.h"
#include "dict.h"
#include "format.h"
#include "hash.h"
#include "mock.h"

/* A consumer's own globals with the names the token uses inside: the library must not define
 * them too, or this program would not link. */
int logged_in, the_pin, n_the_pin, the_sessions, the_objects, unique_identifier, init_mutex;
int pkcs11_initialized, debug_strict, debug_keys;
int find_session(void) { return 0; }
int lookup_object(void) { return 0; }
int allocate_handle(void) { return 0; }

int main(void) {
  CK_INFO info;
  CK_FUNCTION_LIST *list = &mock_module;
  if (list->C_GetInfo(&info) != CKR_OK) return 1;
  if (memcmp(info.manufacturerID, "MOCK MANUFACTURER ", 18) != 0) return 2;
  if (find_session() + lookup_object() + allocate_handle() + logged_in != 0) return 3;
  printf("c_link_test: ok (vessa %s)\n", VESSA_VERSION);
  return 0;
}
