"""The model file ("pkl") of a wrapped torch model, written and read back.

A model file holds no pickled object: ``torch.save`` writes a mapping of
plain values (a format tag, its version, the operation records and the
modules' state-dict versions as JSON texts, their digest with the weights')
and the weights as tensors, and the reader opens it with
``torch.load(..., weights_only=True)``, which builds nothing but tensors and
plain containers, once the archive's checksums and sizes have been checked
against the model it is loaded on, and the size each weight declares against
what the file stores for it, and the sizes of all of them against what a
file of the model may hold.  The rebuild replays the records on the
reference model, through the engine's registry where an operation can be
replayed by it and by a dedicated step where it cannot (channel pruning,
whose channels were chosen on the weights of that moment, and the
output-channel scaling of transposed convolutions), then loads the weights
once they are what the rebuilt model holds.
"""
import collections
import collections.abc
import copy
import hashlib
import itertools
import json
import math
import numbers
import os
import pickle
import re
import stat
import warnings
import zipfile

import numpy as np
import torch

from vantrel import vlogger
from ._modes import eval_mode
from .export import _atomic_write, _default_path, _first_output

__all__ = ["PKL_FORMAT", "ModelFileError", "plain_params", "save_pkl", "load_pkl", "update_digest", "records_digest"]

PKL_FORMAT = "vantrel-torch-model"
# version 2 adds the digest of the records and the weights; version 3 keeps
# the state dict's metadata (each module's state-dict version, which a module
# may read when it loads, as torchvision's MNASNet does) and its digest covers
# it.  Files of versions 1 and 2 are still read, without metadata as before
# (a version 1 file's archive checksums are all that covers it).
PKL_VERSION = 3
READ_VERSIONS = (1, 2, 3)

# Record names of the in-place steps that are replayed here, not through the registry.
PRUNING = ("rcprune", "l1cprune", "l2cprune")
OUTPUT_SCALE = "scale_output_channels"

# What a stored record may ask of a replay: parameters nest this deep at most,
# and the example inputs of one pruning hold this many values together at most.
MAX_NESTING = 32
MAX_EXAMPLE_VALUES = 1 << 24
MAX_EXAMPLE_INPUTS = 16
EXAMPLE_DTYPES = ("float16", "bfloat16", "float32", "float64", "uint8", "int8", "int16", "int32", "int64", "bool")
INIT_METHODS = ("svd", "random")
# A replayed decomposition only gives the layers their shapes (the file's
# weights replace its values), so its iterative search runs this many steps.
REPLAY_ITERATIONS = 1

logger = vlogger.getLogger(__name__)


class ModelFileError(ValueError):
    """A stored model file that cannot be read back: foreign, tampered with,
    truncated, or not fitting the model it is loaded on."""


# --- records as plain data -----------------------------------------------------

