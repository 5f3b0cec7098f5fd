// The binding frame shared by every module: conversions, function objects,
// variant choice, error translation, parallel-region error hand-over and
// module initialisation.  Built once per level and linked into each module of
// that level (every symbol is hidden), so every static here is the module's
// own; the module's name comes from its ModuleSpec at initialisation.
#include "frame/binding.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ios>
#include <limits>
#include <mutex>
#include <sched.h>
#include <typeinfo>
#include <unordered_map>

#include <immintrin.h>

#ifndef KELVO_LEVEL
#error "KELVO_LEVEL must name the build's level"
#endif

namespace kf {

namespace {

// "kelvo.<level>.<module>" and "src/<module>/module.cpp", set by module_init
// (plain arrays: the frame has no dynamic initialisers, see entry.cpp).
char kFullName[96] = "kelvo." KELVO_LEVEL ".?";
// Both buffers hold placeholder text until module_init formats the real names into them. Every
// user reads them at call time, so tracebacks, code objects and error messages made before
// module_init would carry the question mark.
char kSourceFile[96] = "src/?/module.cpp";

// Module-wide state.
std::int64_t g_interpreter_id = -1;
// Set by module_exec, which takes its own reference, and cleared by exec_fail. A non-null value
// means that initialisation has started, not that it has finished: module_create hands this object
// out again and module_exec refuses any other module while it is set.
PyObject* g_module = nullptr;       // recorded module object (owned)
// Valid only as long as g_module is held, so the two are set and cleared together. new_function
// and add_traceback read it as the globals of what they build.
PyObject* g_module_dict = nullptr;  // borrowed from g_module
// Kept by pointer, and each function object points to a FunctionDesc inside it, so the spec has to
// outlive the module and all its functions.
ModuleSpec* g_spec = nullptr;
// Holds its reference for the rest of the process once found. It stays null when numpy cannot be
// imported, and then type_argument relies on the buffer protocol alone.
PyObject* g_ndarray = nullptr;  // numpy.ndarray, looked up at the first variant call
bool g_ndarray_looked_up = false;

// Interned strings.
PyObject* s_dtype = nullptr;
// The four strings are created together in module_exec, so the test of s_dtype there stands for
// all of them.
PyObject* s_kind = nullptr;
PyObject* s_itemsize = nullptr;
PyObject* s_ndim = nullptr;

}  // namespace

const char* module_full_name() noexcept { return kFullName; }
PyObject* module_dict() noexcept { return g_module_dict; }

// ---------------------------------------------------------------------------
// Errors

void translate_current_exception() noexcept {
    // A Python error that is already set wins over the C++ exception, which is then dropped. This
    // is how raise and raise_format keep their own type and message: they set the error first and
    // throw python_error merely to unwind.
    if (PyErr_Occurred()) return;
    try {
        // Rethrows the exception being handled so that the clauses below can sort it by type. The
        // function must therefore be called from inside a catch block; with no active exception
        // this statement ends the process. The Python calls also need the GIL.
        throw;
    } catch (const python_error&) {
        // python_error carries no text of its own. Reaching this line with no Python error set
        // means the thrower set none, so a generic one is supplied rather than returning failure
        // without an exception.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    } catch (const py_exception& e) {
        PyErr_SetString(e.type, e.what());
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        // This base class has to come after the specific clauses, since the first matching clause
        // is taken. Standard exceptions without a clause of their own end here, for example
        // std::length_error becomes RuntimeError.
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Does not return. The error has to be set before the throw, because translate_current_exception
// would otherwise replace it with the generic RuntimeError.
void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw python_error{};
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    throw python_error{};
}

bool holds_gil() noexcept {
    // The thread state that holds the lock belongs to this thread exactly
    // when this thread holds it; unlike PyGILState_Check this stays exact
    // once sub-interpreters exist.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    // No thread state is current, so nobody holds the lock, and this thread cannot either.
    if (current == nullptr) return false;
    if (current == PyGILState_GetThisThreadState()) return true;
    // A thread may run under a thread state other than the one the PyGILState functions know, as
    // happens with sub-interpreters. Comparing the operating system's thread identity covers that
    // case.
    return current->thread_id == PyThread_get_thread_ident();
}

unsigned team_limit() noexcept {
    // Computed at the first call and then fixed, so later changes to the OpenMP settings are not
    // seen. With 8 processors and a thread limit of 4 the result is 4; with a processor count of 0
    // it is 1, so callers never get an empty team.
    static const unsigned limit = [] {
        int procs = omp_get_num_procs();
        int cap = procs > 0 ? procs : 1;
        int thread_limit = omp_get_thread_limit();
        if (thread_limit > 0 && thread_limit < cap) cap = thread_limit;
        return static_cast<unsigned>(cap);
    }();
    return limit;
}

RegionError::~RegionError() {
    // References remain here when an error was recorded but raise_if_failed did not take it. A
    // record without an error skips the lock altogether.
    if (type_ || value_ || traceback_) {
        Locked lock;
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }
}

// To be called from a catch block, by any thread of the region. The lock is taken before the
// translation because that step already touches the Python error state.
void RegionError::record_current() noexcept {
    Locked lock;
    translate_current_exception();
    record_pending_locked();
}

// The caller must hold the lock and have the error pending on its own thread state. Afterwards
// nothing is pending there: the error has either moved into this record or been dropped.
void RegionError::record_pending_locked() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // Guarantees that a recorded failure has a type, which raise_if_failed uses as its sign that
    // something failed.
    if (!type) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
        PyErr_Fetch(&type, &value, &traceback);
    }
    // The first error wins. With several failing shares, the one that gets the lock first is kept
    // and the others release their references below.
    if (status_.load(std::memory_order_relaxed) == 0 && !type_) {
        type_ = type;
        value_ = value;
        traceback_ = traceback;
        // Stored after the three pointers with release order, so a thread that reads the non-zero
        // status with acquire order also sees them filled in. The lock orders the writers among
        // themselves, hence the relaxed load above.
        status_.store(4, std::memory_order_release);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
}

// Meant for the calling thread once the region has ended and with the GIL held, since it reads the
// fields without taking the lock.
void RegionError::raise_if_failed() {
    if (!type_) return;
    PyErr_Restore(type_, value_, traceback_);
    // PyErr_Restore has taken over the three references. Without clearing the fields the
    // destructor would release them a second time.
    type_ = value_ = traceback_ = nullptr;
    throw python_error{};
}

namespace {

// The end of a region, as the team's threads reach it.  The kernel may wake
// two of the team's threads onto one CPU while another CPU stays idle (seen
// in scheduler traces of a virtual machine: both then wait for the 4 ms tick,
// since the runtime's barriers spin).  So a thread that is done yields its
// CPU while it waits, and a thread that finds its CPU already taken by
// another of the team moves to a CPU of its affinity mask that no team
// thread has taken, then gets its mask back.  The moved thread stays where
// it went, so the next regions start apart too.
struct TeamEnd {
    static constexpr unsigned kWords = 16;  // CPUs 0 .. 1023 are tracked
    alignas(64) std::atomic<unsigned> arrived{0};
    std::atomic<unsigned> moving{0};
    alignas(64) std::atomic<std::uint64_t> cpus[kWords] = {};

