"""The wrapped torch model, its surgery, and the measurements its profiler
makes."""
import collections
import collections.abc
import contextlib
import copy
import hashlib
import itertools
import time

import torch
from torch import nn

from halcyra.profiler import Device
from halcyra.profiler.profiler import (ComputeExecutionTime, ComputeInferenceTime, ComputeModelSize,
                                       Profiler)

from vantrel.framework.model import LayerGroup
from vantrel.framework.tessel import BaseLayer

from ._device import model_device
from ._finite import NO_NAN, STRICT, all_finite, non_finite_text
from ._modes import eval_mode
from .export import check_export_options, export_options, save_native, save_onnx
from .model_file import OUTPUT_SCALE, ModelFileError, load_pkl, plain_params, save_pkl, update_digest
from .graph import parse_model
from .layers import wrap_native, wrapper_class_for

__all__ = ["AppliedOperation", "ModelFileError", "TorchModel", "count_parameters", "prepare_forward"]

AppliedOperation = collections.namedtuple("AppliedOperation", ["name", "params", "target"])
AppliedOperation.__doc__ = """One operation that ``replace_layer`` applied: its name, its parameters
as plain data (no live object: a pruning holds the channels its graph surgeon
removed), and the module path of the layer (or group) it rewrote, so a stored
model can be rebuilt by replaying the records in order."""


def count_parameters(model):
    """Number of distinct parameters of a wrapped model."""
    return sum(parameter.numel() for parameter in model.native_model.parameters())


@contextlib.contextmanager
def prepare_forward(model, data_splits, batch_size, device):
    """Random inputs made once from the "train" split's forward pass, and a
    callable that runs one pass on them in evaluation mode without gradients.

    The passes run on one CPU thread: the latency of one inference stream.
    Spread over all cores, a pass waits for the slowest thread, and on a
    machine that runs anything else that wait dominates: identical models
    measured several times apart.  On the CPU the callable carries the
    thread's CPU clock, so time spent waiting for a core is not counted."""
    if "train" not in data_splits or data_splits["train"].forward_pass is None:
        raise RuntimeError("Timing a forward pass needs a 'train' data split with a forward pass")
    inputs = data_splits["train"].forward_pass.create_random_model_inputs(batch_size, device=device)
    native = model.native_model
    synchronize = torch.cuda.synchronize if Device(device) is Device.GPU else (lambda: None)

    def run():
        native(*inputs)
        synchronize()

    if Device(device) is Device.CPU:
        # the pass runs on this thread alone: its CPU time is the latency,
        # without the time the thread waited for a core
        run.clock = time.thread_time
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with torch.no_grad(), eval_mode(native):
            yield run
    finally:
        torch.set_num_threads(threads)