def _plain(value, within=()):
    """``value`` as plain data (numbers, texts, None, lists, tuples, mappings
    with text keys); arrays and tensors become nested lists.  An object of any
    other kind is marked as not recorded, so a replay refuses it instead of
    guessing.  So is a container that holds itself, or one nested deeper than
    a file may hold: recording never fails, saving refuses it.  ``within``
    holds the ids of the containers around ``value``."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    if torch.is_tensor(value):
        return value.detach().cpu().tolist()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if not isinstance(value, (tuple, list, collections.abc.Mapping)):
        return {"__unrecorded__": type(value).__name__}
    if id(value) in within:
        return {"__unrecorded__": "a {} that holds itself".format(type(value).__name__)}
    if len(within) >= MAX_NESTING - 1:  # the record's own mapping is one more level
        return {"__unrecorded__": "a value nested deeper than {} levels".format(MAX_NESTING)}
    within += (id(value),)
    if isinstance(value, tuple):
        return tuple(_plain(v, within) for v in value)
    if isinstance(value, list):
        return [_plain(v, within) for v in value]
    return {str(k): _plain(v, within) for k, v in value.items()}


def _tensor_spec(tensor):
    return {"shape": list(tensor.shape), "dtype": str(tensor.dtype).replace("torch.", "")}


def _input_spec(model_args):
    """Shapes and dtypes of a surgeon's example inputs, from which a replay
    makes inputs of its own: a list for a tensor or a sequence of them (passed
    by position), a mapping for a mapping of them (passed by keyword).  Other
    inputs are marked as not recorded."""
    if isinstance(model_args, collections.abc.Mapping):
        if model_args and all(isinstance(k, str) and torch.is_tensor(v) for k, v in model_args.items()):
            return {k: _tensor_spec(v) for k, v in model_args.items()}
    else:
        args = model_args if isinstance(model_args, (list, tuple)) else (model_args,)
        if args and all(torch.is_tensor(a) for a in args):
            return [_tensor_spec(a) for a in args]
    return {"__unrecorded__": "example inputs of type {}".format(type(model_args).__name__)}


def plain_params(params, surgeon_journal=None, surgeon_inputs=None):
    """The parameters of an operation as its record keeps them: plain data
    only.  A pruning's graph surgeon gives way to what it did: the entries of
    its journal (module name, removed indices, pass; a coupled layer left as
    it was is marked "skipped") and the shapes of its example inputs."""
    if params is None:
        return None
    if not isinstance(params, collections.abc.Mapping):
        return _plain(params)
    record = {}
    for key, value in params.items():
        if hasattr(value, "take_journal"):
            continue
        record[str(key)] = _plain(value)
    if surgeon_journal is not None:
        record["pruned"] = surgeon_journal
        record["example_inputs"] = _input_spec(surgeon_inputs)
    return record


def _encode(value):
    if isinstance(value, tuple):
        return {"__tuple__": [_encode(v) for v in value]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    if isinstance(value, dict):
        return {k: _encode(v) for k, v in value.items()}
    return value


def _decode(value, depth=0):
    if depth > MAX_NESTING:
        raise ValueError("parameters nest deeper than {} levels".format(MAX_NESTING))
    if isinstance(value, dict):
        if set(value) == {"__tuple__"} and isinstance(value["__tuple__"], list):
            return tuple(_decode(v, depth + 1) for v in value["__tuple__"])
        return {k: _decode(v, depth + 1) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode(v, depth + 1) for v in value]
    return value


def _records_text(operations):
    return json.dumps([[op.name, _encode(op.params), op.target] for op in operations], allow_nan=True)


# --- writing -------------------------------------------------------------------

def _unrecorded_part(value):
    """What ``value`` holds that a record could not keep, or None."""
    if isinstance(value, dict):
        if "__unrecorded__" in value:
            return str(value["__unrecorded__"])
        value = list(value.values())
    if isinstance(value, (list, tuple)):
        return next((part for part in map(_unrecorded_part, value) if part is not None), None)
    return None


def save_pkl(model, path=None):
    """The operation records and the weights, as tensors and plain data.  A
    record that holds what no file can keep is refused before anything is
    written: the model could not be rebuilt from the file."""
    for operation in model.operations:
        part = _unrecorded_part(operation.params)
        if part is not None:
            raise ValueError("save_as('pkl'): the operation {!r} on {!r} holds a parameter that a model file cannot "
                             "keep ({}), so the model could not be rebuilt from it; nothing was written".format(
                                 operation.name, operation.target, part))
    own = model.native_model.state_dict()
    metadata = _metadata_text(own)
    path = _default_path(model, "pkl") if path is None else path
    state = collections.OrderedDict((k, v.detach().cpu().clone()) for k, v in own.items())
    text = _records_text(model.operations)
    payload = {"format": PKL_FORMAT, "version": PKL_VERSION, "operations": text, "metadata": metadata,
               "state_dict": state, "digest": records_digest(text, state, metadata)}
    return _atomic_write(path, lambda temporary: _save_with_checksums(payload, temporary))


def _metadata_text(state):
    """The metadata torch keeps beside a state dict (for each module's prefix,
    its state-dict version) as JSON text, as ``load_state_dict`` reads it
    back.  A value that no file can keep is refused before anything is
    written, as a record's is."""
    metadata = getattr(state, "_metadata", None) or {}
    plain = {str(prefix): _plain(entry) for prefix, entry in metadata.items()}
    part = _unrecorded_part(plain)
    if part is not None or not all(isinstance(entry, dict) for entry in plain.values()):
        raise ValueError("save_as('pkl'): the state dict's metadata holds a value that a model file cannot keep "
                         "({}); nothing was written".format(part or "an entry that is not a mapping"))
    return json.dumps(plain, allow_nan=True)


def update_digest(digest, named_tensors):
    """Feeds each (name, tensor) to ``digest``: its name, dtype, shape and
    bytes, so equal digests mean equal tensors under equal names."""
    for name, tensor in named_tensors:
        data = tensor.detach().cpu().contiguous().reshape(-1)
        digest.update("{}|{}|{}|".format(name, data.dtype, tuple(tensor.shape)).encode())
        digest.update(data.view(torch.uint8).numpy().tobytes())
    return digest


def records_digest(text, state, metadata=None):
    """The SHA-256 of a file's operation records, metadata (none in files
    written before it was kept) and weights, as it stores it."""
    digest = hashlib.sha256("{}|".format(len(text)).encode() + text.encode("utf-8"))
    if metadata is not None:
        data = metadata.encode("utf-8")
        digest.update("metadata|{}|".format(len(data)).encode() + data)
    return "sha256:" + update_digest(digest, state.items()).hexdigest()


