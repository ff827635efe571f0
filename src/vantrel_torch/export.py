"""Exported files of a wrapped torch model: ONNX, checked in onnxruntime on a
real batch, and the whole native model.  Every file is written through the
same path: built in memory, written to a temporary file of the engine's own
naming beside its target, then moved into place whole.  The model file
("pkl"), which the engine reads back, is the format of ``model_file``.
"""
import collections
import collections.abc
import contextlib
import copy
import io
import logging
import numbers
import os
import re
import warnings

import numpy as np
import torch

from vantrel import vlogger
from ._device import move_to, torch_device

__all__ = ["save_onnx", "save_native", "check_export_options", "export_options"]

PRECISIONS = {"fp32": torch.float32, "fp16": torch.float16}
# onnxruntime against torch on the same batch: the agreement each precision allows
TOLERANCE = {"fp32": 1e-4, "fp16": 1e-2}

logger = vlogger.getLogger(__name__)


# --- writing -------------------------------------------------------------------

def _default_path(model, extension):
    return os.path.abspath("{}.{}".format(model.name or "model", extension))


def _named_os_error(error, path):
    """``error`` as the host's OSError of its kind naming ``path``: the file the
    user asked for, not the temporary file it was written through, nor a
    file torch's archive writer names as "unexpected pos"."""
    if error.errno is None:
        return OSError("{}: {}".format(path, error))
    return OSError(error.errno, os.strerror(error.errno), path)


def _write_file(path, data):
    """Writes the bytes ``data`` to a temporary file beside ``path`` (the
    engine's own naming, so that the next export there removes it when this
    process dies first), then moves it into place once it is on the disk: an
    interrupted export leaves no half file behind.  The file takes the mode
    of any file the user creates (the umask), not the engine's private one:
    a model is made to be handed over.  An I/O error, a full disk included,
    is the host's OSError of its kind naming ``path``."""
    from vantrel.core import tools
    path = os.path.abspath(os.fspath(path))
    temporary = None
    try:
        fd, temporary = tools.open_temp_file(path, 0o666)
        try:
            view = memoryview(data).cast("B")
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, path)
    except BaseException as error:
        if temporary is not None:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        if isinstance(error, OSError):
            raise _named_os_error(error, path) from None
        raise
    return path


def _atomic_write(path, write):
    """Runs ``write(stream)`` on an in-memory binary stream and writes what it
    holds with ``_write_file``: the writer (torch's archive writer) never meets
    the disk, so an error of the disk is reported as what it is, not as its
    "unexpected pos"."""
    import io
    stream = io.BytesIO()
    write(stream)
    return _write_file(path, stream.getbuffer())


def save_native(model, path=None):
    """``torch.save`` of the whole native model."""
    path = _default_path(model, "h5") if path is None else path
    native = model.native_model
    return _atomic_write(path, lambda temporary: torch.save(native, temporary))


# --- ONNX ----------------------------------------------------------------------

def _split_and_loader(dataloader):
    from .data import TorchDataSplit, TorchForwardPass
    if isinstance(dataloader, TorchDataSplit):
        if dataloader.forward_pass is None:
            raise ValueError("save_as('onnx'): the data split given as 'dataloader' has no forward pass")
        return dataloader
    if isinstance(dataloader, torch.utils.data.DataLoader):
        return TorchDataSplit(dataloader, TorchForwardPass())
    raise TypeError("save_as('onnx') needs 'dataloader', the training data split (or a torch DataLoader), to export "
                    "on a real batch; got {}".format(type(dataloader).__name__))