class TorchModel:
    """A torch module as the engine sees it."""

    def __init__(self, native_model, name=None):
        if not isinstance(native_model, nn.Module):
            raise TypeError("TorchModel wraps a torch.nn.Module, the trained network itself; got {}".format(
                _what_instead_of_a_module(native_model)))
        self.native_model = native_model
        self.name = name
        self.profiler = None
        self.operations = []
        self._reset_views()

    def _reset_views(self, groups=None):
        # Wrappers and groups are kept per module path, so that the same
        # native module always shows the same wrapper and ``replace_layer``
        # finds what a getter returned.  Only groups made by ``replace_layer``
        # are recorded; the model's own containers are looked through.
        self._wrappers = {}
        self._groups = {} if groups is None else groups

    @property
    def name(self):
        """The display name; the profiler, once enabled, shows the same one
        (setting either name sets both)."""
        profiler = self.__dict__.get("profiler")
        return profiler.name if profiler is not None else self.__dict__.get("_name")

    @name.setter
    def name(self, value):
        self._name = value
        profiler = self.__dict__.get("profiler")
        if profiler is not None:
            profiler.name = value

    @property
    def backend(self):
        return "torch {}".format(torch.__version__)

    def clone(self):
        """An independent copy: its own native model and its own profiler."""
        twin = type(self).__new__(type(self))
        twin.__dict__.update(self.__dict__)
        twin.native_model = copy.deepcopy(self.native_model)
        twin.profiler = self.profiler.clone(twin) if self.profiler is not None else None
        twin.operations = list(self.operations)
        twin._reset_views({path: LayerGroup(meta=group.meta) for path, group in self._groups.items()})
        return twin

    def enable_profiler(self, data_splits, eval_metric):
        """Attaches a profiler measuring ``eval_metric``, the parameter count,
        the forward-pass time and the evaluation time."""
        functions = [ComputeModelSize(count_parameters), ComputeExecutionTime(prepare_forward)]
        if eval_metric is not None:
            functions = [eval_metric] + functions + [ComputeInferenceTime(eval_metric)]
        self.profiler = Profiler(self, data_splits, functions, name=self.name, device_of=model_device)
        return self.profiler

    def weights_digest(self):
        """MD5 of the native model's state (parameters and buffers, with their
        names, dtypes and shapes): equal for equal weights in any process."""
        return update_digest(hashlib.md5(), self.native_model.state_dict().items()).hexdigest()

    def _judged_tensors(self):
        """(kind, named tensors, what they may hold): parameters finite values
        only, buffers no NaN (a buffer of -inf is a mask)."""
        return (("parameter", self.native_model.named_parameters(), STRICT),
                ("buffer", self.native_model.named_buffers(), NO_NAN))

    def all_finite(self):
        """Whether every floating-point parameter holds finite values only and
        no buffer holds NaN (a loop checkpoint writes no NaN or infinite
        weights; a mask's -inf is no fault)."""
        return all(all_finite((tensor for _, tensor in named), rule) for _, named, rule in self._judged_tensors())

    def non_finite_tensor(self):
        """The first parameter that holds NaN or infinite values, or buffer
        that holds NaN, and how many ("parameter 'fc.bias' (1 of its 10
        values is NaN)"), or None when there is none: such a model computes
        NaN, which an argmax takes for the first class.  A buffer may hold
        infinities (a mask of -inf added to the logits of classes that never
        occur); what they make of the output is judged on the output."""
        for kind, named, rule in self._judged_tensors():
            for name, tensor in named:
                text = non_finite_text(tensor, rule=rule)
                if text is not None:
                    return "{} {!r} ({})".format(kind, name, text)
        return None

    def dump_native_info(self):
        # The live module, not a copy: its writers (loop checkpoints, the best
        # model's record) pickle the record at once, in memory, so it cannot
        # see a later step; a deep copy of the module doubled the cost of
        # every checkpoint.  Whoever keeps a record unpickled must copy it.
        return {"native_model": self.native_model, "name": self.name}

    def load_native_info(self, info):
        stored = info["native_model"]
        if _same_structure(stored, self.native_model):
            # in place, so optimisers built on this model keep their parameters
            self.native_model.load_state_dict(stored.state_dict())
        else:
            self.native_model = copy.deepcopy(stored)
        return self

    def __repr__(self):
        return "<TorchModel {!r} {}>".format(self.name, type(self.native_model).__name__)

    # --- the engine's views of the model ---------------------------------------

    def _wrapper_for(self, path, module):
        wrapper = self._wrappers.get(path)
        if wrapper is None or wrapper.to_native() is not module:
            wrapper = wrap_native(module)
            self._wrappers[path] = wrapper
        return wrapper

    def _is_group(self, path, module):
        return path in self._groups and isinstance(module, nn.Sequential)

    def _visit(self, module, path, seen, group):
        """Appends the layers below ``module`` to ``group`` in model order:
        modules of a known kind and leaves are layers, groups made by
        ``replace_layer`` become nested groups, other containers are looked
        through.  Returns the list of wrappers met, in order."""
        found = []
        for name, child in module.named_children():
            if id(child) in seen:
                continue  # a module used twice is one layer
            seen.add(id(child))
            child_path = path + "." + name if path else name
            if self._is_group(child_path, child):
                nested = self._groups[child_path]
                del nested[:]
                found.extend(self._visit(child, child_path, seen, nested))
                if group is not None:
                    group.append(nested)
            elif _is_layer(child):
                wrapper = self._wrapper_for(child_path, child)
                found.append(wrapper)
                if group is not None:
                    group.append(wrapper)
            else:
                found.extend(self._visit(child, child_path, seen, group))
        return found

    def _root_is_layer(self):
        return _is_layer(self.native_model)

    def flat_view(self, condition=None):
        """The model's layer wrappers in model order, input side first (those
        that ``condition`` admits, when given).  The same module gives the same
        wrapper for as long as it stays in the model."""
        if self._root_is_layer():
            layers = [self._wrapper_for("", self.native_model)]
        else:
            layers = self._visit(self.native_model, "", set(), None)
        if condition is not None:
            layers = [layer for layer in layers if condition(layer)]
        return layers

    @property
    def layer_group(self):
        """The root LayerGroup: the model's layers in model order, with a
        nested group for each group that ``replace_layer`` made."""
        if self._root_is_layer():
            return LayerGroup([self._wrapper_for("", self.native_model)])
        if self._is_group("", self.native_model):
            root = self._groups[""]  # the whole model was replaced by a group
            del root[:]
        else:
            root = LayerGroup()
        self._visit(self.native_model, "", set(), root)
        return root

    def parse_into_graph(self, inputs):
        """The model's computation graph, traced by torch.fx.  The trace is
        symbolic; one pass over ``inputs`` (or, without them, over random
        inputs of the profiler's "train" split) tells each layer node how many
        axes its output has.  Raises GraphParsingError when fx cannot trace
        the model."""
        if inputs is None:
            inputs = self._example_inputs()
        return parse_model(self.native_model, self._wrapper_for, inputs)

    def _example_inputs(self):
        splits = getattr(self.profiler, "data_splits", None)
        train = splits.get("train") if isinstance(splits, collections.abc.Mapping) else None
        forward_pass = getattr(train, "forward_pass", None)
        if forward_pass is None:
            return None
        try:
            return forward_pass.create_random_model_inputs(1, device=model_device(self))
        except Exception:  # noqa: BLE001 - no example inputs only means no output shapes
            return None

    # --- surgery --------------------------------------------------------------

    def _paths_of_module(self, module):
        return [path for path, candidate in self.native_model.named_modules(remove_duplicate=False)
                if candidate is module]

    def _locate(self, old):
        """Module paths where ``old`` (a layer wrapper or a group made here)
        sits in the model."""
        if isinstance(old, LayerGroup):
            for path, group in self._groups.items():
                module = _submodule(self.native_model, path)
                if group is old and self._is_group(path, module):
                    # a group built over a shared layer sits under each of its names
                    return [path] + [other for other in self._paths_of_module(module) if other != path]
            raise ValueError("replace_layer: the layer group is not one of this model's groups: {!r}".format(old))
        if not isinstance(old, BaseLayer):
            raise TypeError("replace_layer: the old layer must be a layer wrapper or a LayerGroup, got {}".format(
                type(old).__name__))
        paths = self._paths_of_module(old.to_native())
        if not paths:
            raise ValueError("replace_layer: {!r} is not a layer of this model".format(old))
        return paths

    def _build(self, result, path, meta, groups, wrappers):
        """The native module for ``result`` at ``path``, collecting the groups
        and wrappers it brings; nothing in the model changes here."""
        if isinstance(result, BaseLayer):
            wrappers[path] = result
            return result.to_native()
        if isinstance(result, LayerGroup):
            meta = dict(result.meta)
        elif not isinstance(result, (list, tuple)):
            raise TypeError("replace_layer: new layers must be a layer wrapper, a list of them or a LayerGroup, "
                            "got {}".format(type(result).__name__))
        modules = []
        for i, member in enumerate(result):
            member_path = path + "." + str(i) if path else str(i)
            if isinstance(member, LayerGroup):
                modules.append(self._build(member, member_path, None, groups, wrappers))
            elif isinstance(member, BaseLayer):
                wrappers[member_path] = member
                modules.append(member.to_native())
            else:
                raise TypeError("replace_layer: a new layer must be a layer wrapper, got {}".format(
                    type(member).__name__))
        groups[path] = LayerGroup(meta=meta)
        return nn.Sequential(*modules)

    def replace_layer(self, old, new_layers, operation):
        """Puts ``new_layers`` in place of ``old`` in the model and records the
        operation.  A list (or LayerGroup) of layers becomes a group backed by
        a torch.nn.Sequential, tagged ``meta["primitive"]`` with the operation
        name (a re-sliced group keeps its tag); a single layer takes the old
        one's place; the old layer itself (a change in place) is only
        recorded.  Everything is checked before the model changes."""
        name = getattr(operation, "name", None)
        paths = self._locate(old)
        path = paths[0]
        current = self.native_model.get_submodule(path)
        groups, wrappers = {}, {}
        in_place = new_layers is old or (isinstance(new_layers, BaseLayer) and new_layers.to_native() is current)
        if not in_place:
            if isinstance(old, LayerGroup) and isinstance(new_layers, (list, tuple)):
                meta = dict(old.meta)
            else:
                meta = {"primitive": name}
            replacement = self._build(new_layers, path, meta, groups, wrappers)
            _match_placement(replacement, current)
        record = self._record(name, getattr(operation, "params", None), path)
        if not in_place:
            for target in paths:
                self._swap(target, replacement)
                self._forget_below(target)
            self._groups.update(groups)
            self._wrappers.update(wrappers)
        self.operations.append(record)

    def _record(self, name, params, path):
        """What an operation did, as plain data that a stored model is rebuilt
        from: a pruning says which channels its graph surgeon removed, and the
        output-channel scaling of a transposed convolution (a step of the batch
        norm fusion only) gets a name of its own."""
        surgeon = None
        if isinstance(params, collections.abc.Mapping):
            surgeon = next((v for v in params.values() if hasattr(v, "take_journal")), None)
        if surgeon is not None:
            params = plain_params(params, surgeon.take_journal(), getattr(surgeon, "model_args", None))
        else:
            params = plain_params(params)
        if name is not None and name == _fusion_output_scale_name():
            name = OUTPUT_SCALE
        return AppliedOperation(name, params, path)

    def _layer_or_group_at(self, path):
        """The layer wrapper or the group made here at ``path``, or None."""
        module = _submodule(self.native_model, path)
        if module is None:
            return None
        self.layer_group  # refreshes the groups' members
        if self._is_group(path, module):
            return self._groups[path]
        if _is_layer(module):
            return self._wrapper_for(path, module)
        return None

    # --- exports ----------------------------------------------------------------

    def save_as(self, format, **kwargs):
        """Writes the model: "onnx" (torch's ONNX exporter, keywords
        "precision", "dynamic_input", "batch_size", "opset", "device",
        "dataloader", "path"; the file is checked in onnxruntime on a real
        batch), "native" (``torch.save`` of the native model to "path") or
        "pkl" (the operation records and the weights, which ``load_from_pkl``
        rebuilds the model from; no pickled object).  Returns 0."""
        self.check_export(format, kwargs)
        if format == "onnx":
            save_onnx(self, **kwargs)
        else:
            (save_native if format == "native" else save_pkl)(self, kwargs.get("path"))
        return 0

    @staticmethod
    def check_export(format, options):
        """Refuses what ``save_as(format, **options)`` would refuse of its
        format and options, without writing or evaluating anything, so that a
        job can refuse a wrong export setting before any work."""
        check_export_options(format, options)

    @staticmethod
    def export_options(format):
        """The options a configuration may give ``save_as(format)`` (its
        "export" -> "kwargs"), or None for a format it does not write: what
        ``check_export`` accepts, so that a job can name a misplaced or
        misspelt option before any work."""
        return export_options(format)

    def load_from_pkl(self, path, kelvar):
        """Rebuilds, on this model (the wrapped reference model), the model
        that ``save_as("pkl", path=path)`` stored: replays its operation
        records through ``kelvar`` and loads its weights.  Reading the file
        runs nothing from it; a foreign, damaged or altered file, weights that
        are not what the rebuilt model holds, and a file that would cost far
        more than the model to read or replay raise ModelFileError.  Returns
        this model, its native model in evaluation mode."""
        return load_pkl(self, path, kelvar)

    def _swap(self, path, module):
        if not path:
            self.native_model = module
            return
        parent_path, _, child = path.rpartition(".")
        setattr(self.native_model.get_submodule(parent_path), child, module)

    def _forget_below(self, path):
        prefix = path + "." if path else ""
        for cache in (self._groups, self._wrappers):
            for key in [k for k in cache if k == path or k.startswith(prefix)]:
                del cache[key]


