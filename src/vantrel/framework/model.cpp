// Layer groups: the ordered groups of layers that a model is made of, as the
// engine sees them.  A group holds layer wrappers and nested groups in model
// order, with a metadata mapping `meta`; the group that replaces a decomposed
// layer carries the operation's name under meta["primitive"].
//
// This module does not log.
#include <vkit/recursion.hpp>
#include <vkit/vkit.hpp>

#include <string>

namespace py = pybind11;

namespace {

py::object module_attr(const char* name) { return vkit::module_attr(VKIT_MODULE_NAME, name); }

py::list members(py::handle self) { return self.attr("_layers"); }

// New containers even when given a list and a dict: a group never shares its
// members or its meta with the caller.
void group_init(py::object self, py::object layers, py::object meta) {
    py::module_ builtins = py::module_::import("builtins");
    self.attr("_layers") = layers.is_none() ? py::list() : py::list(builtins.attr("list")(layers));
    self.attr("meta") = meta.is_none() ? py::dict() : py::dict(builtins.attr("dict")(meta));
}

py::object group_getitem(py::object self, py::object index) {
    py::list layers = members(self);
    if (py::isinstance<py::slice>(index))
        return module_attr("LayerGroup")(layers[index], self.attr("meta"));
    return layers[index];
}

// A group that holds itself, directly or not, raises RecursionError.
void collect_layers(py::handle group, py::handle group_cls, py::list& out) {
    vkit::RecursionGuard guard(" while flattening a LayerGroup");
    for (py::handle child : group) {
        if (py::isinstance(child, group_cls))
            collect_layers(child, group_cls, out);
        else
            out.append(child);
    }
}

py::list group_flat_view(py::object self) {
    py::list out;
    collect_layers(self, module_attr("LayerGroup"), out);
    return out;
}

std::string group_repr(py::object self) {
    vkit::RecursionGuard guard(" while printing a LayerGroup");
    std::string text = "LayerGroup([";
    bool first = true;
    for (py::handle child : members(self)) {
        if (!first)
            text += ", ";
        first = false;
        text += vkit::repr(child);
    }
    return text + "], meta=" + vkit::repr(self.attr("meta")) + ")";
}

void make_LayerGroup(py::module_& m) {
    py::object mutable_sequence = vkit::import("collections.abc").attr("MutableSequence");
    vkit::ClassBuilder(m, "LayerGroup", py::make_tuple(mutable_sequence))
        .doc("An ordered, mutable sequence of layer wrappers and nested LayerGroups, in model order, with a "
             "metadata mapping `meta` (meta[\"primitive\"] names the operation that made the group).\n\n"
             "Indexing gives a member; slicing gives a new group with a copy of `meta`.")
        .def_init(&group_init, py::arg("layers") = py::none(), py::arg("meta") = py::none())
        .def("__len__", [](py::object self) { return py::len(members(self)); })
        .def("__getitem__", &group_getitem, py::arg("index"))
        .def(
            "__setitem__", [](py::object self, py::object index, py::object value) { members(self)[index] = value; },
            py::arg("index"), py::arg("value"))
        .def(
            "__delitem__",
            [](py::object self, py::object index) { members(self).attr("__delitem__")(index); },
            py::arg("index"))
        .def(
            "insert", [](py::object self, py::object index, py::object value) { members(self).attr("insert")(index, value); },
            py::arg("index"), py::arg("value"), "Inserts `value` before position `index`.")
        .def("__iter__", [](py::object self) { return py::iter(members(self)); })
        .def("flat_view", &group_flat_view, "A new list of the layer wrappers of this group and of its nested groups, "
                                             "in model order.")
        .def("__repr__", &group_repr)
        .finish();
}

}  // namespace

PYBIND11_MODULE(model, m) {
    m.doc() = "Layer groups of the engine's model view.";
    make_LayerGroup(m);
}
