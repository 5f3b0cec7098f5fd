"""Mutation fuzzing of the public functions.

Each module's test file lists valid calls (`Call`); `fuzz` repeats them with
one argument mutated at a time (None, empty, shortened, lengthened, another
dtype, non-contiguous, read-only, byte-swapped, unaligned, an output sharing
memory with an input, bad stored indices and offsets, extreme scalars and
thread counts).  Every mutated call must return or raise an ordinary Python
exception (SystemError, which means a C-level fault, fails the test), and the
memory around every output array must be left untouched: outputs are slices of
larger buffers whose margins hold a known byte pattern.

`race` repeats the valid calls of functions that take `num_threads` on a team
of threads while a second thread keeps rewriting a few positions of one integer
or flag array argument (offsets, indices, group ends, lengths, masks) with
hostile values, without holding the interpreter lock: a value a function
checked may change before it is used.  The results may be garbage and the call
may raise; only SystemError, a write outside an output or a memory fault (a
crash, or a sanitizer report) fails.
"""
import collections
import copy
import dataclasses
import faulthandler
import os
import sys
import threading
import time
import types

import numpy as np

MARGIN = 64  # bytes of canary on each side of an output
PATTERN = 0xA5

THREAD_COUNTS = (0, 1, 3, 1000, 2**32 - 1)
INT_SCALARS = (0, 1, -1, 2, 255, 2**31 - 1, 2**31, 2**32 - 1, 2**32, 2**63 - 1, -(2**63), 2**64)
FLOAT_SCALARS = (float("nan"), float("inf"), float("-inf"), 0.0, -0.0, 1e-45, 3.4e38, -1e300, 1e300)
OTHER_DTYPES = (np.int8, np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64, np.bool_)

# Parameters whose values are offsets into other arrays (compressed-matrix
# pointers, group ends, boundaries).
# KELVO_FUZZ_VERBOSE=1 prints every call before it is made (to find a crash).
VERBOSE = bool(os.environ.get("KELVO_FUZZ_VERBOSE"))

OFFSET_WORDS = ("indptr", "ends", "offsets", "boundaries", "bounds")


@dataclasses.dataclass
class Call:
    """One valid call: the function, its arguments in parameter order, and the
    names of the array arguments it writes."""

    func: object
    args: dict
    outputs: tuple = ()

    def __post_init__(self):
        self.args = dict(self.args)
        self.outputs = tuple(self.outputs)
        missing = [o for o in self.outputs if o not in self.args]
        if missing:
            raise ValueError(f"outputs {missing} are not arguments of the call")


# ---------------------------------------------------------------------------
# Array helpers


def _copy(v):
    if isinstance(v, np.ndarray):
        return v.copy()
    if isinstance(v, list):
        return [_copy(x) for x in v]
    return v


def _house(arr, misalign=0):
    """A copy of `arr` inside a larger byte buffer with canary margins.
    Returns (view, buffer, (start, stop)) where buffer[start:stop] is the view."""
    arr = np.ascontiguousarray(arr)
    nbytes = arr.nbytes
    buf = np.full(nbytes + 2 * MARGIN + misalign, PATTERN, dtype=np.uint8)
    start = MARGIN + misalign
    stop = start + nbytes
    view = buf[start:stop].view(arr.dtype).reshape(arr.shape)
    view[...] = arr
    return view, buf, (start, stop)


def _guardable(v):
    """True for an array an output can be housed in canary margins for."""
    return isinstance(v, np.ndarray) and v.flags.c_contiguous and v.flags.writeable and v.flags.aligned \
        and v.dtype.isnative


def _canaries_intact(buf, span):
    start, stop = span
    return bool(np.all(buf[:start] == PATTERN) and np.all(buf[stop:] == PATTERN))


