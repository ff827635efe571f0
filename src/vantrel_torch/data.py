"""Forward pass and data split over a torch ``DataLoader``."""
import random

import numpy as np
import torch

from halcyra.profiler import Device
from vantrel import vlogger
from vantrel.vexceptions import UnrecognizedInputError

from ._device import move_to, torch_device
from ._finite import ROWS, non_finite_text
from ._modes import eval_mode

__all__ = ["TorchForwardPass", "TorchDataSplit"]

logger = vlogger.getLogger(__name__)

_SKIP = "_"


class TorchForwardPass:
    """How a batch of a loader becomes the inputs of the model.

    ``model_input_pattern`` has one entry per element of a batch: an integer
    gives the position of that element among the model's inputs, "_" leaves
    the element out (labels, for instance).  The default (0, "_") reads
    (x, y) batches and calls ``model(x)``.  With ``expecting_common_inputs``
    every model input must be a tensor, so random inputs can be made from the
    shapes seen.
    """

    def __init__(self, model_input_pattern=(0, _SKIP), expecting_common_inputs=True):
        pattern = tuple(model_input_pattern)
        positions = sorted(p for p in pattern if p != _SKIP)
        if any(not isinstance(p, int) or isinstance(p, bool) for p in positions) or \
                positions != list(range(len(positions))):
            raise ValueError(
                "model_input_pattern must hold '_' and the input positions 0..n-1 once each, got {!r}".format(
                    model_input_pattern))
        if not positions:
            raise ValueError("model_input_pattern names no model input: {!r}".format(model_input_pattern))
        self.model_input_pattern = pattern
        self.expecting_common_inputs = bool(expecting_common_inputs)
        self._input_specs = None
        # where the shapes are read from when they are needed before any batch was seen
        self._batch_source = None

    def get_model_inputs(self, batch):
        """The model inputs of one batch, in input order."""
        if not isinstance(batch, (tuple, list)) or len(batch) != len(self.model_input_pattern):
            raise UnrecognizedInputError(
                "A batch of the loader does not fit the forward pass: expected a sequence of {} elements "
                "(pattern {!r}), got {}".format(len(self.model_input_pattern), self.model_input_pattern,
                                                _describe(batch)))
        inputs = [None] * sum(1 for p in self.model_input_pattern if p != _SKIP)
        for position, element in zip(self.model_input_pattern, batch):
            if position == _SKIP:
                continue
            if self.expecting_common_inputs and not torch.is_tensor(element):
                raise UnrecognizedInputError(
                    "Model input {} of the batch is not a tensor: {}".format(position, _describe(element)))
            inputs[position] = element
        return tuple(inputs)

    def observe(self, batch):
        """Records shapes, dtypes and ranges of the model inputs of ``batch``,
        from which random inputs are made."""
        inputs = self.get_model_inputs(batch)
        specs = []
        for tensor in inputs:
            if not torch.is_tensor(tensor):
                specs.append(None)
                continue
            bounds = None
            if not tensor.is_floating_point() and tensor.numel():
                bounds = (int(tensor.min()), int(tensor.max()))
            specs.append((tuple(tensor.shape[1:]), tensor.dtype, bounds))
        self._input_specs = tuple(specs)
        return inputs

    def get_model_input_shapes(self):
        """Shapes of the model inputs without the batch axis."""
        self._require_specs()
        return tuple(spec[0] if spec is not None else None for spec in self._input_specs)

    def create_random_model_inputs(self, batch_size=1, device=Device.CPU):
        """Random inputs with the shapes and dtypes seen in the data."""
        self._require_specs()
        target = torch_device(device)
        inputs = []
        for spec in self._input_specs:
            if spec is None:
                raise UnrecognizedInputError("Random inputs need tensor model inputs")
            shape, dtype, bounds = spec
            size = (int(batch_size),) + shape
            if dtype.is_floating_point:
                inputs.append(torch.randn(size, dtype=dtype, device=target))
            elif dtype == torch.bool:
                inputs.append(torch.randint(0, 2, size, device=target).bool())
            else:
                low, high = bounds if bounds is not None else (0, 0)
                inputs.append(torch.randint(low, high + 1, size, dtype=dtype, device=target))
        return tuple(inputs)

    def __call__(self, native_model, batch, device=Device.CPU):
        """One forward pass of ``native_model`` on ``batch``."""
        inputs = move_to(self.get_model_inputs(batch), torch_device(device))
        return native_model(*inputs)

    def _bind_batch_source(self, source):
        """Lets the data split that owns this forward pass supply a batch when
        the input shapes are first needed; the first split bound keeps it."""
        if self._batch_source is None:
            self._batch_source = source

    def _require_specs(self):
        if self._input_specs is None:
            if self._batch_source is None:
                raise RuntimeError("The forward pass has not seen a batch yet: give it to a data split first")
            self.observe(self._batch_source())

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_batch_source"] = None  # a bound method of the data split, with its loader
        return state

    def __repr__(self):
        return "TorchForwardPass(model_input_pattern={!r}, expecting_common_inputs={!r})".format(
            self.model_input_pattern, self.expecting_common_inputs)


def _describe(value):
    if torch.is_tensor(value):
        return "tensor of shape {}".format(tuple(value.shape))
    if isinstance(value, (tuple, list)):
        return "{} of {} elements".format(type(value).__name__, len(value))
    return type(value).__name__