    // Marks `cpu` as taken; false when another thread of the team took it.
    bool take(int cpu) noexcept {
        // A CPU number that cannot be tracked, including the -1 that sched_getcpu returns on
        // failure, counts as free. Such a thread is never considered crowded and does not try to
        // move.
        if (cpu < 0 || static_cast<unsigned>(cpu) >= kWords * 64) return true;
        // CPU 70 is bit 6 of word 1: 70 >> 6 is 1 and 70 & 63 is 6. The fetch_or marks and tests
        // in one step, so of two threads on the same CPU exactly one finds the bit clear and gets
        // true.
        const std::uint64_t bit = std::uint64_t{1} << (cpu & 63);
        return (cpus[cpu >> 6].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
    }
};

// Spins a few microseconds, then gives the CPU away until `done()` holds,
// for at most about 2 ms: a team still unfinished then has shares of uneven
// length, and its threads go on to the runtime's barrier, which waits for
// them and lets the waiting ones sleep.  False when it gave up.
template <class F>
bool wait_yielding(F done) noexcept {
    using clock = std::chrono::steady_clock;
    // Given its real value at iteration 256. Earlier iterations do not read the clock, so a short
    // wait costs nothing but pauses.
    clock::time_point until{};
    for (unsigned k = 0; !done(); ++k) {
        if (k < 256) {
            _mm_pause();
            continue;
        }
        const clock::time_point now = clock::now();
        // The time limit runs from the end of the spinning phase. The condition is tested again
        // before each later look at the clock, so false means it did not hold at the last test,
        // not that it can no longer come true.
        if (k == 256) until = now + std::chrono::milliseconds(2);
        else if (now >= until) return false;
        sched_yield();
    }
    return true;
}

// Runs on the crowded thread itself: process id 0 in the affinity calls means the calling thread.
// Failure at any step leaves the thread where it is, which costs speed but not correctness.
void move_to_untaken_cpu(TeamEnd& end) noexcept {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    for (unsigned c = 0; c < TeamEnd::kWords * 64 && c < CPU_SETSIZE; ++c) {
        // The mask is tested first so that a forbidden CPU is not marked. take() claims the CPU as
        // well as testing it, which keeps two crowded threads from choosing the same one.
        if (!CPU_ISSET(c, &mask) || !end.take(static_cast<int>(c))) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        // Narrowing the mask to one CPU forces the kernel to migrate the thread; restoring the
        // full mask at once lets the scheduler place it freely again later. If the first call
        // fails the mask was not changed, so there is nothing to restore.
        if (sched_setaffinity(0, sizeof one, &one) == 0) sched_setaffinity(0, sizeof mask, &mask);
        return;
    }
}

// Each thread of the team calls this once, after its last share. Take four threads on CPUs 0, 1, 1
// and 3: the second one to mark CPU 1 is crowded, waits until all four have arrived, then claims
// CPU 2 if its mask allows it.
void finish_share_of_team(TeamEnd& end, unsigned granted) noexcept {
    const bool crowded = !end.take(sched_getcpu());
    // Must precede the arrival count. A thread that sees the full count then also sees this
    // increment, so it cannot pass the last wait while a crowded thread has yet to move.
    if (crowded) end.moving.fetch_add(1, std::memory_order_acq_rel);
    end.arrived.fetch_add(1, std::memory_order_acq_rel);
    const bool all = wait_yielding([&] { return end.arrived.load(std::memory_order_acquire) == granted; });
    if (crowded) {
        // Only once every thread has marked its CPU: an unmarked one may
        // still be working.
        if (all) move_to_untaken_cpu(end);
        // Lowered even when the wait above gave up and no move was tried; otherwise the rest of
        // the team would sit out its whole time limit.
        end.moving.fetch_sub(1, std::memory_order_acq_rel);
    }
    // The threads that shared a CPU with a moving one let it run first.
    wait_yielding([&] { return end.moving.load(std::memory_order_acquire) == 0; });
}

}  // namespace

// Runs share numbers 0 to T-1, each exactly once, and returns when all are done. Failures do not
// come back as exceptions: they are collected in err, and the caller has to ask it afterwards.
void run_shares_erased(unsigned T, RegionError& err, ShareFn share, void* context) noexcept {
    if (T == 0) return;
    // An exception must not leave an OpenMP region, so each share is caught on the thread that ran
    // it. A failed share does not cancel the others; the remaining ones still run.
    auto one = [&](unsigned t, unsigned worker) {
        try {
            share(context, t, worker);
        } catch (...) {
            err.record_current();
        }
    };
    unsigned team = team_size(T);
    if (team <= 1) {
        // The serial path avoids starting a region. All shares run in order on the calling thread
        // as worker 0, so per-worker storage needs a single slot here.
        for (unsigned t = 0; t < T; ++t) one(t, 0);
        return;
    }
    // Lives on the caller's stack and is shared by the team. The barrier that ends the parallel
    // region keeps it alive until the last thread has left finish_share_of_team.
    TeamEnd end;
#pragma omp parallel num_threads(team)
    {
        // The runtime may grant fewer threads than requested, so the stride uses the real count.
        // With T = 5 and 2 threads, worker 0 runs shares 0, 2 and 4 and worker 1 runs 1 and 3.
        // Striding by the requested size would leave shares out.
        unsigned granted = static_cast<unsigned>(omp_get_num_threads());
        unsigned worker = static_cast<unsigned>(omp_get_thread_num());
        for (unsigned t = worker; t < T; t += granted) one(t, worker);
        if (granted > 1) finish_share_of_team(end, granted);
    }
}

void check_signals_in_region() {
    // Thread 0 of a region is the thread that entered it, and Python runs signal handlers on its
    // main thread alone, so the other workers return without touching the GIL. Outside a region
    // the number is 0 too, and the check runs.
    if (omp_get_thread_num() != 0) return;
    PyGILState_STATE state = PyGILState_Ensure();
    int rc = PyErr_CheckSignals();
    if (rc != 0) {
        // Keep the exception on this (the calling) thread's state; the
        // region's error record fetches it.
        PyGILState_Release(state);
        throw python_error{};
    }
    PyGILState_Release(state);
}

// ---------------------------------------------------------------------------
// Traceback entries

void add_traceback(const char* function, int line) {
    // Filled as errors occur and never emptied, so each function and line pair costs one code
    // object for the life of the process. The map has no lock of its own; callers hold the GIL.
    static std::unordered_map<std::string, PyObject*> codes;  // per function and line
    std::string key = std::string(function) + ":" + std::to_string(line);
    PyObject *type, *value, *tb;
    // The pending exception is set aside because the object creation below must not run with an
    // error set. Every way out puts it back, so a failure to build the entry costs the entry but
    // not the original error.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* code = nullptr;
    auto it = codes.find(key);
    if (it != codes.end()) {
        code = it->second;
    } else {
        // The empty code object has the wanted line as its first line, and this is what makes the
        // traceback show it.
        code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(kSourceFile, function, line));
        if (code) codes.emplace(key, code);
    }
    if (!code) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    // Before the module dict exists, the globals of the running Python code serve instead, and
    // failing that an empty dict. A frame cannot be made without some globals.
    PyObject* globals = g_module_dict ? g_module_dict : PyEval_GetGlobals();
    PyObject* temp_globals = nullptr;
    if (!globals) globals = temp_globals = PyDict_New();
    PyFrameObject* frame =
        globals ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr) : nullptr;
    // The frame holds its own reference to its globals by now, so the temporary dict can go
    // whether or not the frame was made.
    Py_XDECREF(temp_globals);
    if (!frame) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    // Restored before the next call, which prepends the new frame to the traceback of the
    // exception that is pending at that moment.
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// Declared types

std::string declared_type(const ParamDesc& d) {
    // Builds the spelling from the descriptor: a read-only two-dimensional array whose word is
    // double gives "const double[:, ::1]", a one-dimensional writable one "double[::1]". A scalar
    // is just its word.
    std::string s;
    if (d.kind == Kind::Array) {
        if (d.readonly) s += "const ";
        s += d.elem.word;
        s += d.ndim == 2 ? "[:, ::1]" : "[::1]";
    } else {
        s = d.elem.word;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Buffers

ArgBuffers::~ArgBuffers() {
    // Releases the committed buffers. One that acquire_view rejected was released there and is not
    // counted in count_.
    for (int i = 0; i < count_; ++i) PyBuffer_Release(&buffers_[i]);
}

// Offers the next free slot without counting it, so a failed acquisition leaves nothing to undo
// and the same slot is offered again. Returns null when all kMax slots are in use.
Py_buffer* ArgBuffers::next() {
    if (count_ >= kMax) return nullptr;
    return &buffers_[count_];
}

namespace {

// The result of reading a format: group and size are compared with the declared element, while the
// text serves error messages. Comparing these instead of the letter lets 'l' and 'q' both match a
// 64-bit signed element where long has 8 bytes.
struct FormatElem {
    Group group;
    int size;
    const char* describe;  // how messages spell it (quoted or not)
    bool quoted;
};

// Parses a buffer format: optional byte-order prefix and one element code.
// Returns false with ValueError set for formats that cannot be parsed.
bool parse_format(const char* fmt, FormatElem* out) {
    // The buffer protocol defines a null format as unsigned bytes.
    if (!fmt) fmt = "B";
    const char* p = fmt;
    if (*p == '@' || *p == '=' || *p == '<' || *p == '^') {
        ++p;
    } else if (*p == '>' || *p == '!') {
        PyErr_SetString(PyExc_ValueError, "Big-endian buffer not supported on little-endian compiler");
        return false;
    }
    char c = *p;
    // What an unrecognised code leaves behind. Group::None is not an error here: acquire_view
    // reports it as a dtype mismatch and quotes this text as what it got.
    FormatElem e{Group::None, 0, "unparsable format string", false};
    switch (c) {
        case '\0': e = {Group::None, 0, "end", false}; break;
        case '?': e = {Group::Unsigned, 1, "bool", true}; break;
        case 'c': e = {Group::Char, 1, "char", true}; break;
        case 'b': e = {Group::Signed, 1, "signed char", true}; break;
        case 'B': e = {Group::Unsigned, 1, "unsigned char", true}; break;
        case 'h': e = {Group::Signed, sizeof(short), "short", true}; break;
        case 'H': e = {Group::Unsigned, sizeof(short), "unsigned short", true}; break;
        case 'i': e = {Group::Signed, sizeof(int), "int", true}; break;
        case 'I': e = {Group::Unsigned, sizeof(int), "unsigned int", true}; break;
        case 'l': e = {Group::Signed, sizeof(long), "long", true}; break;
        case 'L': e = {Group::Unsigned, sizeof(long), "unsigned long", true}; break;
        case 'q': e = {Group::Signed, sizeof(long long), "long long", true}; break;
        case 'Q': e = {Group::Unsigned, sizeof(long long), "unsigned long long", true}; break;
        case 'f': e = {Group::Float, sizeof(float), "float", true}; break;
        case 'd': e = {Group::Float, sizeof(double), "double", true}; break;
        case 'g': e = {Group::Float, sizeof(long double), "long double", true}; break;
        case 'Z':
            // Complex numbers take two characters, 'Z' and the code of their parts, and their size
            // covers both parts. Any other second character keeps the unparsable default.
            switch (p[1]) {
                case 'f': e = {Group::Complex, 2 * sizeof(float), "complex float", true}; break;
                case 'd': e = {Group::Complex, 2 * sizeof(double), "complex double", true}; break;
                case 'g': e = {Group::Complex, 2 * sizeof(long double), "complex long double", true}; break;
                default: break;
            }
            break;
        case 's':
        case 'p': e = {Group::Signed, 1, "a string", false}; break;
        case 'O': e = {Group::Object, sizeof(void*), "Python object", false}; break;
        case 'P': e = {Group::Pointer, sizeof(void*), "a pointer", false}; break;
        case 'T': e = {Group::Struct, 0, "a struct", false}; break;
        default:
            if (c >= '0' && c <= '9') {
                PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", c);
                return false;
            }
            break;
    }
    *out = e;
    return true;
}

}  // namespace

// On success the buffer belongs to held, which releases it when destroyed, so data and shape may
// be used as long as held lives. On failure a Python error is set and the buffer has already been
// released. None succeeds with a null pointer and zero extents, so callers must handle that case.
bool acquire_view(PyObject* obj, const ParamDesc& d, ArgBuffers& held, void** data, std::int64_t* shape,
                  const char* name) {
    if (obj == Py_None) {
        *data = nullptr;
        for (int i = 0; i < d.ndim; ++i) shape[i] = 0;
        return true;
    }
    Py_buffer* buf = held.next();
    if (!buf) {
        PyErr_SetString(PyExc_RuntimeError, "too many buffers in one call");
        return false;
    }
    int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;
    // Asking for write access just for non-const parameters lets read-only exporters, such as
    // bytes, be passed where the declaration is const.
    if (!d.readonly) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, buf, flags) != 0) return false;
    // For failures after PyObject_GetBuffer succeeded: the buffer is not committed yet, so held
    // would not release it.
    auto fail = [&]() {
        PyBuffer_Release(buf);
        return false;
    };
    if (buf->ndim != d.ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", d.ndim,
                     buf->ndim);
        return fail();
    }
    FormatElem fe;
    if (!parse_format(buf->format, &fe)) return fail();
    bool same = fe.group == d.elem.group && fe.size == d.elem.size;
    // Plain char matches any recognised element of the same size, whatever its sign: a buffer of
    // format 'B' is accepted for a one-byte char parameter, while a signed element against an
    // unsigned one of equal size is refused.
    bool char_match = (fe.group == Group::Char || d.elem.group == Group::Char) && fe.size == d.elem.size &&
                      fe.group != Group::None;
    if (!same && !char_match) {
        std::string expected = std::string(d.readonly ? "const " : "") + d.elem.word;
        std::string got = fe.quoted ? "'" + std::string(fe.describe) + "'" : std::string(fe.describe);
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'", expected.c_str(), "'",
                     got.c_str());
        return fail();
    }
    // The size derived from the format letter and the one the exporter states are independent, and
    // both must agree with the declaration, because shape and address arithmetic uses the element
    // size.
    if (buf->itemsize != d.elem.size) {
        std::string expected = std::string(d.readonly ? "const " : "") + d.elem.word;
        PyErr_Format(PyExc_ValueError, "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(buf->itemsize), buf->itemsize > 1 ? "s" : "", expected.c_str(),
                     static_cast<size_t>(d.elem.size), d.elem.size > 1 ? "s" : "");
        return fail();
    }
    // An empty buffer has no element to reach, so its strides are not examined.
    if (buf->len > 0 && buf->strides) {
        for (int dim = 0; dim < buf->ndim; ++dim) {
            // A non-negative suboffset means that the dimension is reached through stored
            // pointers, which plain index arithmetic cannot follow.
            if (buf->suboffsets && buf->suboffsets[dim] >= 0) {
                PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", dim);
                return fail();
            }
        }
        // Walks from the last dimension to the first, keeping the stride a packed array would
        // have. For shape (3, 4) with 8-byte elements that is 8 for the last dimension, then 8 * 4
        // = 32 for the first. Dimensions of extent 1 are not compared, since their stride is never
        // stepped over.
        Py_ssize_t expected = buf->itemsize;
        for (int dim = buf->ndim - 1; dim >= 0; --dim) {
            if (buf->shape[dim] > 1) {
                if (dim == buf->ndim - 1 && buf->strides[dim] != buf->itemsize) {
                    PyErr_SetString(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
                    return fail();
                }
                if (buf->strides[dim] != expected) {
                    PyErr_SetString(PyExc_ValueError, "Buffer not C contiguous.");
                    return fail();
                }
            }
            expected *= buf->shape[dim];
        }
    }
    // Kernels load elements with typed, aligned loads.
    if (name && buf->len > 0 && reinterpret_cast<std::uintptr_t>(buf->buf) % static_cast<std::uintptr_t>(buf->itemsize) != 0) {
        PyErr_Format(PyExc_ValueError, "%s is not aligned to its %zd-byte elements (address %p)", name, buf->itemsize,
                     buf->buf);
        return fail();
    }
    // The last step that can fail is behind us. From here held releases the buffer, so calling
    // fail() after this line would release it twice.
    held.commit();
    *data = buf->buf;
    // An exporter may leave shape null for flat data. The first extent is then the byte length
    // divided by the item size, for example 80 / 8 = 10, and further extents are 1.
    for (int i = 0; i < d.ndim; ++i) shape[i] = buf->shape ? buf->shape[i] : (i == 0 ? buf->len / buf->itemsize : 1);
    if (buf->len == 0 && *data == nullptr) *data = nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// Scalars

namespace {

// An int (new reference) from any object: ints directly, others through
// __int__.
PyObject* as_int(PyObject* obj) {
    // Includes bool and other subclasses of int, which are used as they are without calling
    // __int__.
    if (PyLong_Check(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    // Looks at the type's slot directly. A float has it, so 3.7 is accepted and becomes 3, while a
    // str has none and is refused.
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* result = nb->nb_int(obj);
    if (!result) return nullptr;
    if (PyLong_CheckExact(result)) return result;
    if (PyLong_Check(result)) {
        // The subclass instance is still accepted after the warning. The call fails here just when
        // the warning filters turn the warning into an exception.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
                             "subclass of int is deprecated, and may be removed in a future version of Python.",
                             Py_TYPE(result)->tp_name) != 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return nullptr;
}

}  // namespace

namespace {

// Reads an int (or anything with __int__) as a 64-bit value of the given
// signedness, then checks it against [lo, hi].
template <class T>
bool convert_integer(PyObject* obj, T* out, const char* negative_text, const char* too_large_text) {
    // An owned reference in every case, released once at the end, which is why the branches below
    // record failure in ok instead of returning. *out keeps its old value on failure.
    PyObject* v = as_int(obj);
    if (!v) return false;
    bool ok = true;
    if constexpr (std::is_unsigned_v<T>) {
        // Tested before the conversion so that a negative number gets the caller's text instead of
        // the interpreter's own message.
        if (_PyLong_Sign(v) < 0) {
            PyErr_SetString(PyExc_OverflowError, negative_text);
            ok = false;
        } else {
            unsigned long long x = PyLong_AsUnsignedLongLong(v);
            // The error value is also the largest valid 64-bit number, so the pending error
            // decides. For a 32-bit target, 2**32 fits the wide type and gets too_large_text
            // below, whereas 2**64 fails here and keeps the interpreter's message.
            if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                ok = false;
            } else if (x > std::numeric_limits<T>::max()) {
                PyErr_SetString(PyExc_OverflowError, too_large_text);
                ok = false;
            } else {
                *out = static_cast<T>(x);
            }
        }
    } else {
        int overflow = 0;
        // Out-of-range values are reported through overflow, +1 or -1, without a Python error.
        // Both directions therefore get too_large_text, and the signed callers can pass null for
        // the negative text.
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (x == -1 && PyErr_Occurred()) {
            ok = false;
        } else if (overflow || x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
            PyErr_SetString(PyExc_OverflowError, too_large_text);
            ok = false;
        } else {
            *out = static_cast<T>(x);
        }
    }
    Py_DECREF(v);
    return ok;
}

}  // namespace

bool convert_u32(PyObject* obj, std::uint32_t* out) {
    return convert_integer(obj, out, "can't convert negative value to unsigned int",
                           "value too large to convert to unsigned int");
}

bool convert_u64(PyObject* obj, std::uint64_t* out) {
    return convert_integer(obj, out, "can't convert negative value to unsigned PY_LONG_LONG",
                           "Python int too large to convert to C unsigned long");
}

bool convert_i32(PyObject* obj, std::int32_t* out) {
    return convert_integer(obj, out, nullptr, "value too large to convert to int");
}

bool convert_i64(PyObject* obj, std::int64_t* out) {
    return convert_integer(obj, out, nullptr, "Python int too large to convert to C long long");
}

bool convert_f64(PyObject* obj, double* out) {
    // The exact-type test skips the general conversion for plain floats. Other objects go through
    // PyFloat_AsDouble, which accepts ints and objects with __float__.
    double x = PyFloat_CheckExact(obj) ? PyFloat_AS_DOUBLE(obj) : PyFloat_AsDouble(obj);
    // -1.0 is an ordinary value as well as the error sign, so the pending error has to be
    // consulted too.
    if (x == -1.0 && PyErr_Occurred()) return false;
    *out = x;
    return true;
}

bool convert_f32(PyObject* obj, float* out) {
    double x;
    if (!convert_f64(obj, &x)) return false;
    *out = static_cast<float>(x);
    return true;
}

bool convert_flag(PyObject* obj, bool* out) {
    if (obj == Py_True) {
        *out = true;
        return true;
    }
    if (obj == Py_False || obj == Py_None) {
        *out = false;
        return true;
    }
    // Truth testing can run Python code and fail; a numpy array with several elements raises here,
    // for instance.
    int r = PyObject_IsTrue(obj);
    if (r < 0) return false;
    *out = r != 0;
    return true;
}

bool check_exact_type(PyObject* obj, PyTypeObject* type, const char* param) {
    // The type must be identical, so an instance of a subclass is refused. None passes, and the
    // code using the argument has to deal with it.
    if (obj == Py_None || Py_TYPE(obj) == type) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// ---------------------------------------------------------------------------
// Function objects

namespace {

// One layout serves plain functions, the variants of a fused function and its dispatcher; variant
// and the vectorcall pointer tell them apart. All PyObject fields are owned references.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned; it points into the module's spec.
    const FunctionDesc* desc;
    int variant;  // index of the variant this object runs; -1 for a dispatcher
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;
    PyObject* signatures;  // dispatcher only
    PyObject* dict;
    // Owned, and null except in a dispatcher. It grows by one entry for each new combination of
    // argument types that resolves, so repeated calls skip the search through the variants.
    std::unordered_map<std::uint64_t, int>* cache;  // dispatcher only: type words -> variant
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* dispatch_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Accepts partly built objects, since new_function drops one when a string cannot be made. That
// works because every field has been assigned by then, to null where nothing was created.
void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->globals);
    Py_XDECREF(f->code);
    Py_XDECREF(f->signatures);
    Py_XDECREF(f->dict);
    delete f->cache;
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_defaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_signatures(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Variants share the fused type with their dispatcher but have no table, so for them the
    // attribute appears not to exist.
    if (!f->signatures) {
        PyErr_SetString(PyExc_AttributeError, "__signatures__");
        return nullptr;
    }
    Py_INCREF(f->signatures);
    return f->signatures;
}
PyObject* get_dict(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // The dict is made at first use. tp_dictoffset names this same field, so attributes set on the
    // function and those read through __dict__ are the same ones.
    if (!f->dict) {
        f->dict = PyDict_New();
        if (!f->dict) return nullptr;
    }
    Py_INCREF(f->dict);
    return f->dict;
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<kelvo function %U at %p>", f->qualname, self);
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(FunctionObject, code), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef fused_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Key for f[key]: str as is, a type's __name__, anything else its str(); a
// tuple joins its converted elements with "|".
PyObject* key_text(PyObject* key) {
    if (PyUnicode_Check(key)) {
        Py_INCREF(key);
        return key;
    }
    if (PyType_Check(key)) return PyObject_GetAttrString(key, "__name__");
    return PyObject_Str(key);
}

// Picks one variant by its type words without calling it: f["a", "b"] looks up the key "a|b", and
// f["a"] looks up "a". The text must equal the variant's key in the spec exactly; otherwise
// KeyError names the text that was tried.
PyObject* fused_subscript(PyObject* self, PyObject* key) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    PyObject* text = nullptr;
    if (PyTuple_Check(key)) {
        PyObject* parts = PyList_New(0);
        if (!parts) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
            PyObject* t = key_text(PyTuple_GET_ITEM(key, i));
            if (!t || PyList_Append(parts, t) != 0) {
                Py_XDECREF(t);
                Py_DECREF(parts);
                return nullptr;
            }
            // The list took its own reference when the text was appended.
            Py_DECREF(t);
        }
        PyObject* sep = PyUnicode_FromString("|");
        text = sep ? PyUnicode_Join(sep, parts) : nullptr;
        Py_XDECREF(sep);
        Py_DECREF(parts);
    } else {
        text = key_text(key);
    }
    if (!text) return nullptr;
    // Returns a borrowed reference, hence the increment before returning. This form also keeps an
    // error raised during the lookup apart from a key that is absent.
    PyObject* v = PyDict_GetItemWithError(f->signatures, text);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, text);
        Py_DECREF(text);
        return nullptr;
    }
    Py_DECREF(text);
    Py_INCREF(v);
    return v;
}

