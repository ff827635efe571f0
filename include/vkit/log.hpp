// Logging from C++ through the product's logger tree.
//
// Records are made with the logger's own `makeRecord`, carrying the C++ source
// file and line, so that "[%(filename)s:%(lineno)d]" in the developer console
// and in the run log points at real code.  Messages and their arguments are
// handed over unformatted (%-style), as a Python caller would.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace vkit {
namespace py = pybind11;

constexpr int DEBUG = 10;
constexpr int INFO = 20;
constexpr int USERINFO = 25;
constexpr int WARNING = 30;
constexpr int ERROR = 40;
constexpr int CRITICAL = 50;

// The product logger for `name`, from `vantrel.vlogger.getLogger`.
inline py::object get_logger(const char* name) {
    return py::module_::import("vantrel.vlogger").attr("getLogger")(name);
}

// Sets `module.logger` to the product logger of the module's own name, as every
// module that logs does at load.  Log calls read `module.logger` each time, so a
// replaced logger takes effect.
inline py::object install_logger(py::module_& module) {
    py::object lg = get_logger(module.attr("__name__").cast<std::string>().c_str());
    module.attr("logger") = lg;
    return lg;
}

inline bool enabled_for(py::handle logger, int level) {
    return logger.attr("isEnabledFor")(level).cast<bool>();
}

// Creates and dispatches one record; `exc_info` is none or a (type, value,
// traceback) triple.
inline void emit(py::handle logger, int level, const char* file, int line, const char* func,
                 const char* msg, py::tuple args, py::object exc_info = py::none()) {
    py::object rec = logger.attr("makeRecord")(logger.attr("name"), level, file, line, msg, args,
                                               exc_info, func);
    logger.attr("handle")(rec);
}

template <typename... A>
inline void log_at(py::handle logger, int level, const char* file, int line, const char* func,
                   const char* msg, A&&... args) {
    if (!enabled_for(logger, level))
        return;
    emit(logger, level, file, line, func, msg, py::make_tuple(std::forward<A>(args)...));
}

// The exception triple of a caught Python error, for a record's exc_info.
inline py::tuple exc_info_of(const py::error_already_set& e) {
    return py::make_tuple(e.type(), e.value(), e.trace());
}

}  // namespace vkit

// `logger` is any expression giving the logger object (usually the module's
// `logger` attribute); the message is a %-format with its arguments after it.
#define VKIT_LOG(logger, level, ...) \
    ::vkit::log_at((logger), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define VKIT_DEBUG(logger, ...) VKIT_LOG(logger, ::vkit::DEBUG, __VA_ARGS__)
#define VKIT_INFO(logger, ...) VKIT_LOG(logger, ::vkit::INFO, __VA_ARGS__)
#define VKIT_USERINFO(logger, ...) VKIT_LOG(logger, ::vkit::USERINFO, __VA_ARGS__)
#define VKIT_WARNING(logger, ...) VKIT_LOG(logger, ::vkit::WARNING, __VA_ARGS__)
#define VKIT_ERROR(logger, ...) VKIT_LOG(logger, ::vkit::ERROR, __VA_ARGS__)
#define VKIT_CRITICAL(logger, ...) VKIT_LOG(logger, ::vkit::CRITICAL, __VA_ARGS__)
