import pytest
torch = pytest.importorskip("torch")
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from halcyra.profiler import Device
from vantrel.vexceptions import UnrecognizedInputError
from vantrel_torch.data import TorchDataSplit, TorchForwardPass


def loader(n=10, batch_size=4, features=3, extra=False):
    tensors = [torch.randn(n, features), torch.randint(0, 2, (n,))]
    if extra:
        tensors.insert(1, torch.randint(0, 7, (n, 5)))
    return DataLoader(TensorDataset(*tensors), batch_size=batch_size)


class TwoInputs(nn.Module):
    def forward(self, x, tokens):
        return x.sum(dim=1) + tokens.float().sum(dim=1)


def test_default_pattern_feeds_the_first_element():
    split = TorchDataSplit(loader(), TorchForwardPass())
    model = nn.Linear(3, 2)
    assert split.sample_forward(model, Device.CPU).shape == (4, 2)
    assert split.forward_pass.get_model_input_shapes() == ((3,),)
    assert (split.dataset_size, split.batch_size, len(split)) == (10, 4, 3)
    assert sum(1 for _ in split) == 3


def test_pattern_orders_several_inputs_and_random_inputs_follow_the_data():
    forward_pass = TorchForwardPass(model_input_pattern=(1, 0, "_"))
    split = TorchDataSplit(loader(extra=True), forward_pass)
    # batch (x, tokens, y) with pattern (1, 0, "_") calls model(tokens, x)
    x, tokens = forward_pass.create_random_model_inputs(6)
    assert x.shape == (6, 5) and x.dtype == torch.int64 and int(x.min()) >= 0 and int(x.max()) <= 6
    assert tokens.shape == (6, 3) and tokens.is_floating_point()

    class Swapped(TwoInputs):
        def forward(self, tokens, x):
            return super().forward(x, tokens)

    assert split.sample_random_forward(model=Swapped(), batch_size=2, device=Device.CPU).shape == (2,)


@pytest.mark.parametrize("batch,match", [
    (torch.zeros(2, 3), "expected a sequence of 2 elements"),
    ((torch.zeros(2, 3),), "expected a sequence of 2 elements"),
    (([1, 2], torch.zeros(2)), "not a tensor"),
], ids=["bare-tensor", "too-short", "list-input"])
def test_batches_that_do_not_fit_raise_unrecognized_input(batch, match):
    with pytest.raises(UnrecognizedInputError, match=match):
        TorchForwardPass().get_model_inputs(batch)


@pytest.mark.parametrize("pattern", [(1, "_"), (0, 0), ("_", "_"), (True, "_")],
                         ids=["gap", "twice", "no-input", "bool"])
def test_bad_patterns_are_refused(pattern):
    with pytest.raises(ValueError, match="model_input_pattern"):
        TorchForwardPass(model_input_pattern=pattern)


def test_sampling_keeps_the_training_mode_and_needs_a_forward_pass():
    split = TorchDataSplit(loader(), TorchForwardPass())
    model = nn.Sequential(nn.Linear(3, 3), nn.BatchNorm1d(3))
    running = model[1].running_mean.clone()
    split.sample_forward(model, Device.CPU)
    split.sample_random_forward(model=model)
    assert model.training and torch.equal(model[1].running_mean, running)
    bare = TorchDataSplit(loader())
    with pytest.raises(RuntimeError, match="no forward pass"):
        bare.sample_forward(model, Device.CPU)


def test_native_info_round_trip_and_bad_loader():
    split = TorchDataSplit(loader())
    import pickle
    assert split.load_native_info(pickle.loads(pickle.dumps(split.dump_native_info()))) is split
    with pytest.raises(TypeError, match="DataLoader"):
        TorchDataSplit([1, 2, 3])
    empty = TorchDataSplit(DataLoader(TensorDataset(torch.zeros(0, 2), torch.zeros(0))), TorchForwardPass())
    with pytest.raises(ValueError, match="no batch"):
        empty.forward_pass.get_model_input_shapes()