def _resized(inputs, size):
    """The inputs with exactly ``size`` instances: the first ones, repeated
    when the batch holds fewer."""
    out = []
    for tensor in inputs:
        reps = -(-size // tensor.shape[0])
        out.append(tensor.repeat((reps,) + (1,) * (tensor.dim() - 1))[:size] if reps > 1 else tensor[:size])
    return tuple(out)


def _axis_letters(dynamic_input):
    """The axis letters that ``dynamic_input`` names: a text of one letter per
    axis ("bchw": batch, channels, height, width), true for the batch axis
    only, or none / false / "" for fixed shapes ("")."""
    if dynamic_input is None or dynamic_input is False or dynamic_input == "":
        return ""
    if dynamic_input is True:
        return "b"
    if isinstance(dynamic_input, str) and dynamic_input.isalpha():
        return dynamic_input
    raise ValueError("save_as('onnx'): 'dynamic_input' must be a text of axis letters such as \"bchw\", true "
                     "(the batch axis) or none, got {!r}".format(dynamic_input))


def _dynamic_shapes(letters, inputs):
    """One {axis: Dim.AUTO} per input for the first ``len(letters)`` axes but
    those marked "_" (fixed), or None for fixed shapes.  The exporter keeps fixed whatever axis the model
    itself fixes."""
    if not letters:
        return None
    auto = torch.export.Dim.AUTO
    return tuple({axis: auto for axis, letter in enumerate(letters[:tensor.dim()]) if letter != "_"}
                 for tensor in inputs)


def _first_output(output):
    if torch.is_tensor(output):
        return [output]
    if isinstance(output, (list, tuple)):
        return [t for item in output for t in _first_output(item)]
    if isinstance(output, collections.abc.Mapping):
        return [t for item in output.values() for t in _first_output(item)]
    return []


def check_onnx(model_bytes, native, batch, example, precision, path):
    """Runs the serialised ONNX model in onnxruntime on the real ``batch`` (on
    ``example``, the batch it was exported on, when its batch axis stayed
    fixed) and compares every output with the torch model's; raises when it
    fails to run or its outputs differ beyond the precision's tolerance.
    Messages name ``path``, the file it is meant for."""
    import onnxruntime
    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4  # its failures come back as the exception; the console stays quiet
    session = onnxruntime.InferenceSession(bytes(model_bytes), options, providers=["CPUExecutionProvider"])
    fixed = [arg.shape[0] for arg in session.get_inputs() if arg.shape and isinstance(arg.shape[0], int)]
    inputs = example if any(n != t.shape[0] for n, t in zip(fixed, batch)) else batch
    feed = {arg.name: tensor.detach().cpu().numpy() for arg, tensor in zip(session.get_inputs(), inputs)}
    try:
        got = session.run(None, feed)
    except Exception as error:  # noqa: BLE001 - onnxruntime's own error types are not exported
        raise RuntimeError("The ONNX file {} does not run on a real batch of {}: {}".format(
            path, inputs[0].shape[0] if inputs else 0, str(error).splitlines()[0][-300:])) from None
    with torch.no_grad():
        expected = [t.detach().cpu().float().numpy() for t in _first_output(native(*inputs))]
    if len(got) != len(expected):
        raise RuntimeError("The ONNX file {} gives {} outputs where the model gives {}".format(
            path, len(got), len(expected)))
    worst = 0.0
    for a, b in zip(got, expected):
        a = np.asarray(a, dtype=np.float32)
        if a.shape != b.shape:
            raise RuntimeError("The ONNX file {} gives an output of shape {} where the model gives {}".format(
                path, a.shape, b.shape))
        if a.size:
            worst = max(worst, _largest_difference(a, b))
    if not worst <= TOLERANCE[precision]:
        raise RuntimeError("The ONNX file {} does not compute what the model does: outputs differ by {:.3g} on a "
                           "real batch (tolerance {:g})".format(path, worst, TOLERANCE[precision]))
    return worst


def _largest_difference(got, expected):
    """The largest difference between two outputs, relative to the expected
    value where it exceeds 1.  Equal values differ by 0, infinities of one
    sign (a masked class's -inf) and NaN beside NaN among them; any other
    value beside an infinity or a NaN differs without bound.  (Their plain
    difference is NaN, and a NaN, which no comparison holds, would let the
    whole output pass unchecked.)"""
    with np.errstate(invalid="ignore", over="ignore"):
        difference = np.abs(got - expected) / np.maximum(1.0, np.abs(expected))
    same = (got == expected) | (np.isnan(got) & np.isnan(expected))
    return float(np.max(np.where(same, 0.0, np.where(np.isnan(difference), np.inf, difference))))


# The keyword arguments of save_as per format that a configuration may set;
# "path" and, for "onnx", "device" and "dataloader" come from the engine.
EXPORT_OPTIONS = {"onnx": ("precision", "dynamic_input", "batch_size", "opset"), "native": (), "pkl": ()}
ENGINE_OPTIONS = {"onnx": ("device", "dataloader", "path"), "native": ("path",), "pkl": ("path",)}
# torch's exporter builds opset 18 and newer; an older one goes through a
# converter that fails on layers as common as a global average pooling
MIN_OPSET = 18


def _max_opset():
    import onnx
    return onnx.defs.onnx_opset_version()


def _check_onnx_values(precision="fp32", dynamic_input=None, batch_size=1, opset=None):
    if precision not in PRECISIONS:
        raise ValueError("save_as('onnx'): 'precision' must be one of {}, got {!r}".format(
            sorted(PRECISIONS), precision))
    if isinstance(batch_size, bool) or not isinstance(batch_size, numbers.Integral) or batch_size < 1:
        raise ValueError("save_as('onnx'): 'batch_size' must be a positive integer, got {!r}".format(batch_size))
    _axis_letters(dynamic_input)
    if opset is not None and (isinstance(opset, bool) or not isinstance(opset, numbers.Integral) or
                              not MIN_OPSET <= opset <= _max_opset()):
        raise ValueError("save_as('onnx'): 'opset' must be an ONNX opset version from {} to {} (torch's exporter "
                         "builds no older one), or none for the exporter's own, got {!r}".format(
                             MIN_OPSET, _max_opset(), opset))


def _quoted(names):
    return ", ".join("'{}'".format(n) for n in names)


def export_options(format):
    """The keyword arguments of ``save_as(format)`` that a configuration may
    set, or None for a format ``save_as`` does not write."""
    return EXPORT_OPTIONS.get(format) if isinstance(format, str) else None


def check_export_options(format, options):
    """Refuses, before anything is written, a format that ``save_as`` does not
    write, keyword arguments it does not take for that format, and ONNX
    option values it would refuse: the error says what it accepts."""
    if format not in EXPORT_OPTIONS:
        *others, last = EXPORT_OPTIONS
        raise ValueError("save_as: unknown format {!r}; the torch model is saved as {} or {!r}".format(
            format, _quoted(others), last))
    unknown = sorted(set(map(str, options)) - set(EXPORT_OPTIONS[format]) - set(ENGINE_OPTIONS[format]))
    if unknown:
        if not EXPORT_OPTIONS[format]:
            raise TypeError("save_as({!r}) takes only the keyword 'path', got {}".format(format, unknown))
        raise TypeError("save_as({!r}) does not take {}; it takes {}".format(
            format, _quoted(unknown), _quoted(EXPORT_OPTIONS[format])))
    if format == "onnx":
        _check_onnx_values(**{k: v for k, v in options.items() if k in EXPORT_OPTIONS["onnx"]})


def _onnx_bytes(native, example, letters, opset):
    """The serialised ONNX model that torch's exporter makes of ``native``
    traced on ``example``, with the axes ``letters`` names left dynamic."""
    with torch.no_grad(), _exporter_quiet():
        program = torch.onnx.export(native, example, None,
                                    input_names=["input_{}".format(i) for i in range(len(example))],
                                    dynamic_shapes=_dynamic_shapes(letters, example), dynamo=True,
                                    external_data=False, verbose=False, opset_version=opset)
    proto = program.model_proto
    if opset is not None:
        made = max((o.version for o in proto.opset_import if o.domain in ("", "ai.onnx")), default=None)
        if made != opset:
            raise _OpsetError("save_as('onnx'): torch's exporter could not make this model at opset {} (it made "
                              "opset {}); give another 'opset', or none for the exporter's own".format(opset, made))
    return proto.SerializeToString()


class _OpsetError(ValueError):
    """The exporter made another opset than the one asked for: no other
    choice of dynamic axes changes that."""


def _axes_in_words(letters, batch_size):
    if not letters:
        return "fixed shapes (a batch of {})".format(batch_size)
    if letters[0] == "_":
        return "its batch axis fixed at {}".format(batch_size)
    if not letters[1:].strip("_"):
        return "only its batch axis dynamic"
    return 'the axes "{}" dynamic'.format(letters)


def _after_failed_export(letters):
    """The axes to export with after torch's exporter failed with ``letters``
    dynamic, or None when every axis was fixed: the batch axis alone while
    others were dynamic with it (a recurrent layer may fail on a dynamic
    channel axis), else none."""
    if not letters:
        return None
    if letters[0] != "_" and letters[1:].strip("_"):
        return letters[0]
    return ""


# the colour codes torch's exporter puts in its error texts
_COLOURS = re.compile(r"\x1b\[[0-9;]*m")


def _exporter_failure(error, letters, path):
    """What torch's exporter said when it failed with the axes ``letters``
    dynamic, in one line: the error it met in the model (the innermost
    cause), its type and its first line.  The whole text, advice and stack
    summary included, goes to the run log."""
    logger.debug("torch's exporter failed on the model for %s with %s: %s: %s", path, _axes_in_words(letters, "N"),
                 type(error).__name__, _COLOURS.sub("", str(error)), exc_info=error)
    inner = error
    while inner.__cause__ is not None and inner.__cause__ is not inner:
        inner = inner.__cause__
    lines = [line.strip() for line in _COLOURS.sub("", str(inner)).splitlines() if line.strip()]
    if inner is error and "## Exception summary" in lines:  # the error the exporter met, as it sums it up
        lines = lines[lines.index("## Exception summary") + 1:]
    line = lines[0] if lines else ""
    named = re.match(r"<class '(?:[\w.]*\.)?(\w+)'>: (.*)", line)
    text = "{}: {}".format(named.group(1), named.group(2)) if named else (
        "{}: {}".format(type(inner).__name__, line) if line else type(inner).__name__)
    return text if len(text) <= 300 else text[:297] + "..."


def save_onnx(model, precision="fp32", dynamic_input=None, batch_size=1, device="cpu", dataloader=None, path=None,
              opset=None):
    """Exports with torch's ONNX exporter (at the ONNX ``opset`` asked for, or
    its own) on ``batch_size`` instances of a real batch of ``dataloader``,
    then checks the file in onnxruntime on that batch; the file is put in
    place only when it passes.

    With a dynamic batch axis the model is traced on at least two instances:
    traced on one, the exporter may fix a shape of the batch's size inside
    the graph (a reshape of attention heads) under an input that claims any
    batch size.  A file whose dynamic batch axis still fails the check is
    exported again with the batch axis fixed at ``batch_size``.  When the
    exporter itself fails with more axes dynamic than the batch axis (a GRU
    fed the rows of an image fails on a dynamic channel axis), the model is
    exported again with the batch axis alone dynamic, and when it fails with
    that too, with fixed shapes.  A user-level line says what the file was
    exported with instead, and why; what the exporter says of a failure goes
    to the run log, and a failure that remains is one line naming its cause."""
    _check_onnx_values(precision, dynamic_input, batch_size, opset)
    letters = _axis_letters(dynamic_input)
    split = _split_and_loader(dataloader)
    target = torch_device(device)
    dtype = PRECISIONS[precision]
    inputs = split.forward_pass.get_model_inputs(split._first_batch())
    inputs = tuple(t.to(device=target, dtype=dtype) if t.is_floating_point() else t.to(target)
                   for t in move_to(inputs, target))
    batch_size = int(batch_size)
    example = _resized(inputs, batch_size)
    native = _copy_for_export(model.native_model, target, dtype)
    path = os.path.abspath(os.fspath(_default_path(model, "onnx") if path is None else path))

    # with a dynamic batch axis (the first letter), traced on at least two instances
    traced = _resized(inputs, max(2, batch_size)) if letters else example
    axes, why, tried = letters, [], []
    while True:
        given = traced if axes and axes[0] != "_" else example
        tried.append("with " + _axes_in_words(axes, batch_size))
        try:
            data = _onnx_bytes(native, given, axes, opset)
        except _OpsetError:
            raise
        except Exception as error:  # noqa: BLE001 - the exporter fails with errors of any type
            failure = _exporter_failure(error, axes, path)
            following = _after_failed_export(axes)
            if following is None:
                raise RuntimeError("torch's exporter could not export the model for {} ({}): {}; its whole "
                                   "report is in the run log".format(path, _listed(tried), failure)) from None
            why.append("with {} torch's exporter failed: \"{}\"".format(_axes_in_words(axes, batch_size), failure))
            axes = following
            continue
        try:
            check_onnx(data, native, inputs, given, precision, path)
        except RuntimeError as error:
            if not axes or axes[0] == "_":
                raise
            why.append("with a dynamic batch axis the file did not compute what the model does: \"{}\"".format(error))
            axes = "_" + axes[1:] if axes[1:].strip("_") else ""
            continue
        break
    if why:
        logger.userinfo("%s: exported with %s; %s", path, _axes_in_words(axes, batch_size), "; ".join(why))
    return _write_file(path, data)


def _listed(items):
    return items[0] if len(items) == 1 else "{} and {}".format(", ".join(items[:-1]), items[-1])


# torch's loggers whose records an export hands to the run log instead of
# the console: the shape solver warns, with a traceback each time, of the
# ranges it cannot reduce (a ceil-mode pooling's sizes), and the file is
# exported all the same; torch.export and the tracer under it log errors of
# an export that fails, which the export's own error names in one line
_TO_RUN_LOG = ("torch.fx.experimental.symbolic_shapes", "torch.export", "torch._dynamo", "torch.onnx")


class _ToRunLog(logging.Handler):
    """Hands each record on to this module's logger at debug level, its
    traceback with it: into the run log, not onto the console."""

    def emit(self, record):
        logger.debug("%s: %s", record.name, record.getMessage(), exc_info=record.exc_info)


@contextlib.contextmanager
def _exporter_quiet():
    """torch's exporter warns at every export about optional packages it skips
    (torchvision) and about its own deprecations, and torch.export about
    what it sees of the model (a recurrent layer's flat weights, assigned
    at every call); none of it concerns the file written, and a job exports
    six times.  The deprecations are dropped, the other warnings go to the
    run log.  What torch's exporter, torch.export and its shape solver log
    or print (torch.export prints the graph it traced so far when it fails)
    goes to the run log too (see `_TO_RUN_LOG`): an export that fails says
    so with its own error, in one line, and the opset conversion's errors
    are dropped (a conversion that fails is reported by the export's own
    error, naming the opset)."""
    quiet = {"torch.onnx": logging.ERROR, "onnxscript.version_converter": logging.CRITICAL}
    levels = {name: logging.getLogger(name).level for name in quiet}
    routed = [logging.getLogger(name) for name in _TO_RUN_LOG]
    # torch gives each of its loggers a console handler of its own and stops
    # their records there: the handlers are swapped, not added to
    kept = [(routed_logger, routed_logger.handlers[:], routed_logger.propagate) for routed_logger in routed]
    for name, level in quiet.items():
        logging.getLogger(name).setLevel(level)
    to_run_log = _ToRunLog()
    for routed_logger in routed:
        routed_logger.handlers = [to_run_log]
        routed_logger.propagate = False
    printed = io.StringIO()
    try:
        with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(printed), \
                contextlib.redirect_stderr(printed):
            warnings.simplefilter("always")
            warnings.simplefilter("ignore", FutureWarning)
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                yield
            finally:
                for warning in caught:
                    logger.debug("%s during an ONNX export: %s", warning.category.__name__, warning.message)
    finally:
        if printed.getvalue().strip():
            logger.debug("printed during an ONNX export:\n%s", printed.getvalue().rstrip())
        for name, level in levels.items():
            logging.getLogger(name).setLevel(level)
        for routed_logger, handlers, propagate in kept:
            routed_logger.handlers = handlers
            routed_logger.propagate = propagate


def _copy_for_export(native, device, dtype):
    twin = copy.deepcopy(native).to(device=device)
    if dtype != torch.float32:
        twin = twin.to(dtype=dtype)
    return twin.eval()
