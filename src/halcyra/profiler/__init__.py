"""Profiling of wrapped models: device values, profiler functions and the
profiler object that a wrapped model carries."""
from .utils import AverageAggregator, Device
from .profiler import (
    ComputeEvalMetric,
    ComputeExecutionTime,
    ComputeInferenceTime,
    ComputeModelSize,
    InterleavedTiming,
    Profiler,
    ProfilerFunction,
)

__all__ = [
    "AverageAggregator",
    "ComputeEvalMetric",
    "ComputeExecutionTime",
    "ComputeInferenceTime",
    "ComputeModelSize",
    "Device",
    "InterleavedTiming",
    "Profiler",
    "ProfilerFunction",
]