def _unaligned(arr):
    if arr.dtype.itemsize == 1:
        return None
    raw = np.empty(arr.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(arr.dtype).reshape(arr.shape)
    view[...] = arr
    return view


def _noncontiguous(arr):
    if arr.size < 2:
        return None
    wide = np.repeat(arr, 2, axis=-1)
    return wide[..., ::2]


def _byteswapped(arr):
    if arr.dtype.itemsize == 1:
        return None
    return arr.byteswap().view(arr.dtype.newbyteorder())


def _readonly(arr):
    out = arr.copy()
    out.flags.writeable = False
    return out


def _astype(arr, dtype):
    with np.errstate(all="ignore"):
        return arr.astype(dtype)


def _shorter(arr, rng, far):
    if arr.shape[0] == 0:
        return None
    n = arr.shape[0]
    keep = int(rng.integers(0, max(1, n // 4) + 1)) if far else n - 1
    return arr[:keep].copy()


def _longer(arr, rng):
    extra = int(rng.integers(1, 9))
    pad_shape = (extra,) + arr.shape[1:]
    if arr.size:
        pad = rng.choice(arr.reshape(-1), size=pad_shape)
    else:
        pad = np.zeros(pad_shape, dtype=arr.dtype)
    return np.concatenate([arr, pad.astype(arr.dtype)])


def _bad_values(arr, rng):
    """The array with one to three elements replaced by hostile values."""
    if arr.size == 0:
        return None
    out = arr.copy()
    flat = out.reshape(-1)
    dt = arr.dtype
    if dt.kind in "iu":
        info = np.iinfo(dt)
        n = flat.size
        choices = [info.max, info.min, info.max // 2 + 1, n, n + 1, 10**6 % (int(info.max) + 1), 2**31 - 1]
        if dt.kind == "i":
            choices += [-1, -2]
        choices = [c for c in choices if info.min <= c <= info.max]
    elif dt.kind == "f":
        choices = [np.nan, np.inf, -np.inf, np.finfo(dt).max, -np.finfo(dt).max, 1e30, -1.0]
    elif dt.kind == "b":
        return None
    else:
        return None
    for _ in range(int(rng.integers(1, 4))):
        pos = int(rng.integers(0, flat.size))
        value = choices[int(rng.integers(0, len(choices)))]
        with np.errstate(all="ignore"):
            flat[pos] = value
    return out


def _bad_offsets(arr, rng):
    """Offsets that decrease, start below 0 or run past the end."""
    if arr.ndim != 1 or arr.size == 0 or arr.dtype.kind not in "iu":
        return None
    out = arr.copy()
    n = out.size
    kind = int(rng.integers(0, 6))
    info = np.iinfo(out.dtype)
    if kind == 0 and n >= 3:  # a middle offset past the last one
        out[n // 2] = out[-1] + int(rng.integers(1, 100))
    elif kind == 1 and out.dtype.kind == "i":  # all negative
        out[:] = -np.arange(n, 0, -1, dtype=out.dtype)
    elif kind == 2 and n >= 3:  # ends at 0 with a row in the middle
        out[:] = 0
        out[n // 2] = 5
    elif kind == 3 and n >= 2:  # extreme pair
        out[0] = info.max
        out[-1] = info.min
    elif kind == 4:  # past the end
        out[-1] = out[-1] + int(rng.integers(1, 1000))
    else:  # decreasing swap
        if n >= 2:
            i = int(rng.integers(0, n - 1))
            out[i], out[i + 1] = out[i + 1] + 1, out[i]
        else:
            out[0] = info.max
    return out


def _array_mutations(name, arr, rng):
    """List of (label, factory) for one array argument."""
    muts = [
        ("None", lambda: None),
        ("empty", lambda: arr[:0].copy()),
        ("one short", lambda: _shorter(arr, rng, far=False)),
        ("far short", lambda: _shorter(arr, rng, far=True)),
        ("longer", lambda: _longer(arr, rng)),
        ("wrong dtype", lambda: _astype(arr, OTHER_DTYPES[int(rng.integers(0, len(OTHER_DTYPES)))])),
        ("non-contiguous", lambda: _noncontiguous(arr)),
        ("read-only", lambda: _readonly(arr)),
        ("byte-swapped", lambda: _byteswapped(arr)),
        ("unaligned", lambda: _unaligned(arr)),
        ("bad values", lambda: _bad_values(arr, rng)),
        ("bad values", lambda: _bad_values(arr, rng)),
    ]
    if arr.ndim == 2:
        muts.append(("one column short", lambda: arr[:, :-1].copy() if arr.shape[1] else None))
        muts.append(("1-D", lambda: arr.reshape(-1).copy()))
    if any(w in name for w in OFFSET_WORDS):
        muts += [("bad offsets", lambda: _bad_offsets(arr, rng))] * 4
    return muts


def _scalar_mutations(name, value, rng):
    if name == "num_threads":
        return [(f"num_threads={t}", (lambda t=t: t)) for t in THREAD_COUNTS]
    muts = [("None", lambda: None), ("str", lambda: "1")]
    if isinstance(value, bool):
        muts += [("flag", lambda: not value)]
    elif isinstance(value, (int, np.integer)):
        muts += [(f"int {v}", (lambda v=v: v)) for v in INT_SCALARS]
        muts += [("float int", lambda: 1.5)]
    elif isinstance(value, (float, np.floating)):
        muts += [(f"float {v}", (lambda v=v: v)) for v in FLOAT_SCALARS]
    return muts


def _list_mutations(name, value, rng):
    muts = [("None", lambda: None), ("empty list", lambda: []), ("tuple", lambda: tuple(value)),
            ("list of int", lambda: [1] * max(1, len(value)))]
    for i, item in enumerate(value):
        if isinstance(item, np.ndarray):
            for label, make in _array_mutations(name, item, rng):
                muts.append((f"[{i}] {label}", (lambda i=i, make=make: value[:i] + [make()] + value[i + 1:])))
    return muts


def _mutations(call, name, rng):
    value = call.args[name]
    if isinstance(value, np.ndarray):
        return _array_mutations(name, value, rng)
    if isinstance(value, list):
        return _list_mutations(name, value, rng)
    if value is None:
        return []
    return _scalar_mutations(name, value, rng)


# ---------------------------------------------------------------------------
# Aliasing: an output placed in memory it shares with an input


def _aliased(call, out_name, rng):
    """Returns (input name, output value, output view, input view, buffer,
    span) or None.  An output that is a list of arrays has one of its
    writable arrays placed over the input; the output value is then the list
    with that array replaced."""
    out = call.args[out_name]
    inputs = [n for n, v in call.args.items()
              if n != out_name and isinstance(v, np.ndarray) and v.size and n not in call.outputs]
    if isinstance(out, list):
        items = [i for i, v in enumerate(out) if _guardable(v) and v.size]
        if not items or not inputs:
            return None
        i = items[int(rng.integers(0, len(items)))]
        aliased = _aliased(dataclasses.replace(call, args={**call.args, out_name: out[i]}), out_name, rng)
        if aliased is None:
            return None
        in_name, o_view, _, i_view, buf, span = aliased
        return in_name, [_copy(v) for v in out[:i]] + [o_view] + [_copy(v) for v in out[i + 1:]], o_view, i_view, \
            buf, span
    if not isinstance(out, np.ndarray) or out.size == 0 or not inputs:
        return None
    in_name = inputs[int(rng.integers(0, len(inputs)))]
    inp = call.args[in_name]
    # One buffer holds both; the input starts `shift` bytes into the output
    # (or before it), so writes to the output change the input.
    item = max(out.dtype.itemsize, inp.dtype.itemsize)
    shift = item * int(rng.integers(-2, 3))
    total = max(out.nbytes, inp.nbytes) + 4 * item + abs(shift)
    buf = np.full(total + 2 * MARGIN, PATTERN, dtype=np.uint8)
    base = MARGIN + 2 * item
    o0, i0 = base, base + shift
    if i0 < MARGIN:
        o0 -= shift
        i0 = base
    o_view = buf[o0:o0 + out.nbytes].view(out.dtype).reshape(out.shape)
    i_view = buf[i0:i0 + inp.nbytes].view(inp.dtype).reshape(inp.shape)
    o_view[...] = out
    i_view[...] = inp
    lo = min(o0, i0)
    hi = max(o0 + out.nbytes, i0 + inp.nbytes)
    return in_name, o_view, o_view, i_view, buf, (lo, hi)


# ---------------------------------------------------------------------------
# Driver


class FuzzFailure(AssertionError):
    pass


def _describe(call, name, label):
    fname = getattr(call.func, "__qualname__", None) or getattr(call.func, "__name__", repr(call.func))
    return f"{fname}: {name} <- {label}"


def run_one(call, name, label, make, strict=False):
    """Runs one mutated call; raises FuzzFailure on a fault.  With `strict`
    the call must succeed."""
    args = {k: _copy(v) for k, v in call.args.items()}
    guards = []
    housed = set()  # ids of the arrays placed in guarded memory already
    if label == "valid":
        pass
    elif label == "alias":
        in_name, out_value, o_view, i_view, buf, span = make()
        args[name] = out_value
        args[in_name] = i_view
        guards.append((name, buf, span))
        housed.add(id(o_view))
    else:
        value = make()
        if value is None and label != "None":
            return False
        args[name] = value
    for out in call.outputs:
        v = args[out]
        if isinstance(v, list):
            # Every writable array of a list output gets margins of its own.
            items = list(v)
            for i, item in enumerate(items):
                if id(item) not in housed and _guardable(item):
                    view, buf, span = _house(item)
                    items[i] = view
                    guards.append((f"{out}[{i}]", buf, span))
            args[out] = items
        elif id(v) not in housed and _guardable(v):
            view, buf, span = _house(v)
            args[out] = view
            guards.append((out, buf, span))
    if VERBOSE:
        print(_describe(call, name, label), file=sys.stderr, flush=True)
    try:
        call.func(**args)
    except SystemError as e:
        raise FuzzFailure(f"{_describe(call, name, label)}: SystemError {e}") from e
    except Exception as e:
        if strict:
            raise FuzzFailure(f"{_describe(call, name, label)}: the valid call raised {e!r}") from e
    for out, buf, span in guards:
        if not _canaries_intact(buf, span):
            raise FuzzFailure(f"{_describe(call, name, label)}: wrote outside {out}")
    return True


def fuzz(calls, *, seed, count):
    """Runs `count` mutated calls drawn from `calls` with a fixed seed.
    Returns the number of calls actually made."""
    calls = list(calls)
    assert calls, "no valid calls to mutate"
    rng = np.random.default_rng(seed)
    # Every valid call must itself succeed.
    for call in calls:
        run_one(call, next(iter(call.args)), "valid", None, strict=True)
    made = 0
    for i in range(count):
        call = calls[i % len(calls)]
        names = [n for n in call.args if call.args[n] is not None]
        if not names:
            continue
        name = names[int(rng.integers(0, len(names)))]
        if name in call.outputs and rng.random() < 0.25:
            aliased = _aliased(call, name, rng)
            if aliased is not None:
                made += run_one(call, name, "alias", lambda: aliased)
            continue
        muts = _mutations(call, name, rng)
        if not muts:
            continue
        label, make = muts[int(rng.integers(0, len(muts)))]
        made += run_one(call, name, label, make)
    return made


# ---------------------------------------------------------------------------
# Racing writer

RACE_RUN = 1 << 18  # elements one writer pass writes (about a millisecond)
RACE_SWITCH_INTERVAL = 1e-4  # seconds; lets the writer start passes while serial calls hold the lock
RACE_CALL_TIMEOUT = 600  # seconds one raced call may take before the run is ended


def rewrite_during(call, arr, positions, values, *, calls=None, seconds=None, errors=(ValueError,)):
    """Calls call() `calls` times (or over and over for `seconds`) while a
    second thread cycles arr[positions] through `values`; the positions get
    their original values back at the end.  Returns a collections.Counter of
    the outcomes, "ok" or the name of one of `errors`; any other exception
    passes through."""
    original = arr[positions].copy()
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for v in values:
                arr[positions] = v

    outcomes = collections.Counter()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    th = threading.Thread(target=writer)
    th.start()
    try:
        end = time.monotonic() + seconds if seconds is not None else None
        done = 0
        while (done < calls) if end is None else (time.monotonic() < end):
            done += 1
            try:
                call()
                outcomes["ok"] += 1
            except errors as e:
                outcomes[type(e).__name__] += 1
    finally:
        stop.set()
        th.join()
        sys.setswitchinterval(interval)
        arr[positions] = original
    return outcomes


def _race_copy(v):
    """Copies of the arrays of a value, inside lists and plain namespaces."""
    if isinstance(v, np.ndarray):
        return v.copy()
    if isinstance(v, list):
        return [_race_copy(x) for x in v]
    if isinstance(v, types.SimpleNamespace):
        out = copy.copy(v)
        for k, x in vars(v).items():
            setattr(out, k, _race_copy(x))
        return out
    return v


def _race_targets(args, outputs, skip):
    """(label, array) of every integer or flag array the call only reads,
    including arrays in list arguments and their elements' attributes."""
    found = []

    def visit(label, v):
        if isinstance(v, np.ndarray):
            if v.size and v.dtype.kind in "iub" and v.flags.c_contiguous and v.flags.writeable:
                found.append((label, v))
        elif isinstance(v, list):
            for i, x in enumerate(v):
                visit(f"{label}[{i}]", x)
        elif isinstance(v, types.SimpleNamespace):
            for k, x in vars(v).items():
                visit(f"{label}.{k}", x)

    for name, v in args.items():
        if name in outputs or name in skip:
            continue
        visit(name, v)
    return found


def _hostile(arr):
    """Values a racing writer puts into `arr`: extremes, just past its length,
    sign flips (as the array's own element type)."""
    if arr.dtype.kind == "b":
        return np.array([0, 1, 255], np.uint8)
    info = np.iinfo(arr.dtype)
    n = arr.size
    vals = [info.max, info.min, info.max // 2 + 1, n, n + 1, 2**31 - 1, 2**31, 2**32 - 1, 2**32 + 7, -1, -2,
            -(2**31)]
    return np.array([v for v in vals if info.min <= v <= info.max], arr.dtype)


class _Writer(threading.Thread):
    """Rewrites `positions` of `arr` until stopped, alternating between the
    original values and hostile ones in runs of varying length.  Each pass is
    one NumPy copy into a zero-stride view of one element, which runs without
    the interpreter lock, so the writes land while the raced call runs, on
    its serial path as on its parallel one."""

    def __init__(self, arr, positions, rng):
        super().__init__(daemon=True)
        self.flat = arr.view(np.uint8).reshape(-1) if arr.dtype.kind == "b" else arr.reshape(-1)
        self.positions = positions
        self.original = self.flat[positions].copy()
        hostile = _hostile(arr)
        # A few patterns per position, made once: a pass needs the
        # interpreter lock only to start.
        self.patterns = [[self._pattern(rng, original, hostile, run) for run in (1, 16, 512, 8192)]
                         for original in self.original]
        self.rng = rng
        self.stop = threading.Event()
        self.writing = threading.Event()
        self.passes = 0

    def _pattern(self, rng, original, hostile, run):
        # One period: `run` copies of the original value, then `run` of a
        # hostile one, for a few hostile values; a pass repeats it.
        pairs = max(1, 4096 // run)
        values = np.empty((pairs, 2), self.flat.dtype)
        values[:, 0] = original
        values[:, 1] = hostile[rng.integers(0, hostile.size, pairs)]
        return np.repeat(values.reshape(-1), run)

    def run(self):
        from numpy.lib.stride_tricks import as_strided
        while not self.stop.is_set():
            k = int(self.rng.integers(0, len(self.positions)))
            pos = int(self.positions[k])
            period = self.patterns[k][int(self.rng.integers(0, len(self.patterns[k])))]
            shape = (max(1, RACE_RUN // period.size), period.size)
            src = as_strided(period, shape=shape, strides=(0, period.strides[0]), writeable=False)
            dst = as_strided(self.flat[pos:pos + 1], shape=shape, strides=(0, 0), writeable=True)
            self.writing.set()
            np.copyto(dst, src)
            self.flat[pos] = self.original[k]
            self.passes += 1

    def finish(self):
        self.stop.set()
        self.join()
        self.flat[self.positions] = self.original


def _watchdog(seconds):
    """Ends the run (printing every thread's stack) when the next call takes
    longer than `seconds`: a raced value must not make a call run on."""
    stream = sys.__stderr__
    try:
        stream.fileno()
    except (AttributeError, OSError, ValueError):
        return
    faulthandler.dump_traceback_later(seconds, exit=True, file=stream)


def race(calls, *, seed, seconds=2.0, skip=()):
    """Races a writer against every call of `calls` that takes `num_threads`
    (run with its own thread count, at least 2), for about `seconds` in all,
    one target array at a time; arguments named in `skip` are never
    rewritten.  Returns the number of raced calls made."""
    calls = [c for c in calls if "num_threads" in c.args]
    assert calls, "no call with num_threads to race"
    rng = np.random.default_rng(seed)
    work = []
    for call in calls:
        targets = _race_targets(call.args, call.outputs, skip)
        work += [(call, label) for label, _ in targets]
    assert work, "no array to rewrite"
    budget = seconds / len(work)
    made = 0
    for call, label in work:
        args = {k: _race_copy(v) for k, v in call.args.items()}
        args["num_threads"] = max(2, int(call.args["num_threads"]))
        guards = []
        for out in call.outputs:
            v = args[out]
            if isinstance(v, list):
                items = list(v)
                for i, item in enumerate(items):
                    if _guardable(item):
                        items[i], buf, span = _house(item)
                        guards.append((f"{out}[{i}]", buf, span))
                args[out] = items
            elif _guardable(v):
                args[out], buf, span = _house(v)
                guards.append((out, buf, span))
        arr = dict(_race_targets(args, call.outputs, skip))[label]
        positions = rng.choice(arr.size, size=min(3, arr.size), replace=False)
        what = _describe(call, label, f"racing writer at {sorted(int(p) for p in positions)}")
        if VERBOSE:
            print(what, file=sys.stderr, flush=True)
        writer = _Writer(arr, positions, np.random.default_rng(rng.integers(2**63)))
        interval = sys.getswitchinterval()
        sys.setswitchinterval(RACE_SWITCH_INTERVAL)
        writer.start()
        writer.writing.wait()
        end = time.perf_counter() + budget
        try:
            while True:
                _watchdog(RACE_CALL_TIMEOUT)
                try:
                    call.func(**args)
                except SystemError as e:
                    raise FuzzFailure(f"{what}: SystemError {e}") from e
                except Exception:
                    pass
                finally:
                    faulthandler.cancel_dump_traceback_later()
                made += 1
                for out, buf, span in guards:
                    if not _canaries_intact(buf, span):
                        raise FuzzFailure(f"{what}: wrote outside {out}")
                if time.perf_counter() >= end and writer.passes:
                    break
        finally:
            writer.finish()
            sys.setswitchinterval(interval)
    return made
