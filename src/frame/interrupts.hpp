// Interrupt plumbing for long parallel runs.
//
// While a parallel region runs, the calling thread has released the
// interpreter lock and nobody runs the Python-level signal handlers, so a
// Ctrl-C would only be seen after the region.  A long run therefore installs
// the write end of a non-blocking socket pair as the interpreter's signal
// wake-up descriptor: the interpreter's C-level handler writes the number of
// every signal it catches there as one byte, from whatever thread the signal
// lands on.  Workers call poll() at fixed points; it drains the read end
// without blocking and latches `interrupted` once a byte of the signal asked
// for (SIGINT by default) has arrived.  Bytes of other signals are consumed
// and ignored: they never stop a run, and their Python handlers still run
// after the run as usual (the interpreter records pending signals apart from
// the descriptor).
//
// Only the interpreter's main thread may change the wake-up descriptor, so on
// other threads the pair is created and closed but never installed (and poll()
// then never sees a byte).
//
// Life cycle (lock held for open, close and the destructor):
//     kf::WakeupSocket wake;
//     wake.open(main_thread);   // just before the region
//     ... region: workers call wake.poll() and stop once it returns true ...
//     wake.close();                                         // right after the region
// open() failing after the pair exists releases both sockets (no explicit
// close) and throws.  close() restores the previous descriptor (main thread
// only), then closes the read end, then the write end; the first failing step
// throws and skips the rest.  If neither close() ran nor an error skipped it
// (an exception between open and close), the destructor still puts the
// previous descriptor back, so the process is never left with a descriptor
// that points at a closed socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "frame/binding.hpp"

