"""The profiler a wrapped model carries, and the profiler functions that
measure each of its status keys.

A profiler function supplies one status key.  It is called with the wrapped
model, the data-split mapping and the keywords ``device`` and ``batch_size``
and returns the value.  Its attributes ``uses_device`` and ``uses_batch_size``
say whether the value depends on them (a function that does not say is taken
to depend on both): a value kept from a pass under other settings is measured
again rather than shown beside values of this pass.  The package itself never touches a deep-learning
library: whatever needs one (counting parameters, running a forward pass,
evaluating) comes in as a callable from the caller's adapter.
"""
import collections
import logging
import time
from collections.abc import Mapping

from .utils import Device, format_count, format_seconds, median, relative_spread

try:  # the engine's logger tree carries the printouts to its console and run log
    from vantrel.vlogger import getLogger as _get_logger
except ModuleNotFoundError as _missing:
    if _missing.name not in ("vantrel", "vantrel.vlogger"):
        raise  # the engine is there but its logging fails to load: say so
    _get_logger = logging.getLogger  # used on its own, the package logs through the host's tree

logger = _get_logger(__name__)

EVAL_METRIC = "eval_metric"
MODEL_SIZE = "model_size"
EXECUTION_TIME = "execution_time"
INFERENCE_TIME = "inference_time"

PRINT_MODES = ("info", "debug")


class ProfilerFunction:
    """Base of the profiler functions: one status key, a unit and a call."""

    status_key = None
    unit_name = ""
    uses_device = True
    uses_batch_size = True

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        raise NotImplementedError(
            "{} must implement __call__(model, data_splits, device, batch_size)".format(
                type(self).__name__))

    def format_value(self, value):
        if isinstance(value, float):
            text = "{:.4g}".format(value)
        else:
            text = str(value)
        return "{} {}".format(text, self.unit_name) if self.unit_name else text

    def __repr__(self):
        return "<{} '{}'>".format(type(self).__name__, self.status_key)


def _checked_metric(value, func, where, key):
    """``value`` when it is a metric: a number, or anything that converts to
    one (a NumPy scalar, a one-element tensor).  Anything else (None, a text,
    a flag) fails here, naming the function, rather than later in the
    arithmetic on the metric."""
    if value is not None and not isinstance(value, (str, bytes, bool)):
        try:
            float(value)
            return value
        except (TypeError, ValueError):
            pass
    name = getattr(func, "__qualname__", None) or repr(func)
    raise TypeError("The evaluation function {} returned {}{!r} ({}); it must return the metric as a number, or a "
                    "mapping that holds it under '{}'".format(name, where, value, type(value).__name__, key))


class ComputeEvalMetric(ProfilerFunction):
    """The evaluation metric of a model: ``func`` evaluated on the split named
    ``default_split``, taken under ``key`` when ``func`` returns a mapping.

    ``func`` is called as ``func(native_model, data_split, device=device)``.
    With the unit "%" the metric is a fraction and is shown as a percentage.
    """

    status_key = EVAL_METRIC
    # the metric is the model's, wherever and however it is evaluated
    uses_device = False
    uses_batch_size = False

    def __init__(self, *, func, default_split="test", key="accuracy", unit_name=None):
        if not callable(func):
            raise TypeError("ComputeEvalMetric needs a callable 'func', got {!r}".format(func))
        self.func = func
        self.default_split = default_split
        self.key = key
        self.unit_name = ("%" if key == "accuracy" else str(key)) if unit_name is None else unit_name

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        try:
            split = data_splits[self.default_split]
        except KeyError:
            raise KeyError("Evaluation split '{}' is not among the data splits {}".format(
                self.default_split, list(data_splits))) from None
        result = self.func(model.native_model, split, device=device)
        if isinstance(result, Mapping):
            if self.key not in result:
                raise KeyError("The evaluation function returned no value under '{}' (keys: {})".format(
                    self.key, list(result)))
            return _checked_metric(result[self.key], self.func, "under '{}' ".format(self.key), self.key)
        return _checked_metric(result, self.func, "", self.key)

    def format_value(self, value):
        if self.unit_name == "%":
            return "{:.2f} %".format(float(value) * 100.0)
        return "{:.4f} {}".format(float(value), self.unit_name)


