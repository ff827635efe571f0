// Texts and digests that name a run alike in every process: the keys under
// which training loops, and the decomposition plan's probes, find their
// stored checkpoints again after a restart.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vkit/names.hpp"
#include "vkit/recursion.hpp"
#include "vkit/vkit.hpp"

namespace vkit {
namespace py = pybind11;

// A text that stands for a setting's value and is the same in every process:
// plain values by their representation, mappings sorted by key, lists and
// tuples item by item, enumeration members by class and name, classes and
// functions by their qualified name, other objects by their representation
// unless it holds a memory address, then by their type alone.  `what` ends
// the RecursionError of a self-referencing value (" while describing ...").
inline std::string canonical(py::handle value, const char* what) {
    RecursionGuard guard(what);
    if (value.is_none() || py::isinstance<py::bool_>(value) || py::isinstance<py::int_>(value) ||
        py::isinstance<py::float_>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        return vkit::repr(value);
    if (py::isinstance(value, module_attr("collections.abc", "Mapping"))) {
        std::vector<std::pair<std::string, std::string>> items;
        for (py::handle key : value)
            items.emplace_back(canonical(key, what),
                               canonical(py::reinterpret_borrow<py::object>(value)[key], what));
        std::sort(items.begin(), items.end());
        std::string out = "{";
        for (const auto& kv : items)
            out += kv.first + ": " + kv.second + ", ";
        return out + "}";
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        std::string out = "[";
        for (py::handle item : value)
            out += canonical(item, what) + ", ";
        return out + "]";
    }
    if (py::isinstance(value, module_attr("enum", "Enum")))
        return vkit::str(py::type::handle_of(value).attr("__qualname__")) + "." + vkit::str(value.attr("name"));
    if (optional_attr(value, py::str("__qualname__")) && optional_attr(value, py::str("__module__")))
        return vkit::str(value.attr("__module__")) + "." + vkit::str(value.attr("__qualname__"));
    std::string text = vkit::repr(value);
    if (text.find(" at 0x") == std::string::npos)
        return text;
    py::handle type = py::type::handle_of(value);
    return "<" + vkit::str(type.attr("__module__")) + "." + vkit::str(type.attr("__qualname__")) + ">";
}

// The hexadecimal MD5 digest of `data` (text or bytes): a name, not a seal.
inline std::string md5_hex(py::bytes data) {
    return module_attr("hashlib", "md5")(data).attr("hexdigest")().cast<std::string>();
}

// A digest of a wrapped model's weights: the adapter's own when the model
// offers one, else that of its pickled native state.
inline std::string weights_digest(py::handle model) {
    if (py::object digest = optional_attr(model, py::str("weights_digest")))
        return vkit::str(digest());
    return md5_hex(module_attr("pickle", "dumps")(model.attr("dump_native_info")(), py::arg("protocol") = 4));
}

}  // namespace vkit