PyMappingMethods fused_mapping = {nullptr, fused_subscript, nullptr};

// Zeroed apart from the header; ready_types fills in the rest before the first function object is
// made.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FusedFunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

int ready_types() {
    // Set only after both types are ready, so a failed attempt is repeated at the next
    // initialisation and a successful one is not.
    static bool ready = false;
    if (ready) return 0;
    for (PyTypeObject* t : {&FunctionType, &FusedFunctionType}) {
        t->tp_basicsize = sizeof(FunctionObject);
        t->tp_dealloc = function_dealloc;
        t->tp_repr = function_repr;
        t->tp_call = PyVectorcall_Call;
        // Tells the interpreter where in each object to find the function pointer to call. tp_call
        // goes through the same pointer, so both ways of calling reach the same code.
        t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
                      Py_TPFLAGS_DISALLOW_INSTANTIATION;
        t->tp_members = function_members;
        t->tp_dictoffset = offsetof(FunctionObject, dict);
    }
    FunctionType.tp_name = "kelvo_function";
    FunctionType.tp_getset = function_getset;
    FusedFunctionType.tp_name = "kelvo_fused_function";
    FusedFunctionType.tp_getset = fused_getset;
    FusedFunctionType.tp_as_mapping = &fused_mapping;
    if (PyType_Ready(&FunctionType) < 0 || PyType_Ready(&FusedFunctionType) < 0) return -1;
    ready = true;
    return 0;
}

