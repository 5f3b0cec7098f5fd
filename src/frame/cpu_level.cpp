// Instruction-set check of a module's level: CPUID for the features, XGETBV
// for the operating system's support of the AVX and AVX-512 register state.
// Compiled for the baseline x86-64 instruction set (see entry.cpp).
#include "frame/cpu_level.hpp"

#include <Python.h>

#include <cpuid.h>

#include <cstdio>
#include <cstring>

#if defined(__SSE3__) || defined(__AVX__)
#error "cpu_level.cpp must be compiled for the baseline x86-64 instruction set"
#endif

namespace kf {

namespace {

enum Reg { EAX, EBX, ECX, EDX };

// Register state the operating system must save for the feature (XCR0 bits):
// XMM and YMM for AVX, plus the opmask and both ZMM halves for AVX-512.
constexpr unsigned kStateNone = 0;
constexpr unsigned kStateAvx = 0x06;
constexpr unsigned kStateAvx512 = 0xE6;

struct Feature {
    const char* name;
    int level;
    unsigned leaf;
    Reg reg;
    int bit;
    unsigned state;
};

// The features of each level as the x86-64 psABI defines them (each level
// also needs those of the levels below it).
constexpr Feature kFeatures[] = {
    {"SSE3", 2, 1, ECX, 0, kStateNone},
    {"SSSE3", 2, 1, ECX, 9, kStateNone},
    {"SSE4.1", 2, 1, ECX, 19, kStateNone},
    {"SSE4.2", 2, 1, ECX, 20, kStateNone},
    {"POPCNT", 2, 1, ECX, 23, kStateNone},
    {"CX16", 2, 1, ECX, 13, kStateNone},
    {"LAHF", 2, 0x80000001u, ECX, 0, kStateNone},
    {"AVX", 3, 1, ECX, 28, kStateAvx},
    {"AVX2", 3, 7, EBX, 5, kStateAvx},
    {"BMI1", 3, 7, EBX, 3, kStateNone},
    {"BMI2", 3, 7, EBX, 8, kStateNone},
    {"F16C", 3, 1, ECX, 29, kStateAvx},
    {"FMA", 3, 1, ECX, 12, kStateAvx},
    {"LZCNT", 3, 0x80000001u, ECX, 5, kStateNone},
    {"MOVBE", 3, 1, ECX, 22, kStateNone},
    {"OSXSAVE", 3, 1, ECX, 27, kStateNone},
    {"AVX512F", 4, 7, EBX, 16, kStateAvx512},
    {"AVX512BW", 4, 7, EBX, 30, kStateAvx512},
    {"AVX512CD", 4, 7, EBX, 28, kStateAvx512},
    {"AVX512DQ", 4, 7, EBX, 17, kStateAvx512},
    {"AVX512VL", 4, 7, EBX, 31, kStateAvx512},
};

struct CpuInfo {
    unsigned leaf1[4] = {};
    unsigned leaf7[4] = {};
    unsigned ext1[4] = {};
    unsigned xcr0 = 0;  // 0 when the OS does not enable XGETBV
};

CpuInfo read_cpu() noexcept {
    CpuInfo c;
    __get_cpuid_count(1, 0, &c.leaf1[EAX], &c.leaf1[EBX], &c.leaf1[ECX], &c.leaf1[EDX]);
    __get_cpuid_count(7, 0, &c.leaf7[EAX], &c.leaf7[EBX], &c.leaf7[ECX], &c.leaf7[EDX]);
    __get_cpuid_count(0x80000001u, 0, &c.ext1[EAX], &c.ext1[EBX], &c.ext1[ECX], &c.ext1[EDX]);
    if (c.leaf1[ECX] & (1u << 27)) {  // OSXSAVE: XGETBV is enabled
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        c.xcr0 = lo;
    }
    return c;
}

// 0: present; 1: absent; 2: present, but its register state is not enabled.
int feature_status(const CpuInfo& c, const Feature& f) noexcept {
    const unsigned* regs = f.leaf == 1 ? c.leaf1 : f.leaf == 7 ? c.leaf7 : c.ext1;
    if (!(regs[f.reg] & (1u << f.bit))) return 1;
    if ((c.xcr0 & f.state) != f.state) return 2;
    return 0;
}

}  // namespace

int missing_cpu_features(int level, char* names, unsigned long size) noexcept {
    const CpuInfo c = read_cpu();
    int missing = 0;
    std::size_t used = 0;
    if (size) names[0] = '\0';
    for (const Feature& f : kFeatures) {
        if (f.level > level) continue;
        const int status = feature_status(c, f);
        if (status == 0) continue;
        ++missing;
        if (used < size) {
            int n = std::snprintf(names + used, size - used, "%s%s%s", missing > 1 ? ", " : "", f.name,
                                  status == 2 ? " (its registers are not enabled by the operating system)" : "");
            if (n > 0) used += static_cast<std::size_t>(n);
        }
    }
    return missing;
}

int require_cpu_level(int level, const char* module_full_name) noexcept {
    char names[1024];
    if (missing_cpu_features(level, names, sizeof names) == 0) return 0;
    int best = 0;
    for (int lower = level - 1; lower >= 2 && best == 0; --lower) {
        char ignored[8];
        if (missing_cpu_features(lower, ignored, sizeof ignored) == 0) best = lower;
    }
    char advice[160];
    if (best) std::snprintf(advice, sizeof advice, "import kelvo.x86_64_v%d, the highest level it supports", best);
    else std::snprintf(advice, sizeof advice, "it supports none of kelvo's levels");
    char text[1400];
    std::snprintf(text, sizeof text,
                  "%s is built for the x86-64-v%d instruction set, and this CPU lacks %s (%s)", module_full_name,
                  level, names, advice);
    PyObject* message = PyUnicode_FromString(text);
    PyObject* name = PyUnicode_FromString(module_full_name);
    if (message && name) PyErr_SetImportError(message, name, nullptr);
    Py_XDECREF(message);
    Py_XDECREF(name);
    return -1;
}

}  // namespace kf
