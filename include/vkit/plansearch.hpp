// What the search plans share: the index arithmetic of a binary search over a
// grid of probe values, the checks of their settings, and their time estimate.
//
// A search plan probes a grid of N values (temperatures, pruning ratios).  An
// accepted probe sends the search to the smaller indices, a rejected one to the
// larger; every index 0 ... N-1 can be reached, and no search makes more than
// N.bit_length() probes.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "vkit/convert.hpp"
#include "vkit/errors.hpp"

namespace vkit {
namespace py = pybind11;

// Bounds of the part of the grid still open: [lo, hi], both included.
struct GridBisect {
    long long lo = 0;
    long long hi = -1;

    explicit GridBisect(long long n) : lo(0), hi(n - 1) {}

    bool open() const { return lo <= hi; }
    // (lo + hi) // 2, without overflow; both bounds are never negative while open.
    long long probe() const { return lo + (hi - lo) / 2; }
    // An accepted probe (or one skipped as too little gain) moves to smaller indices.
    void left_of(long long n) { hi = n - 1; }
    void right_of(long long n) { lo = n + 1; }
};

// The most probes a search over n values makes: n.bit_length().
inline long long max_probes(long long n) {
    long long bits = 0;
    for (unsigned long long v = n > 0 ? static_cast<unsigned long long>(n) : 0; v; v >>= 1)
        ++bits;
    return bits;
}

// Seconds of a search that fine-tunes `steps` candidates for `epochs` epochs
// each, evaluating every `eval_freq` epochs.
inline double search_time(long long steps, double epochs, double epoch_time, double inference_time,
                          double eval_freq) {
    return static_cast<double>(steps) * epochs * (epoch_time + inference_time / eval_freq);
}

// --- settings of a merged configuration -------------------------------------

[[noreturn]] inline void bad_setting(const char* key, const std::string& expected, py::handle value) {
    raise_value_error(std::string("'") + key + "' must be " + expected + ", got " + vkit::repr(value));
}

// `config[key]`; a KeyError naming the key when it is missing.
inline py::object setting(py::handle config, const char* key) {
    py::str k(key);
    if (!config.attr("__contains__")(k).cast<bool>())
        raise_key_error(k);
    return config.attr("__getitem__")(k);
}

// An integer setting (never a bool) of at least `least`.
inline long long int_setting(py::handle value, const char* key, long long least) {
    std::string expected = "an integer of at least " + std::to_string(least);
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        bad_setting(key, expected, value);
    long long v = 0;
    try {
        v = arg<long long>(value, {nullptr, key});
    } catch (const py::error_already_set&) {
        bad_setting(key, expected, value);
    }
    if (v < least)
        bad_setting(key, expected, value);
    return v;
}

// A finite real number setting (never a bool).
inline double real_setting(py::handle value, const char* key) {
    if (PyBool_Check(value.ptr()) || !is_real_number(value))
        bad_setting(key, "a finite number", value);
    double d = arg<double>(value, {nullptr, key});
    if (!std::isfinite(d))
        bad_setting(key, "a finite number", value);
    return d;
}

}  // namespace vkit