// Parses (args, kwnames) into one borrowed value per parameter.
bool parse_arguments(const FunctionDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** values) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    auto count_error = [&](Py_ssize_t given) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", d.name, "exactly",
                     n, n == 1 ? "" : "s", given);
        return false;
    };
    // Without keywords the count must match exactly, as no parameter has a default value.
    if (nkw == 0) {
        if (nargs != n) return count_error(nargs);
        for (Py_ssize_t i = 0; i < n; ++i) values[i] = args[i];
        return true;
    }
    if (nargs > n) return count_error(nargs);
    // Null marks a parameter that is still unfilled. The keyword loop uses it to detect a value
    // given twice, and the last loop to find one never given.
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", d.name);
            return false;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, d.params[i]) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", d.name, key);
            return false;
        }
        if (values[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", d.name, key);
            return false;
        }
        // In the vectorcall layout the keyword values follow the positional ones in the same
        // array. With one positional argument, the first keyword's value is args[1].
        values[found] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The number reported is the index of the first gap. If a function of a, b and c is called
        // with a and c, the gap is at 1 and the message says 1 given.
        if (!values[i]) return count_error(i);
    }
    return true;
}

PyObject* run_variant(const FunctionDesc& d, int variant, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    PyObject* values[32];
    // Checked before parsing, because parse_arguments writes one entry per parameter into the
    // fixed array. The entries are borrowed from the caller's arguments and last for the duration
    // of the call.
    if (d.params.size() > 32) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return nullptr;
    }
    PyObject* result = nullptr;
    if (parse_arguments(d, args, PyVectorcall_NARGS(nargsf), kwnames, values)) {
        result = d.variants[variant].call(values);
    }
    // Covers a rejected argument list as well as a failure inside the variant, so either way the
    // traceback gains an entry with the function's full name.
    if (!result) {
        std::string full = std::string(kFullName) + "." + d.name;
        add_traceback(full.c_str());
    }
    return result;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return run_variant(*f->desc, f->variant, args, nargsf, kwnames);
}