namespace kf {

// Looks `name` up in the module dictionary, then among the builtins; raises
// NameError "name '%U' is not defined" when it is in neither.  Returns a new
// reference.
inline PyObject* module_global(const char* name) {
    PyObject* dict = module_dict();
    if (dict) {
        PyObject* v = PyDict_GetItemString(dict, name);  // borrowed, no error set
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        PyObject* v = PyDict_GetItemString(builtins, name);
        if (v) {
            Py_INCREF(v);
            return v;
        }
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw python_error{};
}

// `threading.current_thread() is threading.main_thread()`, with `threading`
// looked up as a module global at call time.
inline bool on_main_thread() {
    PyObject* threading = module_global("threading");
    PyObject* current = PyObject_CallMethod(threading, "current_thread", nullptr);
    if (!current) {
        Py_DECREF(threading);
        throw python_error{};
    }
    PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
    Py_DECREF(threading);
    if (!main) {
        Py_DECREF(current);
        throw python_error{};
    }
    bool same = current == main;
    Py_DECREF(current);
    Py_DECREF(main);
    return same;
}

class WakeupSocket {
  public:
    WakeupSocket() = default;
    WakeupSocket(const WakeupSocket&) = delete;
    WakeupSocket& operator=(const WakeupSocket&) = delete;

    ~WakeupSocket() {
        if (!r_ && !w_ && !installed_) return;
        // Only reached when an exception skipped close(): keep the pending
        // exception, put the previous descriptor back, drop the sockets.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (installed_) {
            PyObject* res = PyObject_CallFunction(set_wakeup_fd_, "i", old_fd_);
            if (res) Py_DECREF(res);
            else PyErr_Clear();
        }
        Py_CLEAR(r_);
        Py_CLEAR(w_);
        Py_CLEAR(set_wakeup_fd_);
        PyErr_Restore(type, value, tb);
    }

    // Creates the pair with the module global `socketpair()`, makes both
    // ends non-blocking and, on the main thread, installs the write end with
    // the module global `set_wakeup_fd`, keeping the previous descriptor.
    // Lock held; throws python_error.
    void open(bool main_thread) {
        interrupted_.store(0, std::memory_order_relaxed);
        PyObject* socketpair = module_global("socketpair");
        PyObject* pair = PyObject_CallNoArgs(socketpair);
        Py_DECREF(socketpair);
        if (!pair) throw python_error{};
        PyObject *r = nullptr, *w = nullptr;
        if (!unpack_pair(pair, &r, &w)) {
            Py_DECREF(pair);
            throw python_error{};
        }
        Py_DECREF(pair);
        r_ = r;
        w_ = w;
        if (!call_method(r_, "setblocking", Py_False) || !call_method(w_, "setblocking", Py_False)) fail_open();
        int read_fd = 0;
        if (!fileno(r_, &read_fd)) fail_open();
        read_fd_ = read_fd;
        if (!main_thread) return;
        PyObject* set_wakeup_fd = nullptr;
        try {
            set_wakeup_fd = module_global("set_wakeup_fd");
        } catch (const python_error&) {
            fail_open();
        }
        int write_fd = 0;
        if (!fileno(w_, &write_fd)) {
            Py_DECREF(set_wakeup_fd);
            fail_open();
        }
        PyObject* old = PyObject_CallFunction(set_wakeup_fd, "i", write_fd);
        if (!old) {
            Py_DECREF(set_wakeup_fd);
            fail_open();
        }
        // From here on the write end is installed: whatever happens, the
        // previous descriptor is put back (by close or the destructor).
        installed_ = true;
        set_wakeup_fd_ = set_wakeup_fd;
        std::int32_t old_fd = 0;
        const bool converted = convert_i32(old, &old_fd);
        Py_DECREF(old);
        if (!converted) throw python_error{};
        old_fd_ = old_fd;
    }

    // Restores the previous descriptor (main thread only), then closes the
    // read end, then the write end.  Lock held; throws python_error.
    void close() {
        if (installed_) {
            installed_ = false;
            PyObject* res = PyObject_CallFunction(set_wakeup_fd_, "i", old_fd_);
            Py_CLEAR(set_wakeup_fd_);
            if (!res) {
                drop();
                throw python_error{};
            }
            Py_DECREF(res);
        }
        if (r_ && !call_method(r_, "close", nullptr)) {
            drop();
            throw python_error{};
        }
        if (w_ && !call_method(w_, "close", nullptr)) {
            drop();
            throw python_error{};
        }
        drop();
    }

    // From any thread, lock not needed: reads every pending wake-up byte
    // without blocking and returns true once a byte of `signum` was seen
    // (then it stays true).
    bool poll(int signum = SIGINT) noexcept {
        if (interrupted_.load(std::memory_order_relaxed)) return true;
        if (read_fd_ < 0) return false;
        unsigned char buf[64];
        for (;;) {
            ssize_t got = ::recv(read_fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                if (buf[i] == static_cast<unsigned char>(signum)) interrupted_.store(1, std::memory_order_relaxed);
            }
        }
        return interrupted_.load(std::memory_order_relaxed) != 0;
    }

    bool interrupted() const noexcept { return interrupted_.load(std::memory_order_relaxed) != 0; }
    int read_fd() const noexcept { return read_fd_; }

  private:
    static bool unpack_pair(PyObject* pair, PyObject** a, PyObject** b) {
        PyObject* it = PyObject_GetIter(pair);
        if (!it) return false;
        PyObject* x = PyIter_Next(it);
        PyObject* y = x ? PyIter_Next(it) : nullptr;
        PyObject* z = y ? PyIter_Next(it) : nullptr;
        Py_DECREF(it);
        if (PyErr_Occurred()) {
            Py_XDECREF(x);
            Py_XDECREF(y);
            Py_XDECREF(z);
            return false;
        }
        if (!x || !y) {
            Py_XDECREF(x);
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", x ? 1 : 0);
            return false;
        }
        if (z) {
            Py_DECREF(x);
            Py_DECREF(y);
            Py_DECREF(z);
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return false;
        }
        *a = x;
        *b = y;
        return true;
    }

    static bool call_method(PyObject* obj, const char* method, PyObject* arg) {
        PyObject* res = arg ? PyObject_CallMethod(obj, method, "O", arg) : PyObject_CallMethod(obj, method, nullptr);
        if (!res) return false;
        Py_DECREF(res);
        return true;
    }

    static bool fileno(PyObject* sock, int* fd) {
        PyObject* res = PyObject_CallMethod(sock, "fileno", nullptr);
        if (!res) return false;
        std::int32_t v = 0;
        const bool converted = convert_i32(res, &v);
        Py_DECREF(res);
        if (converted) *fd = v;
        return converted;
    }

    [[noreturn]] void fail_open() {
        // Set-up failed with an exception pending: release the sockets
        // without closing them explicitly.
        drop();
        throw python_error{};
    }

    void drop() {
        read_fd_ = -1;
        Py_CLEAR(r_);
        Py_CLEAR(w_);
    }

    PyObject* r_ = nullptr;
    PyObject* w_ = nullptr;
    PyObject* set_wakeup_fd_ = nullptr;
    int read_fd_ = -1;
    int old_fd_ = -1;
    bool installed_ = false;
    std::atomic<int> interrupted_{0};
};

}  // namespace kf