def _fusion_output_scale_name():
    # the batch norm fusion scales transposed convolutions through an operator
    # of its own run; its records name that step so a rebuild can replay it
    import vantrel.core.transmutation.fusion as fusion
    return str(fusion.OutputAlphaBetaScale.NAME)


def _what_instead_of_a_module(value):
    """What a model argument that is not a module is, and what to give instead."""
    if value is None:
        return "None"
    kind = type(value).__name__
    if isinstance(value, collections.abc.Mapping):
        if value and all(isinstance(item, nn.Module) for item in value.values()):
            return "a mapping of modules ({}): build the network of them, such as torch.nn.Sequential(mapping), " \
                   "and give the network".format(kind)
        return "a mapping ({}), such as a state dict, which holds only the weights: load it into the network " \
               "(network.load_state_dict(state_dict)) and give the network".format(kind)
    article = "an" if kind[:1].lower() in "aeiou" else "a"
    if isinstance(getattr(value, "native_model", None), nn.Module):
        return "{} {}, a wrapper of the network: give the network itself, its native_model".format(article, kind)
    return "{} {}".format(article, kind)


def _is_layer(module):
    # a module of a kind the engine wraps, or a leaf
    return wrapper_class_for(module) is not None or next(module.children(), None) is None


def _submodule(model, path):
    try:
        return model.get_submodule(path)
    except AttributeError:  # the path left the model through other hands
        return None


def _match_placement(new, old):
    """Gives new modules the device, floating dtype and training mode of the
    module they replace."""
    reference = next(old.parameters(), None)
    if reference is None:
        reference = next(old.buffers(), None)
    if reference is not None:
        dtype = reference.dtype if reference.is_floating_point() else None
        if not _placed(new, reference.device, dtype):
            if dtype is not None:
                new.to(device=reference.device, dtype=dtype)
            else:
                new.to(device=reference.device)
    new.train(old.training)


def _placed(module, device, dtype):
    """Whether ``module.to(device=device, dtype=dtype)`` would change nothing:
    walking the tensors costs less than the conversion pass over them."""
    for tensor in itertools.chain(module.parameters(), module.buffers()):
        if tensor.device != device:
            return False
        if dtype is not None and (tensor.is_floating_point() or tensor.is_complex()) and tensor.dtype != dtype:
            return False
    return True


def _same_structure(first, second):
    if type(first) is not type(second):
        return False
    a, b = first.state_dict(), second.state_dict()
    return list(a) == list(b) and all(a[k].shape == b[k].shape for k in a) and \
        [type(m) for m in first.modules()] == [type(m) for m in second.modules()]
