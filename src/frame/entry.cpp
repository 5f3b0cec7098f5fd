// The module's entry point, compiled for the baseline x86-64 instruction set
// (one copy per module and level, named by KELVO_MODULE).  Importing a level
// this CPU lacks must raise ImportError instead of ending the interpreter on
// an illegal instruction, so the check runs here, before any code compiled
// for the level: the level's objects have no static initialisers (the build
// checks this), so loading the library runs none of their code either.
#include "frame/cpu_level.hpp"

#if defined(__SSE3__) || defined(__AVX__)
#error "entry.cpp must be compiled for the baseline x86-64 instruction set"
#endif
#if !defined(KELVO_MODULE) || !defined(KELVO_MODULE_NAME) || !defined(KELVO_LEVEL) || !defined(KELVO_LEVEL_NUMBER)
#error "KELVO_MODULE, KELVO_MODULE_NAME, KELVO_LEVEL and KELVO_LEVEL_NUMBER name the module and its level"
#endif

#define KF_ENTRY_CAT2(a, b) a##b
#define KF_ENTRY_CAT(a, b) KF_ENTRY_CAT2(a, b)

// As PyMODINIT_FUNC declares it (this file does without <Python.h>).
extern "C" __attribute__((visibility("default"))) _object* KF_ENTRY_CAT(PyInit_, KELVO_MODULE)(void) {
    if (kf::require_cpu_level(KELVO_LEVEL_NUMBER, "kelvo." KELVO_LEVEL "." KELVO_MODULE_NAME) != 0) return nullptr;
    return kf::level_module_init();
}