def _save_with_checksums(payload, path):
    # torch can be told not to write its archive's checksums; a model file
    # always has them, so a reader can tell a damaged record
    get = getattr(torch.serialization, "get_crc32_options", None)
    crc = get() if get is not None else True
    if not crc:
        torch.serialization.set_crc32_options(True)
    try:
        torch.save(payload, path)
    finally:
        if not crc:
            torch.serialization.set_crc32_options(False)


# --- reading -------------------------------------------------------------------

def _open_regular(path):
    """``path`` opened for reading, refused unless it is a regular file.  The
    check is made on the opened file itself, without blocking on a FIFO, so
    what is read is what was checked."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as error:
        raise ModelFileError("Cannot read the model file {}: {}".format(path, error.strerror)) from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise ModelFileError("The model file {} is not a regular file".format(path))
        if getattr(os, "O_NONBLOCK", 0):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


# What reading a file may cost, against the reference model it is loaded on.
# A rebuilt model holds at most TENSOR_GROWTH tensors for each of the
# reference's (a decomposition makes up to four layers of one, each with a
# bias) and weighs at most WEIGHT_GROWTH times as much; the floors leave room
# for a small model.
# The pickled part holds one short entry per tensor and the records, which
# say a few numbers per channel at most: never more than the weights hold.
# A replayed pruning traces the model once on a sample of its inputs: a pass
# that makes more than PASS_GROWTH times the reference's bytes (or the floor)
# is refused.
TENSOR_GROWTH, TENSOR_FLOOR = 8, 64
WEIGHT_GROWTH, WEIGHT_FLOOR = 4, 1 << 20
PICKLE_BYTES_PER_TENSOR, PICKLE_FLOOR = 512, 1 << 20
PASS_GROWTH, PASS_FLOOR = 32, 256 << 20
# torch's own small entries (format version, byte order, serialisation id)
OTHER_ENTRIES, OTHER_ENTRY_BYTES = 16, 4096
ENTRY_OVERHEAD = 512  # headers and alignment of one archive entry
STORAGE_ENTRY = re.compile(r"data/[0-9]+")


class _Limits:
    """What a file for ``native`` (the reference model) may hold, in tensors
    and bytes."""

    def __init__(self, native):
        state = native.state_dict()
        self.model_bytes = sum(t.numel() * t.element_size() for t in state.values())
        self.tensors = TENSOR_GROWTH * len(state) + TENSOR_FLOOR
        self.weights = WEIGHT_GROWTH * self.model_bytes + WEIGHT_FLOOR
        self.pickle = PICKLE_FLOOR + PICKLE_BYTES_PER_TENSOR * self.tensors + self.model_bytes
        self.file = self.weights + self.pickle + OTHER_ENTRIES * OTHER_ENTRY_BYTES + \
            ENTRY_OVERHEAD * (self.tensors + OTHER_ENTRIES + 1)
        self.replay_pass = max(PASS_GROWTH * self.model_bytes, PASS_FLOOR)


def _not_written(path, error):
    return ModelFileError("The model file {} is not one that save_as('pkl') wrote, or it was altered: it holds "
                          "something other than weights and plain data, or is truncated ({}: {}). Nothing from it "
                          "was run.".format(path, type(error).__name__,
                                            str(error).splitlines()[0] if str(error) else ""))


_ARCHIVE_ERRORS = (zipfile.BadZipFile, OSError, EOFError, ValueError, OverflowError, KeyError, IndexError,
                   RuntimeError, NotImplementedError)


def _digest_holds(digest, text, state, metadata):
    try:
        return isinstance(digest, str) and digest == records_digest(text, state, metadata)
    except (RuntimeError, TypeError, ValueError):  # a tensor of no plain layout: not one this engine wrote
        return False


def _check_archive(handle, path, limits):
    """Refuses, before any entry of the file is unpickled or inflated, a file
    larger than the model it is loaded on accounts for, compressed entries
    (torch writes none, and inflating is what costs), entries larger than the
    model's tensors, and entries that fail their CRC-32 (when the archive has
    them: torch can be told not to write them)."""
    size = os.fstat(handle.fileno()).st_size
    if size > limits.file:
        raise ModelFileError("The model file {} holds {} bytes, more than a file of this model can ({} at most); "
                             "nothing from it was read".format(path, size, limits.file))
    try:
        archive = zipfile.ZipFile(handle)
    except _ARCHIVE_ERRORS as error:
        raise _not_written(path, error) from None
    with archive:
        entries = archive.infolist()
        counts, stored = collections.Counter(), 0
        for info in entries:
            part = info.filename.partition("/")[2]
            kind = "pickle" if part == "data.pkl" else "tensor" if STORAGE_ENTRY.fullmatch(part) else "other"
            counts[kind] += 1
            stored += info.file_size if kind == "tensor" else 0
            largest = {"pickle": limits.pickle, "tensor": limits.weights, "other": OTHER_ENTRY_BYTES}[kind]
            if info.compress_type != zipfile.ZIP_STORED or info.compress_size != info.file_size:
                raise ModelFileError("The model file {} holds a compressed entry ({}), which save_as('pkl') never "
                                     "writes; nothing from it was read".format(path, info.filename))
            if info.file_size > largest:
                raise ModelFileError("The model file {}: its entry {} holds {} bytes, more than this model's file "
                                     "can ({} at most); nothing from it was read".format(
                                         path, info.filename, info.file_size, largest))
        if counts["tensor"] > limits.tensors or stored > limits.weights or counts["other"] > OTHER_ENTRIES:
            raise ModelFileError("The model file {} holds {} tensors of {} bytes, more than this model's file can "
                                 "({} of {} bytes at most); nothing from it was read".format(
                                     path, counts["tensor"], stored, limits.tensors, limits.weights))
        if not any(info.CRC for info in entries):
            return
        for info in entries:
            try:
                with archive.open(info) as entry:
                    while entry.read(1 << 20):
                        pass
            except _ARCHIVE_ERRORS as error:
                reason = "it fails its checksum (CRC-32)" if "CRC" in str(error) else "{}: {}".format(
                    type(error).__name__, error)
                raise ModelFileError("The model file {} is damaged: its entry {} cannot be read as written, {}. "
                                     "Nothing from it was used.".format(path, info.filename, reason)) from None


def _load_weights_only(handle, path, limits):
    """The tensors and plain data of an opened file; torch builds nothing else."""
    _check_archive(handle, path, limits)
    handle.seek(0)
    try:
        with warnings.catch_warnings():
            # a foreign pickle's protocol draws a warning before the refusal that matters
            warnings.simplefilter("ignore", UserWarning)
            return torch.load(handle, map_location="cpu", weights_only=True)
    except OSError as error:
        # torch's archive reader reports some truncations as an I/O error
        raise ModelFileError("Cannot read the model file {}: it is truncated, damaged or unreadable ({}). Nothing "
                             "from it was run.".format(path, error)) from None
    except (pickle.UnpicklingError, RuntimeError, EOFError, zipfile.BadZipFile, ValueError, TypeError,
            AttributeError, KeyError, IndexError, ImportError) as error:
        raise _not_written(path, error) from None


def _read_payload(path, limits):
    """The records and the weights of the file, refused unless it keeps within
    ``limits`` (those of the native model it is loaded on) and is what was
    written."""
    path = os.fspath(path)
    with _open_regular(path) as handle:
        payload = _load_weights_only(handle, path, limits)
    if not isinstance(payload, dict) or payload.get("format") != PKL_FORMAT:
        raise ModelFileError("The file {} is not a model file that save_as('pkl') wrote".format(path))
    version = payload.get("version")
    if isinstance(version, bool) or version not in READ_VERSIONS:
        raise ModelFileError("The model file {} has format version {!r}; this engine reads versions {}".format(
            path, version, ", ".join(map(str, READ_VERSIONS[:-1])) + " and {}".format(READ_VERSIONS[-1])))
    state, text = payload.get("state_dict"), payload.get("operations")
    metadata = payload.get("metadata") if version >= 3 else None
    if not isinstance(text, str) or not isinstance(state, collections.abc.Mapping) or \
            not all(isinstance(k, str) and torch.is_tensor(v) for k, v in state.items()) or \
            version >= 3 and not isinstance(metadata, str):
        raise ModelFileError("The model file {} is damaged: it lacks its records, its metadata or its weights".format(
            path))
    _check_declared_sizes(state, path, limits)
    if version >= 2 and not _digest_holds(payload.get("digest"), text, state, metadata):
        raise ModelFileError("The model file {} is damaged: its records, its metadata or its weights are not those "
                             "it was written with (their digest differs). Nothing from it was used.".format(path))
    state = collections.OrderedDict(state)
    if metadata is not None:
        state._metadata = _read_metadata(metadata, path)
    rows = _parsed_json(text, path, "operation records")
    if not isinstance(rows, list) or not all(
            isinstance(r, list) and len(r) == 3 and (r[0] is None or isinstance(r[0], str)) and
            (r[1] is None or isinstance(r[1], dict)) and isinstance(r[2], str) for r in rows):
        raise ModelFileError("The model file {} holds malformed operation records".format(path))
    try:
        return [(name, _decode(params), target) for name, params, target in rows], state
    except ValueError as error:
        raise ModelFileError("The model file {} holds malformed operation records: {}".format(path, error)) from None


def _storage_bytes(tensor):
    """The bytes the file stores for ``tensor``, or None for a tensor that has
    no single storage (a sparse one)."""
    try:
        return tensor.untyped_storage().nbytes()
    except (RuntimeError, NotImplementedError):
        return None


def _check_declared_sizes(state, path, limits):
    """Refuses, before any weight is hashed, copied or loaded, one that
    declares more bytes than the file stores for it, and weights that declare
    more bytes in all than this model's file can hold.  Their shapes and
    strides are the file's word: a view whose strides repeat its elements (a
    stride of 0, or strides that overlap) declares gigabytes over a few stored
    bytes, many views of one storage each declare up to all of it, and every
    copy of each, the digest's first, costs what it declares.  (A view that
    reaches past its storage, by its offset, a negative stride or too many
    elements, torch refuses as it reads the file.)  The files save_as('pkl')
    writes store each weight on its own, so that they declare what they store."""
    total = 0
    for name, tensor in state.items():
        declared = tensor.numel() * tensor.element_size()
        stored = _storage_bytes(tensor)
        if stored is not None and declared > stored:
            raise ModelFileError("The model file {} is not one that save_as('pkl') wrote: its weight {!r} ({} {}) "
                                 "declares {} bytes, where the file stores {} for it. Nothing from it was used.".format(
                                     path, name, str(tensor.dtype).replace("torch.", ""), list(tensor.shape),
                                     declared, stored))
        total += declared
    if total > limits.weights:
        raise ModelFileError("The model file {} is not one that save_as('pkl') wrote: its {} weights declare {} bytes "
                             "in all, more than a file of this model holds ({} at most). Nothing from it was "
                             "used.".format(path, len(state), total, limits.weights))


def _parsed_json(text, path, what):
    """The value of ``text``, the JSON text that the file keeps as its
    ``what``; a text that is no JSON, or nests deeper than the parser
    follows, is refused."""
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as error:
        raise ModelFileError("The model file {} holds unreadable {}: {}".format(
            path, what, "nested too deep" if isinstance(error, RecursionError) else error)) from None


def _read_metadata(text, path):
    """The state dict's metadata from its JSON text: for each module's prefix,
    a mapping (its state-dict version, and whatever else the module keeps)."""
    metadata = _parsed_json(text, path, "metadata")
    if not isinstance(metadata, dict) or not all(isinstance(entry, dict) for entry in metadata.values()):
        raise ModelFileError("The model file {} holds malformed metadata: a mapping of module prefixes to mappings "
                             "is expected".format(path))
    return collections.OrderedDict(metadata)


# --- what a record may hold, checked before anything is replayed ------------------

class _Refusal(Exception):
    """Why one parameter of a record is not what this engine writes."""


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_real(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _rank(value, extent):
    # a rank or a pair of them, each from 1 to the longest axis of any weight
    ranks = list(value) if isinstance(value, (list, tuple)) and len(value) == 2 else [value]
    if not all(_is_int(r) and 1 <= r <= extent for r in ranks):
        raise _Refusal("'rank' must be an integer or a pair of integers from 1 to {}, got {!r}".format(extent, value))


def _one_of(key, choices):
    def check(value, extent):
        if not isinstance(value, str) or value not in choices:
            raise _Refusal("{!r} must be one of {}, got {!r}".format(key, list(choices), value))
    return check


def _typed(key, test, what):
    def check(value, extent):
        if not test(value):
            raise _Refusal("{!r} must be {}, got {!r}".format(key, what, value))
    return check


def _factors(key, optional):
    def check(value, extent):
        if optional and value is None:
            return
        if not isinstance(value, list) or len(value) > extent or not all(_is_real(v) for v in value):
            raise _Refusal("{!r} must be a list of at most {} numbers{}".format(key, extent, ", or none" * optional))
    return check


def _pruned(value, extent):
    if not isinstance(value, list):
        raise _Refusal("does not say which channels it removed")
    for entry in value:
        idxs = entry.get("idxs") if isinstance(entry, dict) else None
        if not isinstance(entry, dict) or not isinstance(entry.get("layer"), str) or \
                not (idxs is None or isinstance(idxs, list) and len(idxs) <= extent and all(map(_is_int, idxs))):
            raise _Refusal("malformed pruning entry {!r}".format(entry))


def _example_spec(value, extent):
    entries = list(value.values()) if isinstance(value, dict) else value
    if not isinstance(entries, list) or not 0 < len(entries) <= MAX_EXAMPLE_INPUTS:
        raise _Refusal("bad example inputs {!r}".format(value))
    total = 0
    for entry in entries:
        shape = entry.get("shape") if isinstance(entry, dict) else None
        if not isinstance(entry, dict) or entry.get("dtype") not in EXAMPLE_DTYPES or \
                not isinstance(shape, list) or not 0 < len(shape) <= 8 or \
                not all(_is_int(n) and 0 < n <= MAX_EXAMPLE_VALUES for n in shape):
            raise _Refusal("bad example input {!r}".format(entry))
        total += math.prod(shape)
        if total > MAX_EXAMPLE_VALUES:
            raise _Refusal("its example inputs hold more than {} values".format(MAX_EXAMPLE_VALUES))


_PRUNING_CHECKS = {"pruned": _pruned, "example_inputs": _example_spec}
_SCALE_CHECKS = {"alpha": _factors("alpha", False), "beta": _factors("beta", True)}
# parameters each operation of this engine records, with what each may hold;
# parameters not named here are left to the operation, which refuses what it
# does not take
PARAMETER_CHECKS = {
    "tucker": {"rank": _rank, "init_method": _one_of("init_method", INIT_METHODS),
               "raise_scipy": _typed("raise_scipy", lambda v: isinstance(v, bool), "true or false")},
    "cp": {"rank": _rank, "init_method": _one_of("init_method", INIT_METHODS),
           "n_iter_max": _typed("n_iter_max", lambda v: _is_int(v) and v > 0, "a positive integer"),
           "tol": _typed("tol", lambda v: _is_real(v) and 0 <= v < math.inf, "a finite number, 0 or more"),
           "remove_pointwise": _typed("remove_pointwise", lambda v: isinstance(v, bool), "true or false")},
    "svd": {"rank": _rank},
    "slicing": {"rank": _rank, "expansion_algorithm": _typed("expansion_algorithm", _is_int, "an integer")},
    "abscale": _SCALE_CHECKS,
    OUTPUT_SCALE: _SCALE_CHECKS,
    "rcprune": _PRUNING_CHECKS,
    "l1cprune": _PRUNING_CHECKS,
    "l2cprune": _PRUNING_CHECKS,
}
REQUIRED = {"tucker": ("rank",), "cp": ("rank",), "svd": ("rank",), "slicing": ("rank",),
            "abscale": ("alpha",), OUTPUT_SCALE: ("alpha",), "rcprune": ("pruned", "example_inputs"),
            "l1cprune": ("pruned", "example_inputs"), "l2cprune": ("pruned", "example_inputs")}


def _check_records(records, state, model, path):
    """Refuses, before the model is touched, a file whose records ask for what
    no run of this engine records: parameters of the wrong kind, and ranks or
    scales longer than any axis of the reference model or of the stored
    weights (a rank is never more)."""
    tensors = itertools.chain(state.values(), model.native_model.state_dict().values())
    extent = max((n for tensor in tensors for n in tensor.shape), default=1)
    for index, (name, params, target) in enumerate(records):
        params = {} if params is None else params
        try:
            if _unrecorded_part(params) is not None:
                raise _Refusal("holds a parameter that was not recorded, so it cannot be replayed")
            checks = PARAMETER_CHECKS.get(name, {})
            for key in REQUIRED.get(name, ()):
                if key not in params:
                    raise _Refusal("does not say which channels it removed" if key == "pruned" else
                                   "lacks its parameter {!r}".format(key))
            for key, value in params.items():
                if key in checks:
                    checks[key](value, extent)
        except _Refusal as refusal:
            raise ModelFileError("The model file {}: operation {} ({!r} on {!r}) {}".format(
                path, index, name, target, refusal)) from None


# --- replay --------------------------------------------------------------------

def _example_input(entry, device):
    # one instance: the trace that finds the coupled layers sees the same
    # graph on any batch, and a recorded batch costs what its size does
    dtype, shape = getattr(torch, entry["dtype"]), [1] + entry["shape"][1:]
    if dtype.is_floating_point and device.type != "meta":
        return torch.randn(shape).to(device=device, dtype=dtype)
    return torch.zeros(shape, dtype=dtype, device=device)


def _example_inputs(spec, device):
    if isinstance(spec, dict):
        return {name: _example_input(entry, device) for name, entry in spec.items()}
    return tuple(_example_input(entry, device) for entry in spec)


def _call(native, inputs, parameters=None):
    args, kwargs = ((), inputs) if isinstance(inputs, dict) else (inputs, {})
    if parameters is None:
        return native(*args, **kwargs)
    return torch.func.functional_call(native, parameters, args, kwargs)


class _TooCostly(Exception):
    """A pass made more than its limit."""


class _PassCost(torch.overrides.TorchFunctionMode):
    """Adds up the bytes of the tensors that a pass makes (a view or a result
    written in place makes none) and stops the pass once they exceed ``limit``."""

    def __init__(self, limit, start):
        super().__init__()
        self.limit, self.total = limit, start

    def __torch_function__(self, func, types, args=(), kwargs=None):
        result = func(*args, **(kwargs or {}))
        for tensor in _first_output(result):
            if tensor._base is None and not any(tensor is arg for arg in args):
                self.total += tensor.numel() * tensor.element_size()
        if self.total > self.limit:
            raise _TooCostly()
        return result


def _check_pass_cost(native, spec, limit, device):
    """Refuses example inputs on which a pass of ``native`` makes more than
    ``limit`` bytes.  The pass is measured as it runs and stopped at the
    limit; where one layer alone could make more than the limit (inputs
    wider than the limit over the widest axis of any weight), it is first
    measured on the meta device, which holds no values (the first pass there
    costs about a second of setting up, so a small input is spared it).
    Returns the inputs the real pass ran on, for the replay to reuse, or None
    when the meta device's pass was enough."""
    meta = torch.device("meta")
    inputs = _example_inputs(spec, meta)
    start = sum(t.numel() * t.element_size() for t in _first_output(inputs))
    widest = max((n for tensor in native.state_dict().values() for n in tensor.shape), default=1)
    try:
        if start > limit:
            raise _TooCostly()
        with torch.no_grad(), eval_mode(native):
            if start * widest > limit:
                parameters = {name: torch.empty_like(tensor, device=meta)
                              for name, tensor in itertools.chain(native.named_parameters(), native.named_buffers())}
                try:
                    with _PassCost(limit, start):
                        _call(native, inputs, parameters)
                    return None
                except _TooCostly:
                    raise
                except Exception:  # noqa: BLE001 - it does not run on the meta device (its pass reads values)
                    pass
            with torch.random.fork_rng(devices=[]):
                inputs = _example_inputs(spec, device)
            with _PassCost(limit, start):
                _call(native, inputs)
            return inputs
    except _TooCostly:
        shapes = [entry["shape"] for entry in (spec.values() if isinstance(spec, dict) else spec)]
        raise ValueError("a pass of the model on one instance of its example inputs {} would make more than {} bytes, "
                         "far more than the model's own size".format(shapes, limit)) from None