// numpy.ndarray, looked up once per process at the first variant call.
PyObject* ndarray_type() {
    if (!g_ndarray_looked_up) {
        // Set before the import is tried, so a failure is remembered too and calls do not repeat a
        // costly import that cannot succeed.
        g_ndarray_looked_up = true;
        PyObject* np = PyImport_ImportModule("numpy");
        if (np) {
            PyObject* t = PyObject_GetAttrString(np, "ndarray");
            Py_DECREF(np);
            if (t && PyType_Check(t)) g_ndarray = t;
            else Py_XDECREF(t);
        }
        // numpy is optional here: its absence must not surface as an error of the function being
        // called.
        PyErr_Clear();
    }
    return g_ndarray;
}

// Fits in one byte, which the cache key of dispatch_vectorcall depends on. Member indexes have to
// stay below it to remain distinct.
constexpr int kUntyped = 0xFF;

// Types one slot argument; returns the member index, kUntyped, or -2 with an
// exception set.
int type_argument(PyObject* arg, const SlotDesc& slot) {
    // Stays -1 unless the argument is a numpy array; the buffer step below then takes the element
    // size from the view instead.
    long itemsize = -1;
    PyObject* nd = ndarray_type();
    // The quick way for arrays compares dtype kind, element size and dimension count without
    // acquiring a buffer. An error in reading these attributes is reported, not treated as a
    // mismatch.
    if (nd && PyObject_TypeCheck(arg, reinterpret_cast<PyTypeObject*>(nd))) {
        PyObject* dtype = PyObject_GetAttr(arg, s_dtype);
        if (!dtype) return -2;
        PyObject* size_obj = PyObject_GetAttr(dtype, s_itemsize);
        if (!size_obj) {
            Py_DECREF(dtype);
            return -2;
        }
        itemsize = PyLong_AsLong(size_obj);
        Py_DECREF(size_obj);
        if (itemsize == -1 && PyErr_Occurred()) {
            Py_DECREF(dtype);
            return -2;
        }
        PyObject* kind_obj = PyObject_GetAttr(dtype, s_kind);
        Py_DECREF(dtype);
        if (!kind_obj) return -2;
        Py_UCS4 kind = 0;
        if (PyUnicode_Check(kind_obj) && PyUnicode_GET_LENGTH(kind_obj) == 1) {
            kind = PyUnicode_READ_CHAR(kind_obj, 0);
        } else {
            PyErr_Format(PyExc_TypeError, "dtype.kind must be one character");
            Py_DECREF(kind_obj);
            return -2;
        }
        Py_DECREF(kind_obj);
        PyObject* ndim_obj = PyObject_GetAttr(arg, s_ndim);
        if (!ndim_obj) return -2;
        long ndim = PyLong_AsLong(ndim_obj);
        Py_DECREF(ndim_obj);
        if (ndim == -1 && PyErr_Occurred()) return -2;
        for (std::size_t m = 0; m < slot.members.size(); ++m) {
            const ElemInfo& e = slot.members[m];
            // Groups without a kind letter yield 0 and are left to the buffer step. So is a bool
            // array: its kind is 'b' and matches no letter here, but its format '?' counts as a
            // one-byte unsigned element in parse_format.
            char want = e.group == Group::Signed ? 'i' : e.group == Group::Unsigned ? 'u' : e.group == Group::Float ? 'f' : 0;
            if (want && kind == static_cast<Py_UCS4>(want) && e.size == itemsize && ndim == slot.ndim)
                return static_cast<int>(m);
        }
    }
    // None fits any array type, so the first member is taken by convention and the call goes ahead
    // with an empty argument.
    if (arg == Py_None) return 0;
    PyObject* mv = PyMemoryView_FromObject(arg);
    if (!mv) {
        // The object offers no usable buffer, which is a normal outcome meaning that it has no
        // array type. Other errors, such as running out of memory, are passed on.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return kUntyped;
        }
        return -2;
    }
    Py_buffer* view = PyMemoryView_GET_BUFFER(mv);
    long elem_size = itemsize >= 0 ? itemsize : static_cast<long>(view->itemsize);
    for (std::size_t m = 0; m < slot.members.size(); ++m) {
        const ElemInfo& e = slot.members[m];
        if (e.size != elem_size || view->ndim != slot.ndim) continue;
        // A trial description marked read-only, so an array without write access can still be
        // typed. This step just chooses the member and keeps no data pointer.
        ParamDesc pd{Kind::Array, e, slot.ndim, true, -1};
        // Declared inside the loop so that each trial's buffer is released before the next member
        // is tried.
        ArgBuffers held;
        void* data;
        std::int64_t shape[8];
        if (acquire_view(mv, pd, held, &data, shape)) {
            Py_DECREF(mv);
            return static_cast<int>(m);
        }
        // A failed trial leaves its mismatch error set, and it must be gone before the next member
        // or the final kUntyped result.
        PyErr_Clear();
    }
    Py_DECREF(mv);
    return kUntyped;
}

