/* Links the installed static library, adds a token object through the module-level hook and
 * finds it through the token's function list; prints the installed version last. */
#include <stdio.h>
#include <string.h>
#include <vessa/cryptoki-ext.h>
#include <vessa/mock.h>
#include <vessa/version.h>

int main(void) {
  CK_FUNCTION_LIST *f = &mock_module;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  char label[] = "installed";
  CK_OBJECT_CLASS klass = CKO_DATA;
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_LABEL, label, sizeof label - 1},
                           {CKA_INVALID, NULL, 0}};
  CK_ATTRIBUTE wanted[] = {{CKA_LABEL, label, sizeof label - 1}};

  if (f->C_Initialize(NULL) != CKR_OK) return 1;
  mock_module_add_object(MOCK_SLOT_ONE_ID, object);
  if (f->C_OpenSession(MOCK_SLOT_ONE_ID, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK)
    return 2;
  if (f->C_FindObjectsInit(session, wanted, 1) != CKR_OK) return 3;
  if (f->C_FindObjects(session, found, 4, &count) != CKR_OK || count != 1) return 4;
  printf("found object %lu labelled %s\n", found[0], label);
  f->C_FindObjectsFinal(session);
  printf("vessa %s\n", VESSA_VERSION);
  return f->C_Finalize(NULL) == CKR_OK ? 0 : 5;
}