def _replay_pruning(model, record, limits):
    from .surgeon import TorchGraphSurgeon
    name, params, target = record
    history = [(entry["layer"], entry["idxs"]) for entry in params["pruned"]
               if not entry.get("skipped") and entry.get("idxs") is not None]
    if history:
        native = model.native_model
        device = next(iter(native.parameters()), torch.empty(0)).device
        inputs = _check_pass_cost(native, params["example_inputs"], limits.replay_pass, device)
        if inputs is None:
            with torch.random.fork_rng(devices=[]):
                inputs = _example_inputs(params["example_inputs"], device)
        TorchGraphSurgeon(model, inputs).replay(history)
    model._reset_views(model._groups)


def _replay_output_scale(model, record):
    _, params, target = record
    module = model.native_model.get_submodule(target)
    weight = getattr(module, "weight", None)
    alpha, beta = params.get("alpha"), params.get("beta")
    if weight is None or weight.dim() < 2 or len(alpha) != weight.shape[1] or \
            not (beta is None or len(beta) == weight.shape[1]):
        raise ValueError("the output-channel scaling does not fit the layer's weights")
    # weights (in, out, k...) * alpha[None, :, None...]; the bias becomes beta
    with torch.no_grad():
        factor = torch.tensor(alpha, dtype=weight.dtype, device=weight.device)
        weight.mul_(factor.reshape((1, -1) + (1,) * (weight.dim() - 2)))
        if beta is not None:
            bias = torch.tensor(beta, dtype=weight.dtype, device=weight.device)
            if getattr(module, "bias", None) is None:
                module.bias = torch.nn.Parameter(bias)
            else:
                module.bias.copy_(bias)


