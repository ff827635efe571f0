// The job's own arguments, refused by name when they are of the wrong kind:
// the adapter's class given for an adapter object, data that are no mapping
// of split names to loaders, a model the adapter cannot wrap.  Found later,
// each would end in an error about a missing argument or attribute deep
// inside the job, which names none of them.
#pragma once

#include "common.hpp"

namespace conductor {

inline std::string described(py::handle value) {
    if (value.is_none())
        return "None";
    std::string kind = type_name(value);
    std::string article = std::string("aeiouAEIOU").find(kind[0]) == std::string::npos ? "a " : "an ";
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value))
        return article + kind + " of " + std::to_string(py::len(value)) + " items";
    return article + kind;
}

inline void check_framework_argument(py::handle framework) {
    if (!is_class(framework))
        return;
    std::string name = vkit::str(framework.attr("__name__"));
    user_error("The argument 'framework' is the class " + name +
               ", not a framework adapter object: give an instance of it, " + name + "()");
}

inline void check_data_argument(py::handle data) {
    if (!is_mapping(data))
        user_error("The argument 'data' must be a mapping of split names to data loaders, such as {'train': "
                   "train_loader, 'test': test_loader}; got " + described(data));
}

// Runs `call`, an adapter operation given one of the job's arguments: the
// adapter refuses one of the wrong kind with a type error saying what it got,
// which becomes the user's error `refusal` followed by that text.
template <typename Call>
py::object naming_the_argument(const std::string& refusal, Call call) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        user_error_from(e, refusal + vkit::str(e.value()));
    }
}

// The model wrapper refuses what is not a model of the adapter's library.
inline py::object parse_model_argument(py::handle framework, py::handle native_model, py::handle config) {
    return naming_the_argument("The argument 'model' is not a model the framework adapter can wrap: ",
                               [&] { return framework.attr("parse_model")(native_model, config); });
}

// The data-split class refuses a split that is not a loader of the library.
inline py::object create_data_splits(py::handle framework, py::handle native_data, py::handle forward_pass) {
    return naming_the_argument("The argument 'data' must map split names to data loaders: ",
                               [&] { return framework.attr("create_dl")(native_data, forward_pass); });
}

}  // namespace conductor