void trace_dispatch(bool typing) {
    // Each entry is placed outside the previous one in the traceback, so the inner step is added
    // first.
    if (typing) {
        std::string t = std::string(kFullName) + ".__type_argument";
        add_traceback(t.c_str());
    }
    std::string t = std::string(kFullName) + ".__choose_variant";
    add_traceback(t.c_str());
}

PyObject* dispatch_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionDesc& d = *f->desc;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t n = static_cast<Py_ssize_t>(d.params.size());
    // Room for two slots, and the cache key below also combines just two, so a third slot would
    // need changes in both places.
    int typed[2] = {kUntyped, kUntyped};
    for (std::size_t k = 0; k < d.slots.size(); ++k) {
        const SlotDesc& slot = d.slots[k];
        PyObject* arg = nullptr;
        // The typed argument may come by position or by keyword. Full checking of the argument
        // list is left to parse_arguments, which runs once a variant is chosen.
        if (nargs > slot.first_param) {
            arg = args[slot.first_param];
        } else if (nkw > 0) {
            for (Py_ssize_t i = 0; i < nkw; ++i) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, i);
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, d.params[slot.first_param]) == 0) {
                    arg = args[nargs + i];
                    break;
                }
            }
        }
        if (!arg) {
            PyErr_Format(PyExc_TypeError, "Expected at least %zd argument%s, got %zd", n, n == 1 ? "" : "s", nargs);
            trace_dispatch(false);
            return nullptr;
        }
        int m = type_argument(arg, slot);
        if (m == -2) {
            trace_dispatch(true);
            return nullptr;
        }
        typed[k] = m;
    }
    int chosen = -1;
    if (d.slots.size() == 1) {
        if (typed[0] != kUntyped) chosen = typed[0];
        if (chosen < 0) {
            PyErr_SetString(PyExc_TypeError, "No matching signature found");
            trace_dispatch(false);
            return nullptr;
        }
    } else {
        // One byte per slot: members 1 and 2 give 1 * 256 + 2 = 258, and two untyped arguments
        // give 0xFFFF. Untyped slots are part of the key, so they have cached results of their
        // own.
        std::uint64_t key = (static_cast<std::uint64_t>(typed[0]) << 8) | static_cast<std::uint64_t>(typed[1]);
        auto it = f->cache->find(key);
        if (it != f->cache->end()) {
            chosen = it->second;
        } else {
            for (std::size_t v = 0; v < d.variants.size(); ++v) {
                const VariantDesc& var = d.variants[v];
                bool match = true;
                for (std::size_t k = 0; k < d.slots.size(); ++k) {
                    // An untyped argument rules nothing out. If two variants differ solely in that
                    // slot, both match and the call is refused below as ambiguous.
                    if (typed[k] == kUntyped) continue;
                    // Compares by type word, because the position of a member within its slot says
                    // nothing about the position of the variant in the full list.
                    if (std::strcmp(var.words[k].word, d.slots[k].members[typed[k]].word) != 0) {
                        match = false;
                        break;
                    }
                }
                if (!match) continue;
                if (chosen >= 0) {
                    PyErr_SetString(PyExc_TypeError, "Function call with ambiguous argument types");
                    trace_dispatch(false);
                    return nullptr;
                }
                chosen = static_cast<int>(v);
            }
            if (chosen < 0) {
                PyErr_SetString(PyExc_TypeError, "No matching signature found");
                trace_dispatch(false);
                return nullptr;
            }
            // Reached with exactly one match. Failed combinations are not stored, so they are
            // searched again and raise the same error each time.
            f->cache->emplace(key, chosen);
        }
    }
    // One slot: members are the variants in order.
    return run_variant(d, chosen, args, nargsf, kwnames);
}