def _check_slicing_width(group, rank):
    """Refuses inner ranks wider than the group's own inputs and outputs: no
    run asks for them, and the layers made for them could be too large to
    build (a rank r makes an r x r layer)."""
    members = [m for m in group.modules() if isinstance(m, (torch.nn.Linear, torch.nn.modules.conv._ConvNd))]
    if not members:
        return
    width = max(getattr(members[0], "in_features", getattr(members[0], "in_channels", 0)),
                getattr(members[-1], "out_features", getattr(members[-1], "out_channels", 0)))
    ranks = rank if isinstance(rank, (list, tuple)) else [rank]
    if any(r > width for r in ranks):
        raise ValueError("slicing rank {!r} is wider than the group's {} inputs or outputs".format(rank, width))


def _replay_registered(model, record, kelvar, path):
    from vantrel.core.kelvar.kelvar import KelvarExecutor, LayerOperation
    name, params, target = record
    if name not in kelvar.OPERATORS:
        raise ModelFileError("The model file {} names the operation {!r}, which this engine does not know".format(
            path, name))
    layer = model._layer_or_group_at(target)
    if layer is None:
        raise ModelFileError("The model file {}: the model has no layer or group {!r} to apply {!r} to".format(
            path, target, name))
    params = dict(params or {})
    if name == "cp":
        params["n_iter_max"] = REPLAY_ITERATIONS
    if name == "slicing":
        _check_slicing_width(model.native_model.get_submodule(target), params.get("rank"))
    KelvarExecutor(kelvar).execute(model, [LayerOperation(name, layer, params)])


