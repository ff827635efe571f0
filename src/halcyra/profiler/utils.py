"""Small shared pieces of the profiler package: the device value, an averager
and the formatting of measured values."""
import enum
import statistics


class Device(enum.Enum):
    """Where a model is measured, trained and exported.

    ``Device("cpu")`` and ``Device("gpu")`` give the members; a member passed
    in is returned unchanged and any other value raises ``ValueError``.
    """

    CPU = "cpu"
    GPU = "gpu"


class AverageAggregator:
    """Running mean of the values fed to it with ``update``."""

    def __init__(self):
        self._sum = 0
        self._count = 0

    def update(self, value):
        self._sum = self._sum + value
        self._count += 1

    def get(self):
        if self._count == 0:
            raise RuntimeError("AverageAggregator holds no value: call update() first")
        return self._sum / self._count

    def get_sum(self):
        return self._sum

    def __len__(self):
        return self._count

    def __repr__(self):
        return "AverageAggregator(count={}, sum={})".format(self._count, self._sum)


def median(values):
    """Median of a non-empty sequence of numbers."""
    return statistics.median(values)


def relative_spread(values):
    """Half the interquartile range of positive numbers over their median:
    how far, as a share of the median, the middle half of them strays from
    it.  0 for fewer than two values."""
    if len(values) < 2:
        return 0.0
    first, middle, third = statistics.quantiles(values, n=4, method="inclusive")
    return (third - first) / 2.0 / middle


def format_seconds(value):
    """A duration in seconds, in the unit that keeps it readable."""
    value = float(value)
    magnitude = abs(value)
    if magnitude >= 1.0:
        return "{:.3f} s".format(value)
    if magnitude >= 1e-3:
        return "{:.3f} ms".format(value * 1e3)
    return "{:.1f} us".format(value * 1e6)


def format_count(value):
    """A count of parameters with a thousands prefix."""
    value = float(value)
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "K")):
        if abs(value) >= limit:
            return "{:.3f}{}".format(value / limit, suffix)
    return "{:d}".format(int(value))
