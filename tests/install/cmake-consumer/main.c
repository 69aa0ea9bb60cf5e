/* Loads the installed module by the path its CMake package gives and reads the token label. */
#include <dlfcn.h>
#include <stdio.h>
#include <vessa/cryptoki.h>

int main(void) {
  void *handle = dlopen(MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  CK_RV(*get)
  (CK_FUNCTION_LIST_PTR_PTR) =
      (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))dlsym(handle, "C_GetFunctionList");
  CK_FUNCTION_LIST *f = NULL;
  CK_TOKEN_INFO info;
  if (get == NULL || get(&f) != CKR_OK || f->C_GetTokenInfo(52, &info) != CKR_OK) return 2;
  printf("%s: token \"%.10s\"\n", MODULE_PATH, (const char *)info.label);
  return 0;
}