class TorchDataSplit:
    """One data split: a torch ``DataLoader`` and the forward pass that feeds
    its batches to the model (none for evaluation-only splits)."""

    def __init__(self, loader, forward_pass=None):
        if not isinstance(loader, torch.utils.data.DataLoader):
            hint = ""
            if isinstance(loader, torch.utils.data.Dataset):
                hint = ": wrap a dataset in a loader, DataLoader(dataset, batch_size=...)"
            raise TypeError("TorchDataSplit needs a torch DataLoader, got {}{}".format(type(loader).__name__, hint))
        self.loader = loader
        self.forward_pass = forward_pass
        # Random inputs and checkpoint signatures need the input shapes.  They are
        # learnt from the first batch that passes anyway, or read from the loader
        # when first needed: reading the loader here would spend a shuffle of its
        # random generator, or a batch of a one-shot stream, before training.
        self._bind_forward_pass()

    def _bind_forward_pass(self):
        bind = getattr(self.forward_pass, "_bind_batch_source", None)
        if bind is not None:
            bind(self._first_batch)

    def __setstate__(self, state):
        # a copied forward pass comes without its batch source: this split is it
        self.__dict__.update(state)
        self._bind_forward_pass()

    def _first_batch(self):
        """The loader's first batch, read without moving the random generators
        that shuffling, sampling and data augmentation draw from."""
        generators = [g for g in (getattr(self.loader, "generator", None),
                                  getattr(self.loader.sampler, "generator", None)) if g is not None]
        generator_states = [g.get_state() for g in generators]
        python_state, numpy_state = random.getstate(), np.random.get_state()
        try:
            with torch.random.fork_rng(devices=[]):
                return next(iter(self.loader))
        except StopIteration:
            raise ValueError("The data loader yields no batch") from None
        finally:
            for generator, state in zip(generators, generator_states):
                generator.set_state(state)
            random.setstate(python_state)
            np.random.set_state(numpy_state)

    def _needs_shapes(self):
        return getattr(self.forward_pass, "_input_specs", True) is None

    def __iter__(self):
        if self._needs_shapes():
            return self._observing_iter()
        return iter(self.loader)

    def _observing_iter(self):
        iterator = iter(self.loader)
        for batch in iterator:
            if self._needs_shapes():
                try:
                    self.forward_pass.observe(batch)
                except UnrecognizedInputError:
                    pass  # reported when the shapes are needed, not while the data flows
            yield batch
            yield from iterator
            return

    def __len__(self):
        return len(self.loader)

    @property
    def dataset_size(self):
        return len(self.loader.dataset)

    @property
    def batch_size(self):
        size = self.loader.batch_size
        if size is None:
            size = getattr(self.loader.batch_sampler, "batch_size", None)
        if size is None:
            # a loader with a batch sampler of its own: its batches may differ in size
            logger.debug("The data loader has no fixed batch size; 1 is used where one batch size is needed")
            return 1
        return int(size)

    def _require_forward_pass(self):
        if self.forward_pass is None:
            raise RuntimeError("This data split has no forward pass")
        return self.forward_pass

    def sample_forward(self, native_model, device=Device.CPU):
        """One forward pass on the first batch of the split."""
        forward_pass = self._require_forward_pass()
        batch = self._first_batch()
        if self._needs_shapes():
            forward_pass.observe(batch)
        with torch.no_grad(), eval_mode(native_model):
            return forward_pass(native_model, batch, device=device)

    def non_finite_sample(self, output):
        """What is not finite when `output`, the result of ``sample_forward``,
        holds NaN, or infinite values in a row whose highest value is not
        finite (a masked class's -inf beside finite scores is none): the pair
        (where in the output and how many, the same of the batch's model
        inputs or None when they are finite), or None when the output is
        sound.  The batch is read again only then."""
        output_text = non_finite_text(output, rule=ROWS)
        if output_text is None:
            return None
        inputs = self._require_forward_pass().get_model_inputs(self._first_batch())
        return output_text, non_finite_text(inputs if len(inputs) > 1 else inputs[0], part="input")

    def sample_random_forward(self, model, batch_size=None, device=Device.CPU):
        """One forward pass on random inputs shaped like the split's."""
        forward_pass = self._require_forward_pass()
        inputs = forward_pass.create_random_model_inputs(
            self.batch_size if batch_size is None else batch_size, device=device)
        with torch.no_grad(), eval_mode(model):
            return model(*inputs)

    def dump_native_info(self):
        # A DataLoader restarts its iteration at every epoch, drawing the order of
        # the next one (and its workers' seeds) from the random generators; with
        # their states a resumed run sees the data in the order the interrupted
        # run would have, and draws the same dropout masks and augmentations.
        return {"dataset_size": self.dataset_size, "batch_size": self.loader.batch_size,
                "random_state": _random_states(self._generators())}

    def load_native_info(self, info):
        state = info.get("random_state") if isinstance(info, dict) else None
        if state is not None:
            _set_random_states(state, self._generators())
        return self

    def _generators(self):
        """The loader's own generators, in a fixed order (none when it draws from the global one)."""
        return [getattr(self.loader, "generator", None), getattr(self.loader.sampler, "generator", None)]

    def __repr__(self):
        return "<TorchDataSplit {} samples, batch size {}>".format(self.dataset_size, self.loader.batch_size)


def _random_states(generators):
    """The states of every random generator a training epoch draws from."""
    state = {
        "python": random.getstate(),
        "numpy": np.random.get_state(),
        "torch": torch.random.get_rng_state(),
        "generators": [g.get_state() if g is not None else None for g in generators],
    }
    if torch.cuda.is_available() and torch.cuda.is_initialized():
        state["cuda"] = torch.cuda.get_rng_state_all()
    return state


def _set_random_states(state, generators):
    random.setstate(state["python"])
    np.random.set_state(state["numpy"])
    torch.random.set_rng_state(state["torch"])
    for generator, saved in zip(generators, state["generators"]):
        if generator is not None and saved is not None:
            generator.set_state(saved)
    if "cuda" in state and torch.cuda.is_available():
        torch.cuda.set_rng_state_all(state["cuda"])