class ComputeModelSize(ProfilerFunction):
    """Number of parameters of the model, counted by ``counter(model)``."""

    status_key = MODEL_SIZE
    unit_name = "params"
    uses_device = False
    uses_batch_size = False

    def __init__(self, counter):
        if not callable(counter):
            raise TypeError("ComputeModelSize needs a callable counter, got {!r}".format(counter))
        self.counter = counter

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        return self.counter(model)

    def format_value(self, value):
        return "{} {}".format(format_count(value), self.unit_name)


def _timed(run):
    """A callable that runs ``run`` once and returns its seconds, read on its
    own ``clock`` when it carries one."""
    clock = getattr(run, "clock", None) or time.perf_counter

    def once():
        start = clock()
        run()
        return clock() - start
    return once


def _timed_median(run, repeats, min_time, max_repeats):
    """Median seconds of timed calls of ``run``: at least ``repeats`` of them,
    more until they add up to ``min_time``, never more than ``max_repeats``.
    ``run`` is timed with its own ``clock`` when it carries one, with the
    wall clock otherwise."""
    once = _timed(run)
    durations = []
    total = 0.0
    while len(durations) < repeats or (total < min_time and len(durations) < max_repeats):
        durations.append(once())
        total += durations[-1]
    return median(durations)


def _in_turn(first, second, repeats, min_total, max_repeats):
    """The values of ``first()`` and ``second()`` called in turn, the one that
    goes first swapped every round so neither always meets the machine as the
    other left it: at least ``repeats`` rounds, more until the values add up
    to ``min_total``, never more than ``max_repeats``."""
    values = ([], [])
    total = 0.0
    while len(values[0]) < repeats or (total < min_total and len(values[0]) < max_repeats):
        pair = ((first, values[0]), (second, values[1]))
        for call, kept in (pair if len(values[0]) % 2 == 0 else pair[::-1]):
            kept.append(call())
            total += kept[-1]
    return values


InterleavedTiming = collections.namedtuple("InterleavedTiming", ["mine", "theirs", "spread"])
InterleavedTiming.__doc__ = """Two models timed in turn: the median seconds of each, and the
spread of the round-by-round ratio of the first to the second (half its
interquartile range over its median), the noise a difference must exceed."""


def _check_timing(owner, repeats, warmup, min_time, max_repeats):
    if int(repeats) < 1:
        raise ValueError("{} needs repeats >= 1, got {}".format(owner, repeats))
    if int(warmup) < 0:
        raise ValueError("{} needs warmup >= 0, got {}".format(owner, warmup))
    if not min_time >= 0.0 or min_time == float("inf"):  # NaN fails the first test
        raise ValueError("{} needs a finite min_time >= 0, got {}".format(owner, min_time))
    if int(max_repeats) < int(repeats):
        raise ValueError("{} needs max_repeats >= repeats, got {} < {}".format(owner, max_repeats, repeats))
    return int(repeats), int(warmup), float(min_time), int(max_repeats)


class ComputeExecutionTime(ProfilerFunction):
    """Seconds of one forward pass: the median of timed passes after
    ``warmup`` untimed ones.

    Latency on a busy machine comes in bursts: a handful of passes can all
    fall into one.  The passes are therefore timed until there are at least
    ``repeats`` of them and they add up to ``min_time`` seconds (at most
    ``max_repeats``), which keeps two measurements of one model within a few
    per cent of each other.

    ``prepare(model, data_splits, batch_size, device)`` gives a context
    manager: entering it builds the inputs once and sets the model up for
    measuring, and gives a callable without arguments that runs one pass on
    those inputs, so only the pass itself is timed; leaving it restores the
    model.  The callable may carry ``clock``, the timer to read around each
    pass (default ``time.perf_counter``): a pass that runs on the calling
    thread alone is best timed with ``time.thread_time``, which leaves out
    the time the thread waits for a core on a busy machine.
    """

    status_key = EXECUTION_TIME
    unit_name = "s"

    def __init__(self, prepare, repeats=10, warmup=3, min_time=0.5, max_repeats=1000):
        if not callable(prepare):
            raise TypeError("ComputeExecutionTime needs a callable 'prepare', got {!r}".format(prepare))
        self.prepare = prepare
        self.repeats, self.warmup, self.min_time, self.max_repeats = _check_timing(
            "ComputeExecutionTime", repeats, warmup, min_time, max_repeats)

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        with self.prepare(model, data_splits, batch_size, device) as run:
            for _ in range(self.warmup):
                run()
            return _timed_median(run, self.repeats, self.min_time, self.max_repeats)

    def format_value(self, value):
        return format_seconds(value)