def test_a_dataset_given_for_a_loader_is_refused_with_how_to_wrap_it():
    with pytest.raises(TypeError, match=r"^TorchDataSplit needs a torch DataLoader, got TensorDataset: wrap a dataset "
                                        r"in a loader, DataLoader\(dataset, batch_size=\.\.\.\)$"):
        TorchDataSplit(TensorDataset(torch.zeros(2, 1)))


NAN, INF = float("nan"), float("inf")


class Scaled(nn.Module):
    """Multiplies its first input by `factor` (and adds the second, when given)."""

    def __init__(self, factor=1.0):
        super().__init__()
        self.factor = factor

    def forward(self, x, tokens=None):
        out = x * self.factor
        return out if tokens is None else (out, out + tokens.float().sum(dim=1, keepdim=True))


class Masked(Scaled):
    """Adds a buffer of -inf to the scores of the classes `masked` names, as
    a hand-written class mask does."""

    def __init__(self, *masked):
        super().__init__()
        mask = torch.zeros(3)
        mask[list(masked)] = -INF
        self.register_buffer("mask", mask)

    def forward(self, x, tokens=None):
        return super().forward(x) + self.mask


def _spoiled(first=None, second=None):
    """A loader of (x, tokens, y) whose first batch has `first` in x[0, 0] and `second` in tokens[0, 0]."""
    x, tokens, y = torch.ones(4, 3), torch.ones(4, 3), torch.zeros(4)
    if first is not None:
        x[0, 0] = first
    if second is not None:
        tokens[0, 0] = second
    return DataLoader(TensorDataset(x, tokens, y), batch_size=4)


NOT_PREDICTED = ", in rows whose highest value is not finite"
# (model, its inputs: one or two, x[0, 0] and tokens[0, 0] of the batch, what is not finite): NaN anywhere, and an
# infinity in a row (a sample's scores) whose highest value is not finite; a masked class's -inf is neither
NON_FINITE_SAMPLES = [
    pytest.param(Scaled(), 1, None, None, None, id="finite"),
    pytest.param(Scaled(), 1, NAN, None, ("1 of its 12 values is NaN", "1 of its 12 values is NaN"), id="nan-input"),
    pytest.param(Scaled(1e39), 1, None, None, ("12 of its 12 values are infinite" + NOT_PREDICTED, None),
                 id="overflow"),
    pytest.param(Scaled(NAN), 2, None, None, ("element 0: 12 of its 12 values are NaN", None),
                 id="nan-model-two-outputs"),
    pytest.param(Scaled(), 2, None, INF, ("element 1: 3 of its 12 values are infinite" + NOT_PREDICTED,
                                          "input 1: 1 of its 12 values is infinite"), id="inf-second-input"),
    pytest.param(Masked(2), 1, None, None, None, id="masked-class"),
    pytest.param(Masked(2), 1, -INF, None, None, id="minus-infinity-beside-a-mask"),
    pytest.param(Masked(0, 1, 2), 1, None, None, ("12 of its 12 values are infinite" + NOT_PREDICTED, None),
                 id="every-class-masked"),
    pytest.param(Masked(2), 1, INF, None, ("2 of its 12 values are infinite" + NOT_PREDICTED,
                                           "1 of its 12 values is infinite"), id="plus-infinity-beside-a-mask"),
    pytest.param(Masked(2), 1, NAN, None, ("2 of its 12 values are NaN or infinite" + NOT_PREDICTED,
                                           "1 of its 12 values is NaN"), id="nan-beside-a-mask"),
]


@pytest.mark.parametrize("model, inputs, first, second, found", NON_FINITE_SAMPLES)
def test_a_sample_output_that_is_not_finite_says_where_and_whether_its_inputs_were(model, inputs, first, second,
                                                                                    found):
    pattern = (0, "_", "_") if inputs == 1 else (0, 1, "_")
    split = TorchDataSplit(_spoiled(first, second), TorchForwardPass(model_input_pattern=pattern))
    assert split.non_finite_sample(split.sample_forward(model, Device.CPU)) == found


def _shuffled_order(seed):
    data = TensorDataset(torch.arange(12.0).reshape(12, 1), torch.zeros(12))
    return DataLoader(data, batch_size=4, shuffle=True, generator=torch.Generator().manual_seed(seed))


LINEAR = nn.Linear(1, 1)


