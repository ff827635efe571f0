import re

import pytest
torch = pytest.importorskip("torch")
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from conftest import load_module_copy
from halcyra.profiler import Device
from vantrel.vexceptions import UnrecognizedInputError
from vantrel_torch.functions import TorchKnowledgeDistillation, accuracy
from vantrel_torch.model import TorchModel


class Pick(nn.Module):
    """Predicts the class given by the first input feature."""

    def forward(self, x):
        return F.one_hot(x[:, 0].long(), 3).float()


def test_accuracy_is_the_share_of_correct_predictions():
    x = torch.tensor([[0.0], [1.0], [2.0], [1.0], [0.0]])
    y = torch.tensor([0, 1, 1, 1, 2])
    model = Pick().train()
    assert accuracy(model, DataLoader(TensorDataset(x, y), batch_size=2), device=Device.CPU) == pytest.approx(0.6)
    assert model.training


class Fixed(nn.Module):
    """Gives the same logits whatever the inputs."""

    def __init__(self, logits):
        super().__init__()
        self.logits = torch.tensor(logits)

    def forward(self, x):
        return self.logits[:len(x)]


NAN, INF = float("nan"), float("inf")


# (logits of four samples whose label is 0 each, accuracy): a row that holds
# NaN, or whose highest logit is not finite, is no prediction, wherever its
# highest logit lies; a masked class's -inf beside finite logits leaves one
NON_FINITE_ROWS = [
    pytest.param([[1.0, 0.0]] * 4, 1.0, id="finite"),
    pytest.param([[NAN, NAN]] * 4, 0.0, id="all-nan"),
    pytest.param([[1.0, NAN], [1.0, 0.0], [1.0, 0.0], [1.0, 0.0]], 0.75, id="nan-beside-the-label"),
    pytest.param([[INF, 0.0], [1.0, -INF], [1.0, 0.0], [1.0, 0.0]], 0.75, id="infinities"),
    pytest.param([[1.0, -INF]] * 4, 1.0, id="masked-class"),
    pytest.param([[1.0, -INF, 0.0], [-INF, 1.0, 0.0], [-INF, -INF, 0.0], [2.0, 0.0, -INF]], 0.5,
                 id="masked-class-beside-other-predictions"),
    pytest.param([[-INF, -INF]] * 4, 0.0, id="every-class-masked"),
    pytest.param([[INF, -INF]] * 4, 0.0, id="plus-infinity-beside-a-mask"),
    pytest.param([[1.0, -INF, NAN]] * 4, 0.0, id="nan-beside-a-mask"),
]


@pytest.mark.parametrize("logits,expected", NON_FINITE_ROWS)
def test_a_row_of_logits_that_is_no_prediction_counts_as_wrong(logits, expected):
    data = DataLoader(TensorDataset(torch.zeros(4, 1), torch.zeros(4, dtype=torch.long)), batch_size=4)
    assert accuracy(Fixed(logits), data) == pytest.approx(expected)


class FrozenNorm(nn.Module):
    """A training classifier whose batch norm its owner keeps frozen."""

    def __init__(self):
        super().__init__()
        self.norm = nn.BatchNorm1d(3)
        self.seen = []
        self.train()
        self.norm.eval()

    def forward(self, x):
        self.seen.append((self.training, self.norm.training))
        return self.norm(F.one_hot(x[:, 0].long(), 3).float())


def test_accuracy_measures_in_evaluation_mode_and_gives_back_every_layers_mode():
    x, y = torch.tensor([[0.0], [1.0]]), torch.tensor([0, 1])
    model = FrozenNorm()
    accuracy(model, DataLoader(TensorDataset(x, y), batch_size=2))
    assert model.seen == [(False, False)]
    assert (model.training, model.norm.training) == (True, False)


@pytest.mark.parametrize("batches,error", [
    ([torch.zeros(2, 1)], UnrecognizedInputError),
    ([(torch.zeros(2, 1), torch.zeros(2), torch.zeros(2))], UnrecognizedInputError),
    ([], ValueError),
], ids=["bare-tensor", "triple", "empty"])
def test_accuracy_refuses_batches_it_cannot_read(batches, error):
    with pytest.raises(error):
        accuracy(Pick(), batches)


def test_distillation_mixes_teacher_and_labels():
    torch.manual_seed(0)
    student, teacher = nn.Linear(4, 3), nn.Linear(4, 3)
    batch = (torch.randn(5, 4), torch.randint(0, 3, (5,)))
    hard_only = TorchKnowledgeDistillation(teacher=TorchModel(teacher), device=Device.CPU, alpha=0.0)
    loss = hard_only(student, batch)
    assert loss.requires_grad
    assert loss.item() == pytest.approx(F.cross_entropy(student(batch[0]), batch[1]).item(), rel=1e-6)
    # a student equal to its teacher has nothing to learn from it
    soft_only = TorchKnowledgeDistillation(teacher=student, alpha=1.0)
    assert soft_only(student, batch).item() == pytest.approx(0.0, abs=1e-6)
    mixed = TorchKnowledgeDistillation(teacher=teacher, temperature=2.0, alpha=0.5)(student, batch)
    mixed.backward()
    assert student.weight.grad is not None and teacher.weight.grad is None