class ComputeInferenceTime(ProfilerFunction):
    """Seconds of one evaluation pass of ``eval_metric``.

    Inside a status pass of a profiler the value is the duration of the
    evaluation that produced "eval_metric" in that pass, and nothing is
    evaluated again to time it: on a real validation set a pass takes
    minutes, and the value only feeds estimates and printouts.  Called on its
    own the function times ``repeats`` passes after ``warmup`` untimed ones
    (more until they add up to ``min_time`` seconds, at most
    ``max_repeats``)."""

    status_key = INFERENCE_TIME
    unit_name = "s"

    def __init__(self, eval_metric, repeats=3, warmup=1, min_time=0.5, max_repeats=20):
        if not callable(eval_metric):
            raise TypeError("ComputeInferenceTime needs a callable evaluation, got {!r}".format(eval_metric))
        self.eval_metric = eval_metric
        self.repeats, self.warmup, self.min_time, self.max_repeats = _check_timing(
            "ComputeInferenceTime", repeats, warmup, min_time, max_repeats)

    @property
    def uses_batch_size(self):
        # the evaluation runs over its split's own batches unless it says otherwise
        return getattr(self.eval_metric, "uses_batch_size", True)

    def __call__(self, model, data_splits, device=Device.CPU, batch_size=1):
        def run():
            self.eval_metric(model, data_splits, device=device, batch_size=batch_size)
        for _ in range(self.warmup):
            run()
        return _timed_median(run, self.repeats, self.min_time, self.max_repeats)

    def format_value(self, value):
        return format_seconds(value)


def _check_print_mode(print_mode):
    if print_mode is not None and print_mode not in PRINT_MODES:
        raise ValueError("print_mode must be one of {} or None, got {!r}".format(PRINT_MODES, print_mode))


def _emit(print_mode, lines):
    if print_mode is None:
        return
    log = logger.info if print_mode == "info" else logger.debug
    for line in lines:
        log("%s", line)


def _ratio(mine, theirs):
    try:
        if float(theirs) == 0.0:
            return "n/a"
        return "x{:.3f}".format(float(mine) / float(theirs))
    except (TypeError, ValueError):
        return "n/a"