@pytest.mark.parametrize("need,draws", [
    (lambda split: None, False),
    (lambda split: split.forward_pass.get_model_input_shapes(), False),
    (lambda split: split.sample_forward(LINEAR, Device.CPU), False),
    # random inputs draw from torch's generator by design; the loader's own stays put
    (lambda split: split.forward_pass.create_random_model_inputs(2), True),
], ids=["creation", "input-shapes", "sample-forward", "random-inputs"])
def test_reading_shapes_leaves_the_shuffle_order_and_random_state_alone(need, draws):
    split = TorchDataSplit(_shuffled_order(7), TorchForwardPass())
    torch_state = torch.get_rng_state()
    need(split)
    assert draws or torch.equal(torch.get_rng_state(), torch_state)
    expected = [batch[0].flatten().tolist() for batch in _shuffled_order(7)]
    assert [batch[0].flatten().tolist() for batch in split] == expected


def test_reading_the_first_batch_leaves_the_global_shuffle_alone():
    data = TensorDataset(torch.arange(12.0).reshape(12, 1), torch.zeros(12))
    torch.manual_seed(3)
    expected = [batch[0].flatten().tolist() for batch in DataLoader(data, batch_size=4, shuffle=True)]
    torch.manual_seed(3)
    split = TorchDataSplit(DataLoader(data, batch_size=4, shuffle=True), TorchForwardPass())
    split.sample_forward(LINEAR, Device.CPU)
    assert [batch[0].flatten().tolist() for batch in split] == expected


class OneShot(torch.utils.data.IterableDataset):
    """A stream that can be read only once."""

    def __init__(self, n):
        self.items = iter([(torch.full((3,), float(i)), torch.tensor(i % 2)) for i in range(n)])

    def __iter__(self):
        return self.items


def test_a_one_shot_stream_loses_no_batch_and_its_first_pass_teaches_the_shapes():
    split = TorchDataSplit(DataLoader(OneShot(10), batch_size=4), TorchForwardPass())
    seen = [x[:, 0].tolist() for x, _ in split]
    assert seen == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    assert split.forward_pass.get_model_input_shapes() == ((3,),)


def test_a_batch_that_does_not_fit_flows_through_iteration_and_fails_where_shapes_are_needed():
    split = TorchDataSplit(loader(), TorchForwardPass(model_input_pattern=(0, 1, "_")))
    assert sum(1 for _ in split) == 3
    with pytest.raises(UnrecognizedInputError, match="expected a sequence of 3 elements"):
        split.forward_pass.get_model_input_shapes()


def test_a_forward_pass_pickles_without_its_data_split():
    import pickle
    forward_pass = TorchForwardPass()
    TorchDataSplit(loader(), forward_pass)
    copy = pickle.loads(pickle.dumps(forward_pass))
    with pytest.raises(RuntimeError, match="has not seen a batch"):
        copy.get_model_input_shapes()
    forward_pass.get_model_input_shapes()
    assert pickle.loads(pickle.dumps(forward_pass)).get_model_input_shapes() == ((3,),)


def test_a_copied_split_still_learns_its_shapes_from_its_own_loader():
    import copy
    split = copy.deepcopy(TorchDataSplit(loader(features=5), TorchForwardPass()))
    assert split.forward_pass.get_model_input_shapes() == ((5,),)


class PairsOfBatches(torch.utils.data.Sampler):
    """A batch sampler of its own: batches of 2 then 3 indices, no fixed size."""

    def __init__(self):
        super().__init__()

    def __iter__(self):
        return iter([[0, 1], [2, 3, 4]])

    def __len__(self):
        return 2


def test_a_loader_without_a_fixed_batch_size_counts_as_batch_size_one(caplog):
    import logging
    split = TorchDataSplit(DataLoader(TensorDataset(torch.randn(5, 3), torch.zeros(5)),
                                      batch_sampler=PairsOfBatches()), TorchForwardPass())
    with caplog.at_level(logging.DEBUG, logger="vantrel_torch.data"):
        assert split.batch_size == 1
    split.sample_forward(nn.Linear(3, 2), Device.CPU)
    assert split.sample_random_forward(model=nn.Linear(3, 2)).shape == (1, 2)
