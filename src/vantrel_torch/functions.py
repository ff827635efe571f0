"""The accuracy function and the knowledge-distillation loss for
classification on (inputs, labels) batches."""
import torch
import torch.nn.functional as F

from halcyra.profiler import Device
from vantrel.vexceptions import UnrecognizedInputError

from ._device import torch_device
from ._finite import predictions
from ._modes import eval_mode

try:  # the engine's marker class of distillation losses, where it is available
    from vantrel.framework.functions import KnowledgeDistillation as _DistillationBase
except ModuleNotFoundError as _missing:
    if _missing.name != "vantrel.framework.functions":
        raise  # a module that exists but fails to load is an error, not an absence
    _DistillationBase = object

__all__ = ["accuracy", "TorchKnowledgeDistillation"]


def _inputs_and_labels(batch):
    if not isinstance(batch, (tuple, list)) or len(batch) != 2 or \
            not (torch.is_tensor(batch[0]) and torch.is_tensor(batch[1])):
        raise UnrecognizedInputError(
            "Classification batches must be (inputs, labels) pairs of tensors, got {!r}".format(type(batch).__name__))
    return batch[0], batch[1]


def _logits(output):
    if isinstance(output, (tuple, list)):
        output = output[0]
    if not torch.is_tensor(output) or output.dim() != 2:
        raise UnrecognizedInputError("A classifier must return logits of shape (batch, classes), got {}".format(
            tuple(output.shape) if torch.is_tensor(output) else type(output).__name__))
    return output


def accuracy(native_model, data_split, device=Device.CPU):
    """Share of samples of ``data_split`` whose highest logit is the label, in [0, 1].
    A sample whose logits hold NaN, or whose highest logit is not finite,
    counts as wrong: the highest of logits holding NaN is no prediction, and
    taken as one it scores a model that computes NaN as a guess of the first
    class.  A masked class's -inf beside finite logits leaves a prediction."""
    target = torch_device(device)
    correct = total = 0
    with torch.no_grad(), eval_mode(native_model):
        for batch in data_split:
            inputs, labels = _inputs_and_labels(batch)
            logits = _logits(native_model(inputs.to(target)))
            right = (logits.argmax(dim=1) == labels.to(target)) & predictions(logits)
            correct += int(right.sum())
            total += labels.numel()
    if total == 0:
        raise ValueError("The data split yields no sample to measure the accuracy on")
    return correct / total


def _kl_divergence(teacher_logits, student_logits):
    """KL(softmax(teacher) ‖ softmax(student)), averaged over the batch.  A
    class the teacher gives no chance adds nothing (0 log 0 is 0): a masked
    class, whose logit is -inf in both, would make torch's ``kl_div`` compute
    0 × -inf, a NaN loss that ends every fine-tuning at its first step."""
    teacher = F.softmax(teacher_logits, dim=1)
    terms = teacher * (teacher.log() - F.log_softmax(student_logits, dim=1))
    return torch.where(teacher > 0, terms, torch.zeros_like(terms)).sum() / teacher.shape[0]


class TorchKnowledgeDistillation(_DistillationBase):
    """Classification loss that pulls the student towards a teacher:
    ``alpha`` * T² * KL(teacher ‖ student at temperature T) + (1 - ``alpha``) * cross-entropy.

    ``teacher`` is the wrapped reference model (or a torch module); it is
    evaluated without gradients and in evaluation mode.
    """

    def __init__(self, teacher, device=Device.CPU, temperature=4.0, alpha=0.9):
        if not float(temperature) > 0:
            raise ValueError("temperature must be positive, got {}".format(temperature))
        if not 0.0 <= float(alpha) <= 1.0:
            raise ValueError("alpha must lie in [0, 1], got {}".format(alpha))
        native = getattr(teacher, "native_model", teacher)
        if not isinstance(native, torch.nn.Module):
            raise TypeError("The teacher must be a wrapped model or a torch module, got {}".format(
                type(teacher).__name__))
        self.teacher = teacher
        self.device = Device(device)
        self.temperature = float(temperature)
        self.alpha = float(alpha)

    @staticmethod
    def unsuited_output(output):
        """Why this loss cannot train a model whose forward pass returns
        `output`, or None when it can: it needs logits of shape (batch,
        classes) with two classes or more; over one column the softmax is 1
        whatever the model computes, so the loss is 0 and no fine-tuning
        changes the model."""
        if isinstance(output, (tuple, list)) and output:
            output = output[0]
        if not torch.is_tensor(output) or output.dim() != 2:
            return "is {}, not logits of shape (batch, classes)".format(
                "of shape {}".format(tuple(output.shape)) if torch.is_tensor(output) else
                "a {}".format(type(output).__name__))
        if output.shape[1] == 0:
            return "has shape {}: no class scores".format(tuple(output.shape))
        if output.shape[1] == 1:
            return "has shape {}: one column, over which the softmax is 1 whatever the model computes, so the " \
                   "distillation loss is 0 and no fine-tuning changes the model".format(tuple(output.shape))
        return None

    def __call__(self, native_model, batch):
        inputs, labels = _inputs_and_labels(batch)
        target = torch_device(self.device)
        inputs, labels = inputs.to(target), labels.to(target)
        student = _logits(native_model(inputs))
        teacher = getattr(self.teacher, "native_model", self.teacher)
        with torch.no_grad(), eval_mode(teacher):
            reference = _logits(teacher(inputs))
        t = self.temperature
        soft = _kl_divergence(reference / t, student / t) * (t * t)
        hard = F.cross_entropy(student, labels)
        return self.alpha * soft + (1.0 - self.alpha) * hard

    def __repr__(self):
        return "TorchKnowledgeDistillation(temperature={}, alpha={}, device={})".format(
            self.temperature, self.alpha, self.device)