def _table(rows):
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return ["  " + "   ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]


def _depends(function, setting):
    return bool(getattr(function, setting, True))


class Profiler:
    """Status of one wrapped model: one profiler function per status key, and
    the values last computed with them.

    ``device_of(model)``, when given, tells where the model lives: the device
    used whenever a call names none.  Without it that device is the CPU.
    """

    def __init__(self, model, data_splits, functions=(), name=None, device_of=None):
        if device_of is not None and not callable(device_of):
            raise TypeError("Profiler needs a callable 'device_of' or None, got {!r}".format(device_of))
        self.model = model
        self.data_splits = data_splits
        if name is None:
            name = getattr(model, "name", None) or "Model"
        self.name = name
        self.device_of = device_of
        self._functions = {}
        self._status = {}
        # key -> (device, batch size) of the pass that measured its value
        self._measured = {}
        # whether the inference time kept is the timed evaluation of a status pass
        self._evaluation_timed = False
        self._device = Device.CPU
        self._batch_size = 1
        for function in functions:
            self.register_profiler_function(function, override=False)

    # -- registry ---------------------------------------------------------
    def register_profiler_function(self, function, override=True):
        """Adds ``function`` under its ``status_key``; with ``override`` it may
        take the place of the function already registered for that key."""
        key = getattr(function, "status_key", None)
        if not isinstance(key, str) or not callable(function):
            raise TypeError(
                "A profiler function must be callable and carry a text 'status_key', got {!r}".format(function))
        previous = self._functions.get(key)
        if previous is not None and not override:
            raise ValueError(
                "Status key '{}' already has the profiler function {!r}; pass override=True to replace it".format(
                    key, previous))
        self._functions[key] = function
        self._forget(key)
        if key == EVAL_METRIC and previous is not None:
            # the built-in inference time times the evaluation: keep it on the new one
            timer = self._functions.get(INFERENCE_TIME)
            if isinstance(timer, ComputeInferenceTime) and timer.eval_metric is previous:
                self._functions[INFERENCE_TIME] = ComputeInferenceTime(function)
                self._forget(INFERENCE_TIME)

    def status_keys(self):
        return tuple(self._functions)

    def status_contains(self, key):
        return key in self._functions

    def _function(self, key):
        try:
            return self._functions[key]
        except KeyError:
            raise KeyError("Unknown status key '{}'; the profiler computes {}".format(
                key, self.status_keys())) from None

    # -- computing ----------------------------------------------------------
    def default_device(self):
        """The device the model lives on, as ``device_of`` tells; the CPU
        without it."""
        if self.device_of is None:
            return Device.CPU
        return Device(self.device_of(self.model))

    def _device_or_default(self, device):
        return self.default_device() if device is None else Device(device)

    def _forget(self, key):
        self._status.pop(key, None)
        self._measured.pop(key, None)

    def _keep(self, key, value, device, batch_size):
        self._status[key] = value
        self._measured[key] = (device, batch_size)

    def _is_current(self, key, device, batch_size):
        """Whether the value kept for ``key`` holds for a pass on ``device``
        with ``batch_size``."""
        if key not in self._status or key not in self._measured:
            return False
        function = self._functions[key]
        measured_device, measured_batch_size = self._measured[key]
        if _depends(function, "uses_device") and measured_device is not device:
            return False
        return not (_depends(function, "uses_batch_size") and measured_batch_size != batch_size)

    def compute_status(self, key, batch_size=1, device=None):
        """Computes one status value anew, keeps it and returns it.  Without a
        device it is measured where the model lives.  The inference time of
        the profiler's own evaluation is the one its last status pass timed,
        when that pass ran under the settings the value depends on."""
        device = self._device_or_default(device)
        function = self._function(key)
        if (key == INFERENCE_TIME and getattr(self, "_evaluation_timed", False) and
                self._is_current(key, device, batch_size)):
            # the value is the timed evaluation of this profiler's last status
            # pass, under the settings it depends on: evaluating again only to
            # time it would cost a whole validation pass
            return self._status[key]
        value = function(self.model, self.data_splits, device=device, batch_size=batch_size)
        self._keep(key, value, device, batch_size)
        if key == INFERENCE_TIME:
            self._evaluation_timed = False
        return value

    def _times_evaluation(self, function):
        """Whether ``function`` is the built-in inference time of this
        profiler's own evaluation."""
        return isinstance(function, ComputeInferenceTime) and function.eval_metric is self._functions.get(EVAL_METRIC)

    def compute_network_status(self, device=None, print_mode="debug", recompute=True,
                               short_print=False, batch_size=1):
        """Computes every status key, logs the status at ``print_mode`` and
        returns the status mapping.  Without ``recompute`` a kept value is
        reused when it was measured under the settings it depends on; the
        others are measured again.  Without a device the status is measured
        where the model lives."""
        _check_print_mode(print_mode)
        device = self._device_or_default(device)
        evaluation_seconds = None
        timed_evaluation = False
        for key, function in list(self._functions.items()):
            if not recompute and self._is_current(key, device, batch_size):
                continue
            if key == INFERENCE_TIME and evaluation_seconds is not None and self._times_evaluation(function):
                value = evaluation_seconds
                timed_evaluation = True
            elif key == EVAL_METRIC:
                start = time.perf_counter()
                value = function(self.model, self.data_splits, device=device, batch_size=batch_size)
                evaluation_seconds = time.perf_counter() - start
            else:
                value = function(self.model, self.data_splits, device=device, batch_size=batch_size)
            self._keep(key, value, device, batch_size)
            if key == INFERENCE_TIME:
                self._evaluation_timed = timed_evaluation
        self._device, self._batch_size = device, batch_size
        _emit(print_mode, self._status_lines(short_print))
        return self.status_to_dict()

    def compare(self, other, device=None, print_mode="info", recompute=True, short_print=False,
                batch_size=1):
        """Brings this profiler's status up to date, completes the other one's
        where it lacks values or holds them for other settings, and logs both
        side by side: every value shown is one of a pass on the same device
        with the same batch size.  Without a device both are measured where
        this profiler's model lives."""
        _check_print_mode(print_mode)
        for member in ("status_keys", "status_to_dict", "compute_network_status"):
            if not callable(getattr(other, member, None)):
                raise TypeError("compare needs another profiler, got {!r}".format(other))
        device = self._device_or_default(device)
        mine = self.compute_network_status(device=device, print_mode=None, recompute=recompute,
                                           batch_size=batch_size)
        if other is not self:
            other.compute_network_status(device=device, print_mode=None, recompute=False,
                                         batch_size=batch_size)
        _emit(print_mode, self._compare_lines(other, short_print))
        return mine

    def time_beside(self, other, key=EXECUTION_TIME, device=None, batch_size=1):
        """Measures ``key`` of this profiler's model and of ``other``'s in
        turn, so that load that comes and goes hits both alike, keeps both
        values and returns an ``InterleavedTiming``.  Two built-in execution
        times alternate single passes; other functions alternate whole
        measurements, ``repeats`` each (3 without the setting).  Without a
        device both are measured where this profiler's model lives."""
        device = self._device_or_default(device)
        mine, theirs = self._function(key), other._function(key)
        if isinstance(mine, ComputeExecutionTime) and isinstance(theirs, ComputeExecutionTime):
            with mine.prepare(self.model, self.data_splits, batch_size, device) as first, \
                    theirs.prepare(other.model, other.data_splits, batch_size, device) as second:
                for _ in range(mine.warmup):
                    first()
                    second()
                values = _in_turn(_timed(first), _timed(second), mine.repeats, 2.0 * mine.min_time,
                                  mine.max_repeats)
        else:
            repeats = getattr(mine, "repeats", 3)
            values = _in_turn(lambda: mine(self.model, self.data_splits, device=device, batch_size=batch_size),
                              lambda: theirs(other.model, other.data_splits, device=device, batch_size=batch_size),
                              repeats, 0.0, repeats)
        ratios = [a / b for a, b in zip(*values) if b > 0]
        result = InterleavedTiming(median(values[0]), median(values[1]), relative_spread(ratios))
        self._keep(key, result.mine, device, batch_size)
        other._keep(key, result.theirs, device, batch_size)
        return result

    # -- reading ------------------------------------------------------------
    def status_get(self, key):
        """The value last computed for ``key``."""
        if key in self._status:
            return self._status[key]
        if key in self._functions:
            raise KeyError("Status '{}' of '{}' has not been computed yet".format(key, self.name))
        raise KeyError("Unknown status key '{}'; the profiler computes {}".format(key, self.status_keys()))

    def status_to_dict(self):
        return {key: self._status[key] for key in self._functions if key in self._status}

    def format_status(self, key, value):
        # a user's function need not derive from ProfilerFunction nor format its values
        format_value = getattr(self._functions.get(key), "format_value", None)
        return format_value(value) if callable(format_value) else str(value)

    def clone(self, model):
        """A profiler of its own for ``model`` (a copy of this profiler's
        model), with the same functions, name and last status."""
        twin = type(self).__new__(type(self))
        twin.__dict__.update(self.__dict__)
        twin.model = model
        twin._functions = dict(self._functions)
        twin._status = dict(self._status)
        twin._measured = dict(self._measured)
        # the copy's model has not been evaluated yet: the time it inherits
        # is no timing of its own evaluation
        twin._evaluation_timed = False
        return twin

    # -- printouts ----------------------------------------------------------
    def _context(self):
        return "device {}, batch size {}".format(self._device.value, self._batch_size)

    def _status_lines(self, short_print):
        status = self.status_to_dict()
        if short_print:
            return ["{}: {}".format(self.name, ", ".join(
                "{} {}".format(k, self.format_status(k, v)) for k, v in status.items()))]
        rows = [(key, self.format_status(key, value)) for key, value in status.items()]
        lines = ["Status of '{}' ({})".format(self.name, self._context())]
        return lines + (_table(rows) if rows else ["  (no status computed)"])

    def _compare_lines(self, other, short_print):
        mine, theirs = self.status_to_dict(), other.status_to_dict()
        keys = list(mine) + [k for k in theirs if k not in mine]
        other_name = getattr(other, "name", "other")

        def shown(profiler, status, key):
            if key not in status:
                return "-"
            return profiler.format_status(key, status[key])

        if short_print:
            return ["{} vs {}: {}".format(self.name, other_name, ", ".join(
                "{} {} / {}".format(k, shown(self, mine, k), shown(other, theirs, k)) for k in keys))]
        rows = [("status", str(self.name), str(other_name), "ratio")]
        for key in keys:
            ratio = _ratio(mine[key], theirs[key]) if key in mine and key in theirs else "n/a"
            rows.append((key, shown(self, mine, key), shown(other, theirs, key), ratio))
        return ["Comparison of '{}' with '{}' ({})".format(self.name, other_name, self._context())] + _table(rows)

    def __repr__(self):
        return "<Profiler '{}' keys={}>".format(self.name, list(self._functions))
