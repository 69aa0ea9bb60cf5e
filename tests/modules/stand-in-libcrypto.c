/* A stand-in for libcrypto.so.3, found first through LD_LIBRARY_PATH, for the module's refusals
 * of a library it cannot use: built with VESSA_STAND_IN_VERSION it reports that version and has
 * nothing else; built without, it has no function at all. */
#ifdef VESSA_STAND_IN_VERSION
__attribute__((visibility("default"))) unsigned long OpenSSL_version_num(void) {
  return VESSA_STAND_IN_VERSION;
}
#else
int vessa_stand_in_libcrypto(void) { return 0; }
#endif