// Gives the function a __code__ that states its parameter names, for tools that inspect
// signatures. PyCode_NewEmpty makes one without parameters, so the result is derived from it
// through the code object's replace method.
PyObject* make_code(const FunctionDesc& d) {
    PyCodeObject* empty = PyCode_NewEmpty(kSourceFile, d.name, 1);
    if (!empty) return nullptr;
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(d.params.size()));
    if (!names) {
        Py_DECREF(empty);
        return nullptr;
    }
    for (std::size_t i = 0; i < d.params.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(d.params[i]);
        if (!s) {
            Py_DECREF(names);
            Py_DECREF(empty);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), s);
    }
    PyObject* replace = PyObject_GetAttrString(reinterpret_cast<PyObject*>(empty), "replace");
    // The bound method keeps the code object alive from here on.
    Py_DECREF(empty);
    if (!replace) {
        Py_DECREF(names);
        return nullptr;
    }
    // The three values are replaced together because the interpreter checks that the number of
    // locals agrees with the list of names.
    PyObject* kwargs = Py_BuildValue("{s:n,s:O,s:n}", "co_argcount", static_cast<Py_ssize_t>(d.params.size()),
                                     "co_varnames", names, "co_nlocals", static_cast<Py_ssize_t>(d.params.size()));
    Py_DECREF(names);
    if (!kwargs) {
        Py_DECREF(replace);
        return nullptr;
    }
    PyObject* empty_args = PyTuple_New(0);
    PyObject* code = empty_args ? PyObject_Call(replace, empty_args, kwargs) : nullptr;
    Py_XDECREF(empty_args);
    Py_DECREF(kwargs);
    Py_DECREF(replace);
    return code;
}