def _check_weights(state, native, path):
    """Refuses weights that are not what the rebuilt model holds: other names,
    another dtype or shape (loading would cast them silently), or NaN and
    infinite values where the rebuilt model holds finite ones (a buffer of
    the model's own, such as a mask, may hold them)."""
    own = native.state_dict()
    missing, unexpected = [k for k in own if k not in state], [k for k in state if k not in own]
    if missing or unexpected:
        raise ModelFileError("The weights in {} do not fit the rebuilt model: {}{}".format(
            path, "missing {} ".format(missing[:5]) if missing else "",
            "unexpected {}".format(unexpected[:5]) if unexpected else ""))
    for name, tensor in state.items():
        expected = own[name]
        if tensor.dtype != expected.dtype or tensor.shape != expected.shape or tensor.layout != expected.layout:
            raise ModelFileError("The weights in {} do not fit the rebuilt model: {!r} is {} {} where the model "
                                 "holds {} {}".format(path, name, str(tensor.dtype).replace("torch.", ""),
                                                      list(tensor.shape), str(expected.dtype).replace("torch.", ""),
                                                      list(expected.shape)))
        if tensor.is_floating_point() or tensor.is_complex():
            odd = ~torch.isfinite(tensor)
            if bool(odd.any()):
                expected = expected.detach().cpu()
                same = (tensor == expected) | (torch.isnan(tensor) & torch.isnan(expected))
                if bool((odd & ~same).any()):
                    raise ModelFileError("The weights in {} hold NaN or infinite values in {!r}, where the rebuilt "
                                         "model holds finite ones".format(path, name))