class MaskedScores(nn.Linear):
    """Scores of three classes, the last of which never occurs: a buffer of
    -inf masks it, as a hand-written class mask does."""

    def __init__(self):
        super().__init__(4, 3)
        self.register_buffer("mask", torch.tensor([0.0, 0.0, -INF]))

    def forward(self, x):
        return super().forward(x) + self.mask


def test_distillation_of_a_masked_class_is_finite_and_trains():
    torch.manual_seed(0)
    student, teacher = MaskedScores(), MaskedScores()
    batch = (torch.randn(5, 4), torch.randint(0, 2, (5,)))
    # a student equal to its teacher has nothing to learn from it, masked class or not
    assert TorchKnowledgeDistillation(teacher=student, alpha=1.0)(student, batch).item() == pytest.approx(0.0, abs=1e-6)
    loss = TorchKnowledgeDistillation(teacher=teacher, temperature=2.0, alpha=0.5)(student, batch)
    loss.backward()
    assert torch.isfinite(loss) and loss.item() > 0
    assert torch.isfinite(student.weight.grad).all() and student.weight.grad.abs().sum() > 0


# (model output, what the distillation loss says of it): class scores of two
# classes or more train; one column trains nothing, since its softmax is 1
UNSUITED_OUTPUTS = [
    pytest.param(torch.zeros(8, 10), None, id="logits"),
    pytest.param((torch.zeros(8, 2), torch.zeros(8, 5)), None, id="logits-first-of-a-tuple"),
    pytest.param(torch.zeros(8, 1), r"^has shape \(8, 1\): one column, over which the softmax is 1 .*, so the "
                                   r"distillation loss is 0 and no fine-tuning changes the model$", id="one-column"),
    pytest.param(torch.zeros(8), r"^is of shape \(8,\), not logits of shape \(batch, classes\)$", id="flat"),
    pytest.param({"logits": torch.zeros(8, 10)}, r"^is a dict, not logits", id="mapping"),
    pytest.param(torch.zeros(8, 0), r"^has shape \(8, 0\): no class scores$", id="no-column"),
]


@pytest.mark.parametrize("output,said", UNSUITED_OUTPUTS)
def test_distillation_says_which_outputs_it_cannot_train(output, said):
    why = TorchKnowledgeDistillation.unsuited_output(output)
    assert why is None if said is None else re.match(said, why), why


def test_over_one_column_the_distillation_loss_is_zero():
    torch.manual_seed(0)
    student, batch = nn.Linear(4, 1), (torch.randn(6, 4), torch.rand(6, 1))
    assert TorchKnowledgeDistillation(teacher=nn.Linear(4, 1))(student, batch).item() == 0.0


@pytest.mark.parametrize("kwargs,error", [
    ({"temperature": 0}, ValueError), ({"alpha": 1.5}, ValueError), ({"teacher": "model"}, TypeError),
], ids=["temperature", "alpha", "teacher"])
def test_distillation_refuses_bad_settings(kwargs, error):
    kwargs.setdefault("teacher", nn.Linear(1, 1))
    with pytest.raises(error):
        TorchKnowledgeDistillation(**kwargs)



def _load_functions_module_with(monkeypatch, engine_module):
    """A fresh copy of the adapter's functions module, loaded while
    ``vantrel.framework.functions`` is ``engine_module``."""
    import vantrel_torch.functions as original
    return load_module_copy(monkeypatch, original, engine_module)


def test_distillation_base_is_the_engine_class_when_its_module_exists(monkeypatch):
    import types
    engine = types.ModuleType("vantrel.framework.functions")

    class KnowledgeDistillation:
        pass

    engine.KnowledgeDistillation = KnowledgeDistillation
    module = _load_functions_module_with(monkeypatch, engine)
    assert issubclass(module.TorchKnowledgeDistillation, KnowledgeDistillation)


def test_a_broken_engine_functions_module_is_reported_not_taken_for_absent(monkeypatch):
    import types
    broken = types.ModuleType("vantrel.framework.functions")  # exists, but without the class
    with pytest.raises(ImportError, match="KnowledgeDistillation"):
        _load_functions_module_with(monkeypatch, broken)


def test_the_adapters_distillation_loss_is_an_engine_distillation_loss():
    from vantrel.framework.functions import KnowledgeDistillation
    assert issubclass(TorchKnowledgeDistillation, KnowledgeDistillation)
    loss = TorchKnowledgeDistillation(teacher=nn.Linear(2, 2))
    x = torch.randn(4, 2)
    assert loss(nn.Linear(2, 2), (x, torch.tensor([0, 1, 0, 1]))).dim() == 0
