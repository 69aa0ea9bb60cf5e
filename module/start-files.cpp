// Names the C start files (crti.o, crtbeginS.o) call when they are defined: gprof's start hook
// and libitm's registry of transactional-memory clones. Both refer to them weakly, so that left
// undefined they would be asked of every object in the process at every load, a search that
// finds nothing anywhere (the loader binds them even though nothing calls them). Defined here,
// hidden, they are bound when the module is linked. The module is never built for gprof and
// holds no clones, so crtbeginS.o, which calls the registry only for a non-empty clone table,
// never calls these two, and the hook has nothing to start.
#include <stddef.h>

#define VESSA_START_FILE_NAME extern "C" __attribute__((visibility("hidden")))

VESSA_START_FILE_NAME void __gmon_start__() noexcept {}
VESSA_START_FILE_NAME void _ITM_registerTMCloneTable(void *, size_t) noexcept {}
VESSA_START_FILE_NAME void _ITM_deregisterTMCloneTable(void *) noexcept {}
