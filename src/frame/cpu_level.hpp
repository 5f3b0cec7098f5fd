// The instruction-set check that every module's entry point runs before any
// code compiled for the module's level (entry.cpp and cpu_level.cpp are
// compiled for the baseline x86-64 instruction set).
#pragma once

// The interpreter's object type (PyObject), declared without <Python.h>,
// which entry.cpp does without.
struct _object;

namespace kf {

// Returns 0 when this CPU (and its operating system) supports every
// instruction-set feature of the x86-64 level `level` (2, 3 or 4); otherwise
// sets ImportError naming the module, the level and the missing features, and
// returns -1.
int require_cpu_level(int level, const char* module_full_name) noexcept;

// Features of `level` (and the levels below it) this CPU lacks, as
// ", "-separated names (empty when it has them all); returns the number
// missing.
int missing_cpu_features(int level, char* names, unsigned long size) noexcept;

// The module's initialisation, compiled for its level (defined by KF_MODULE).
_object* level_module_init();

}  // namespace kf