def _workspace(model):
    """A copy of ``model`` to rebuild on: its own native model, no profiler."""
    from vantrel.framework.model import LayerGroup
    work = copy.copy(model)
    work.native_model = copy.deepcopy(model.native_model)
    work.profiler = None
    work.operations = list(model.operations)
    work._reset_views({path: LayerGroup(meta=group.meta) for path, group in model._groups.items()})
    return work


def load_pkl(model, path, kelvar):
    """Rebuilds on ``model`` (a fresh wrapped reference model) what the file's
    records say was done, then loads the file's weights into it.  Everything
    is checked, replayed and loaded on a copy first: a file that fails leaves
    ``model`` as it was.  The rebuilt model is in evaluation mode, as a job
    hands its model back: a forward pass of it neither moves its batch
    norms' statistics nor drops anything out."""
    limits = _Limits(model.native_model)
    records, state = _read_payload(path, limits)
    _check_records(records, state, model, path)
    work = _workspace(model)
    done = []
    for record in records:
        name, target = record[0], record[2]
        try:
            if name in PRUNING:
                _replay_pruning(work, record, limits)
            elif name == OUTPUT_SCALE:
                _replay_output_scale(work, record)
            elif name is not None:
                _replay_registered(work, record, kelvar, path)
        except ModelFileError:
            raise
        except Exception as error:  # noqa: BLE001 - whatever a replay raises, the file does not fit
            raise ModelFileError("The model file {}: the operation {!r} on {!r} does not fit the model: {}: {}".format(
                path, name, target, type(error).__name__, error)) from error
        done.append(record)
    from .model import AppliedOperation
    _check_weights(state, work.native_model, path)
    try:
        work.native_model.load_state_dict(state, strict=True)
    except Exception as error:  # noqa: BLE001 - a module's own loader may refuse the file's metadata in its own way
        raise ModelFileError("The weights in {} do not fit the rebuilt model: {}".format(path, error)) from None
    model.native_model = work.native_model.eval()
    model.operations = [AppliedOperation(*record) for record in done]
    model._groups, model._wrappers = work._groups, work._wrappers
    return model