// Returns a new reference, or null with an error set. It takes its own references to code and to
// the module dict, so module_exec must have set g_module_dict first, or the function would have no
// globals.
FunctionObject* new_function(PyTypeObject* type, const FunctionDesc& d, int variant, const std::string& qualname,
                             PyObject* code) {
    FunctionObject* f = PyObject_New(FunctionObject, type);
    if (!f) return nullptr;
    f->vectorcall = variant >= 0 ? function_vectorcall : dispatch_vectorcall;
    f->desc = &d;
    f->variant = variant;
    f->name = PyUnicode_InternFromString(d.name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = PyUnicode_FromString(kFullName);
    f->globals = g_module_dict;
    Py_XINCREF(f->globals);
    f->code = code;
    Py_XINCREF(code);
    f->signatures = nullptr;
    f->dict = nullptr;
    // PyObject_New does not clear the fields, so every one must have a value before the check
    // below may drop the object and run function_dealloc.
    f->cache = nullptr;
    if (!f->name || !f->qualname || !f->module) {
        Py_DECREF(f);
        return nullptr;
    }
    return f;
}

int create_functions(PyObject* module) {
    for (const FunctionDesc& d : g_spec->functions) {
        PyObject* code = make_code(d);
        if (!code) return -1;
        PyObject* object = nullptr;
        // A function without slots has a single variant, index 0, and needs no dispatcher.
        if (d.slots.empty()) {
            object = reinterpret_cast<PyObject*>(new_function(&FunctionType, d, 0, d.name, code));
        } else {
            PyObject* signatures = PyDict_New();
            if (!signatures) {
                Py_DECREF(code);
                return -1;
            }
            bool ok = true;
            for (std::size_t v = 0; v < d.variants.size() && ok; ++v) {
                FunctionObject* variant =
                    new_function(&FusedFunctionType, d, static_cast<int>(v), d.variants[v].qualname, code);
                // A failure ends the loop and leaves the dispatcher null, so both error paths meet
                // in the check of object after the references have been released.
                ok = variant && PyDict_SetItemString(signatures, d.variants[v].key.c_str(),
                                                     reinterpret_cast<PyObject*>(variant)) == 0;
                // The table holds its own reference, so the local one goes on success and on
                // failure alike.
                Py_XDECREF(variant);
            }
            FunctionObject* dispatcher = ok ? new_function(&FusedFunctionType, d, -1, d.name, code) : nullptr;
            if (dispatcher) {
                dispatcher->signatures = signatures;
                // The dispatcher keeps its own reference because the local one is dropped below
                // whether or not the dispatcher was made.
                Py_INCREF(signatures);
                dispatcher->cache = new std::unordered_map<std::uint64_t, int>();
            }
            Py_DECREF(signatures);
            object = reinterpret_cast<PyObject*>(dispatcher);
        }
        Py_DECREF(code);
        if (!object) return -1;
        int rc = PyObject_SetAttrString(module, d.name, object);
        Py_DECREF(object);
        if (rc != 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Module initialisation

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    // The first interpreter to load the module claims it. Its state lives in statics, which a
    // second interpreter would share, so another one gets an ImportError.
    if (g_interpreter_id == -1) {
        g_interpreter_id = id;
    } else if (id != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated import gets the same object, for which module_exec then returns at once instead
    // of initialising it again.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    const char* copies[][2] = {{"loader", "__loader__"},
                               {"origin", "__file__"},
                               {"parent", "__package__"},
                               {"submodule_search_locations", "__path__"}};
    for (auto& c : copies) {
        PyObject* value = PyObject_GetAttrString(spec, c[0]);
        if (!value) {
            // A spec that lacks one of these attributes is accepted and the module goes without
            // it; other errors end the import.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            Py_DECREF(module);
            return nullptr;
        }
        int rc = 0;
        // A module that has __path__ at all is taken for a package, so None must not be stored
        // under that name. The other attributes are copied even when they are None.
        if (!(value == Py_None && std::strcmp(c[1], "__path__") == 0)) rc = PyDict_SetItemString(dict, c[1], value);
        Py_DECREF(value);
        if (rc != 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

// Makes sure that an exception is set and gives up the recorded module, so a later import can
// start afresh. Returns -1 so that callers can return its result directly.
int exec_fail(bool with_traceback) {
    if (with_traceback) {
        std::string entry = std::string("init ") + kFullName;
        if (PyErr_Occurred()) add_traceback(entry.c_str());
        else PyErr_SetString(PyExc_ImportError, entry.c_str());
    } else if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", kFullName);
    }
    Py_CLEAR(g_module);
    // Borrowed from the module just released, so it must not outlive it. This comes after
    // add_traceback, which still uses the dict as globals.
    g_module_dict = nullptr;
    return -1;
}

int module_exec(PyObject* module) {
    if (g_module) {
        if (g_module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", g_spec->short_name);
        return -1;
    }
    // Recorded before anything else because the steps below depend on it: the functions take
    // g_module_dict as their globals, and so do traceback entries for errors during
    // initialisation.
    g_module = module;
    Py_INCREF(module);
    g_module_dict = PyModule_GetDict(module);
    if (!g_module_dict) return exec_fail(false);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins || PyModule_AddObjectRef(module, "__builtins__", builtins) != 0) return exec_fail(false);
    // Version check.
    {
        const char* rt = Py_GetVersion();
        int major = 0, minor = 0;
        // Reads the first two numbers of the version text, so "3.11.4 (main, ...)" gives 3 and 11.
        // If the text cannot be read both stay 0, which counts as a mismatch.
        std::sscanf(rt, "%d.%d", &major, &minor);
        if (major != 3 || minor != 11) {
            char buf[300];
            std::snprintf(buf, sizeof buf, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                          3, 11, kFullName, "does not match", major, minor);
            // A mismatch is just a warning, and the import fails when the warning filters turn it
            // into an exception.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, buf, 1) < 0) return exec_fail(false);
        }
    }
    // Constant strings.
    if (!s_dtype) {
        s_dtype = PyUnicode_InternFromString("dtype");
        s_kind = PyUnicode_InternFromString("kind");
        s_itemsize = PyUnicode_InternFromString("itemsize");
        s_ndim = PyUnicode_InternFromString("ndim");
        if (!s_dtype || !s_kind || !s_itemsize || !s_ndim) return exec_fail(false);
    }
    if (ready_types() != 0) return exec_fail(true);
    PyObject* modules = PyImport_GetModuleDict();
    // Entered under the full name before bind and statements run, so an import that leads back to
    // this module finds it. An entry that is already there is left alone.
    PyObject* existing = PyDict_GetItemString(modules, kFullName);
    if (!existing && PyDict_SetItemString(modules, kFullName, module) != 0) return exec_fail(true);
    // The order is bind, then statements, then the functions. Either hook may be null. The
    // functions become attributes last, so they are not there yet while statements runs, and they
    // replace any attribute of the same name that it set.
    if (g_spec->bind && g_spec->bind(module) != 0) return exec_fail(true);
    if (g_spec->statements && g_spec->statements(module) != 0) return exec_fail(true);
    if (create_functions(module) != 0) return exec_fail(true);
    PyObject* test = PyDict_New();
    // PyModule_AddObject takes over the reference on success alone, so on failure it still has to
    // be released here.
    if (!test || PyModule_AddObject(module, "__test__", test) != 0) {
        Py_XDECREF(test);
        return exec_fail(true);
    }
    return 0;
}

// The import system calls the two functions in turn: module_create for the object, then
// module_exec to fill it.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT};

}  // namespace

// Does not create a module: it returns the definition, and the import system then runs the slots.
// The spec and both names have to be set by then, since the slot functions read them.
PyObject* module_init(ModuleSpec* spec) {
    g_spec = spec;
    std::snprintf(kFullName, sizeof kFullName, "kelvo.%s.%s", KELVO_LEVEL, spec->short_name);
    std::snprintf(kSourceFile, sizeof kSourceFile, "src/%s/module.cpp", spec->short_name);
    g_def.m_name = spec->short_name;
    g_def.m_doc = nullptr;
    g_def.m_size = 0;
    g_def.m_methods = nullptr;
    g_def.m_slots = g_slots;
    return PyModuleDef_Init(&g_def);
}

// ---------------------------------------------------------------------------
// Binding C-level tables

int import_c_functions(const char* provider, const char* table_attr, std::initializer_list<CImport> entries) {
    // Fills each entry's slot with a C function pointer from the provider's table, a mapping from
    // name to capsule. The capsule's name is the function's C signature, and comparing it with the
    // expected text catches a provider built with a different declaration. Slots filled before a
    // failing entry keep their values.
    PyObject* module = PyImport_ImportModule(provider);
    if (!module) return -1;
    PyObject* name_obj = PyObject_GetAttrString(module, "__name__");
    // This text belongs to name_obj, which is therefore kept until after the loop, where the error
    // messages use it.
    const char* provider_name = name_obj ? PyUnicode_AsUTF8(name_obj) : nullptr;
    if (!provider_name) {
        Py_XDECREF(name_obj);
        Py_DECREF(module);
        return -1;
    }
    int rc = 0;
    for (const CImport& e : entries) {
        PyObject* table = PyObject_GetAttrString(module, table_attr);
        if (!table) {
            rc = -1;
            break;
        }
        PyObject* capsule = nullptr;
        if (PyDict_Check(table)) {
            capsule = PyDict_GetItemString(table, e.name);
            // The dict lookup borrows and the general one below returns an owned reference; this
            // evens them out so that a single release fits both.
            Py_XINCREF(capsule);
        } else {
            capsule = PyMapping_GetItemString(table, e.name);
            // Dropped in favour of the ImportError below, which names the provider and the
            // function.
            if (!capsule) PyErr_Clear();
        }
        Py_DECREF(table);
        if (!capsule) {
            PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", provider_name, "function",
                         e.name);
            rc = -1;
            break;
        }
        // An object that is not a capsule is treated like one without a name and fails the
        // signature check, with "(null)" shown as what was found.
        const char* got = PyCapsule_CheckExact(capsule) ? PyCapsule_GetName(capsule) : nullptr;
        if (!got || std::strcmp(got, e.signature) != 0) {
            PyErr_Format(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                         "function", provider_name, e.name, e.signature, got ? got : "(null)");
            Py_DECREF(capsule);
            rc = -1;
            break;
        }
        *e.slot = PyCapsule_GetPointer(capsule, got);
        Py_DECREF(capsule);
        if (!*e.slot) {
            rc = -1;
            break;
        }
    }
    Py_DECREF(name_obj);
    Py_DECREF(module);
    return rc;
}

int import_corekit_functions(std::initializer_list<CImport> entries) {
    // The level is part of the name, so a module binds to the corekit of its own level and not to
    // one built for another.
    return import_c_functions("kelvo." KELVO_LEVEL ".corekit", "__capi__", entries);
}

// Works like "from x import y as z", with attr as the new name. A null name binds the module
// itself, like "import x as z".
int import_attribute(PyObject* module, const char* attr, const char* from, const char* name) {
    PyObject* source = PyImport_ImportModule(from);
    if (!source) return -1;
    PyObject* value = source;
    if (name) {
        value = PyObject_GetAttrString(source, name);
        // The attribute holds its own reference, so the source module is released here. With a
        // null name, value is the source itself and its one reference is released at the end.
        Py_DECREF(source);
        if (!value) {
            // A missing attribute becomes ImportError, as the import statement would report it.
            // Other errors keep their type.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
            }
            return -1;
        }
    }
    const int rc = PyObject_SetAttrString(module, attr, value);
    Py_DECREF(value);
    return rc;
}

}  // namespace kf
