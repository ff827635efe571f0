// Horovod runs: the process's manager and master-only evaluation.
//
// Under Horovod every worker process runs the whole job.  The caller's adapter
// derives one concrete manager from `HorovodManager` and makes every Horovod
// call in it; this module only tests, once, whether Horovod can be imported.
// Initialising the manager registers it for the process and replaces, class-wide,
// the split evaluation of the training loops and the profiler's evaluation-metric
// call by forms that evaluate on the master alone and hand every process the
// master's result.
#include <vkit/vkit.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace py = pybind11;

namespace {

// Python's private names as the host mangles them inside `class HorovodManager`.
constexpr const char* INSTANCED = "_HorovodManager__instanced";
constexpr const char* CURRENT_MANAGER = "_HorovodManager__current_horovod_manager";
constexpr const char* EVAL_RESULTS = "eval_results";

py::module_ this_module() { return py::module_::import(VKIT_MODULE_NAME); }

py::object module_value(const char* name) { return this_module().attr(name); }

bool truth(py::handle obj) { return py::bool_(py::reinterpret_borrow<py::object>(obj)); }

// ---------------------------------------------------------------------------
// What the module decides when it loads

// True when the `horovod` package imports; only an import error means "absent",
// anything else raised by it is a broken installation and fails this module.
bool horovod_importable() {
    try {
        py::module_::import("horovod");
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError))
            return false;
        throw;
    }
}

// Per-rank debug logs are a developer setting; on unless HVD_LOG_DEBUG says
// otherwise.
bool per_rank_logs_wanted() {
    if (!truth(vkit::module_attr("vantrel.core.tools", "is_dev_mode")()))
        return false;
    py::object value = py::module_::import("os").attr("environ").attr("get")("HVD_LOG_DEBUG", "1");
    return value.equal(py::str("1"));
}

void register_settings(py::module_& m) {
    m.attr("CAN_HOROVOD") = py::bool_(horovod_importable());
    m.attr("HVD_LOG_DEBUG") = py::bool_(per_rank_logs_wanted());
}

// Names the module works with, bound once as a Python module would import them.
// They are read back from this module at call time, so replacing one takes effect.
void import_neighbours(py::module_& m) {
    m.attr("SplitEval") = vkit::module_attr("vantrel.core.loop.extension", "SplitEval");
    m.attr("ComputeEvalMetric") = vkit::module_attr("halcyra.profiler.profiler", "ComputeEvalMetric");
    m.attr("HorovodImportError") = vkit::module_attr("vantrel.vexceptions", "HorovodImportError");
    m.attr("is_dev_mode") = vkit::module_attr("vantrel.core.tools", "is_dev_mode");
    py::module_ vlogger = py::module_::import("vantrel.vlogger");
    for (const char* name : {"getLogger", "vroot", "_log_formatter", "console_handler"})
        m.attr(name) = vlogger.attr(name);
    m.attr("logging") = py::module_::import("logging");
}

// ---------------------------------------------------------------------------
// Master-only evaluation

// What the master broadcasts in place of a result when its evaluation failed,
// so that the workers stop with the master's error instead of waiting for a
// broadcast that never comes.
void make_master_eval_failure(py::module_& m) {
    py::object record = vkit::make_namedtuple(m, "_MasterEvalFailure", {"error_type", "message"});
    record.attr("__doc__") =
        "Broadcast by the master instead of an evaluation result when its evaluation raised: the error's type "
        "name and text.";
    m.attr("_MasterEvalFailure") = record;
}

std::string failure_text(py::handle failure) {
    std::string type = vkit::str(failure.attr("error_type"));
    std::string message = vkit::str(failure.attr("message"));
    return message.empty() ? type : type + ": " + message;
}

// The master tells the workers that its evaluation failed before it goes on
// with its own error.  Should that broadcast fail too, the master's error is
// still the one worth raising; the broadcast's is logged.  An interrupt that
// comes during the broadcast is raised: it is never traded for an error.
void broadcast_failure(py::object manager, py::error_already_set& error) {
    try {
        py::object failure =
            module_value("_MasterEvalFailure")(py::str(error.type().attr("__name__")), py::str(error.value()));
        VKIT_DEBUG(VKIT_LOGGER, "Broadcasting eval failure");
        manager.attr("broadcast_from_master")(failure, EVAL_RESULTS);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        VKIT_ERROR(VKIT_LOGGER, "Could not tell the other processes that evaluation failed: %s", py::str(e.value()));
    }
}

py::object hvd_eval_call(py::object self, py::args args, py::kwargs kwargs) {
    py::object func = self.attr("__wrapped__");
    // Looked up afresh at every call; without a registered manager this is None,
    // and reading its rank fails as it would on any None.
    py::object manager = module_value("HorovodManager").attr("current_manager")();
    bool master = truth(manager.attr("is_master_node"));
    py::object rval = py::none();
    if (master) {
        try {
            rval = func(*args, **kwargs);
        } catch (py::error_already_set& e) {
            broadcast_failure(manager, e);
            throw;
        }
    }
    VKIT_DEBUG(VKIT_LOGGER, "Broadcasting eval results");
    py::object received = manager.attr("broadcast_from_master")(rval, EVAL_RESULTS);
    if (!master && py::isinstance(received, module_value("_MasterEvalFailure")))
        vkit::raise_runtime_error("Evaluation failed on the master process: " + failure_text(received));
    return received;
}

void hvd_eval_init(py::object self, py::object func) {
    self.attr("__wrapped__") = func;
    self.attr("__name__") = "hvd_eval_decorator";
    self.attr("__qualname__") = "hvd_eval_wrap.<locals>.hvd_eval_decorator";
    self.attr("__doc__") = py::getattr(func, "__doc__", py::none());
}

// Stored on a class, the wrapped form binds to instances as a function does.
py::object hvd_eval_get(py::object self, py::object instance, py::object /*owner*/) {
    if (instance.is_none())
        return self;
    return py::module_::import("types").attr("MethodType")(self, instance);
}

void make_hvd_eval_decorator(py::module_& m) {
    vkit::ClassBuilder(m, "_HvdEvalDecorator")
        .doc("Master-only form of an evaluation operation, made by `hvd_eval_wrap`.")
        .def_init(&hvd_eval_init, py::arg("func"))
        .def("__call__", &hvd_eval_call)
        .def("__get__", &hvd_eval_get, py::arg("instance"), py::arg("owner") = py::none())
        .def("__repr__", [](py::object self) {
            return "<hvd_eval_decorator of " + vkit::repr(self.attr("__wrapped__")) + ">";
        })
        .finish();
}

void register_hvd_eval_wrap(py::module_& m) {
    m.def(
        "hvd_eval_wrap",
        // `func` is taken as given: one that cannot be called fails when the master calls it.
        [](py::object func) { return module_value("_HvdEvalDecorator")(func); },
        py::arg("func"),
        "Master-only form of the operation `func`: on the master it runs `func`, every process then returns what "
        "the current manager's `broadcast_from_master(result, \"eval_results\")` gives.  When `func` fails on the "
        "master, the other processes raise a RuntimeError naming that failure.");
}

// Both replacements are class-wide and permanent; registration, which comes
// first, happens once per process, so neither operation is wrapped twice.
void install_master_only_evaluation() {
    py::object wrap = module_value("hvd_eval_wrap");
    py::object split_eval = module_value("SplitEval");
    py::setattr(split_eval, "_get_variables", wrap(split_eval.attr("_get_variables")));
    py::object eval_metric = module_value("ComputeEvalMetric");
    py::setattr(eval_metric, "__call__", wrap(eval_metric.attr("__call__")));
}

// ---------------------------------------------------------------------------
// Per-rank logging

// Opens the per-rank log for writing, emptied.  It lies in the working
// directory, which may be shared: a symbolic link or a special file put there
// in its place is refused rather than followed (or, for a pipe, blocked on).
py::object open_rank_log(const std::string& name) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
        throw py::error_already_set();
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        vkit::raise(PyExc_OSError, "The per-rank log '" + name + "' exists and is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return py::module_::import("io").attr("open")(fd, "w", py::arg("encoding") = "utf-8");
}

void add_rank_log(py::object self) {
    py::object ranks = self.attr("ranks");
    std::string name = vkit::percent("log%d_%d", py::make_tuple(ranks[py::int_(0)], ranks[py::int_(1)]));
    py::object logging = module_value("logging");
    py::object handler = logging.attr("FileHandler")(name, py::arg("mode") = "w", py::arg("delay") = true);
    handler.attr("setStream")(open_rank_log(name));
    py::object vroot = module_value("vroot");
    handler.attr("setFormatter")(module_value("_log_formatter"));
    handler.attr("setLevel")(vroot.attr("level"));
    vroot.attr("addHandler")(handler);
}

// Non-master processes keep to errors: on the console only when per-rank logs
// are on (their file keeps the detail), everywhere otherwise.
void adjust_logging(py::object self) {
    bool master = truth(self.attr("is_master_node"));
    py::object error_level = module_value("logging").attr("ERROR");
    if (truth(module_value("HVD_LOG_DEBUG"))) {
        add_rank_log(self);
        if (!master)
            module_value("console_handler").attr("setLevel")(error_level);
    } else if (!master) {
        module_value("vroot").attr("setLevel")(error_level);
    }
}

// ---------------------------------------------------------------------------
// HorovodManager

// Resets the manager's Horovod flag unless the initialisation got through
// registration, so that a failed initialisation can really be tried again.
class UseHorovodFlag {
public:
    explicit UseHorovodFlag(py::object manager) : manager_(std::move(manager)) {
        py::setattr(manager_, "_use_horovod", py::bool_(true));
    }
    void keep() { kept_ = true; }
    ~UseHorovodFlag() {
        if (kept_)
            return;
        try {
            py::setattr(manager_, "_use_horovod", py::bool_(false));
        } catch (py::error_already_set&) {
            // the initialisation's own error is the one the caller gets
        }
    }
    UseHorovodFlag(const UseHorovodFlag&) = delete;
    UseHorovodFlag& operator=(const UseHorovodFlag&) = delete;

private:
    py::object manager_;
    bool kept_ = false;
};

void register_manager(py::object manager) {
    py::object base = module_value("HorovodManager");
    if (!base.attr(CURRENT_MANAGER).is_none())
        vkit::raise_runtime_error("A HVD Manager is already in use!");
    py::setattr(base, CURRENT_MANAGER, manager);
}

void initialize(py::object self, py::object device) {
    self.attr("device") = device;
    if (truth(self.attr("_use_horovod"))) {
        VKIT_WARNING(VKIT_LOGGER, "Horovod is being initialized again. This could lead to errors and will not be not "
                                  "executed.");
        return;
    }
    if (!truth(module_value("CAN_HOROVOD")))
        vkit::raise(module_value("HorovodImportError"), "Horovod was requested but cannot be imported");
    VKIT_INFO(VKIT_LOGGER, "--> Initializing Horovod <--");
    {
        UseHorovodFlag flag(self);
        self.attr("_initialize")();
        register_manager(self);
        flag.keep();
    }
    VKIT_DEBUG(VKIT_LOGGER, "Hacking into SplitEval and EvalMetricEvaluator classes");
    install_master_only_evaluation();
    adjust_logging(self);
    if (truth(self.attr("is_master_node"))) {
        std::string text = vkit::percent("Initialized %d workers", py::make_tuple(self.attr("size")));
        VKIT_INFO(VKIT_LOGGER, "%s", text);
    }
}

void manager_init(py::object self) {
    self.attr("_use_horovod") = py::bool_(false);
    self.attr("ranks") = py::none();
    self.attr("device") = py::none();
    self.attr("size") = py::none();
}

// One instance per class.  The class is marked before its object exists, so a
// construction that re-enters the class, or that fails once the object is
// made, has used up the class's instance.  An abstract class is refused by the
// host before it is marked: it never has an instance, and its mark would be
// inherited by every manager derived from it.
py::object manager_new(py::object cls, py::args, py::kwargs) {
    if (truth(cls.attr(INSTANCED)))
        vkit::raise_type_error("Instantiating HorovodManager twice unallowed");
    py::object make = py::module_::import("builtins").attr("object").attr("__new__");
    if (truth(py::getattr(cls, "__abstractmethods__", py::tuple())))
        return make(cls);
    py::setattr(cls, INSTANCED, py::bool_(true));
    return make(cls);
}

void make_HorovodManager(py::module_& m) {
    py::object abc = py::module_::import("abc");
    vkit::ClassBuilder(m, "HorovodManager", py::make_tuple(abc.attr("ABC")))
        .doc("The process's Horovod manager.  The adapter derives one concrete manager, implementing `_initialize` "
             "and `broadcast_from_master`, and keeps its single instance for the whole process.")
        .attr(INSTANCED, py::bool_(false))
        .attr(CURRENT_MANAGER, py::none())
        .def_static("__new__", &manager_new, py::arg("cls"))
        .def_init(&manager_init)
        .def_property_readonly(
            "is_master_node",
            [](py::object self) {
                py::object ranks = self.attr("ranks");
                return !ranks.is_none() && ranks.equal(py::make_tuple(0, 0));
            },
            "Whether this process is the master: `ranks` is (0, 0).")
        .def("initialize", &initialize, py::arg("device"),
             "Sets Horovod up once for this process through `_initialize`, registers the manager, makes evaluation "
             "master-only and keeps non-master processes to errors in their logs.")
        .def_abstract("_initialize", "Sets up the library's Horovod infrastructure; sets `ranks` and `size`")
        .def_abstract("broadcast_from_master",
                      "Sends `obj` from the master to every process under `name`; returns the master's object")
        .def_property_readonly(
            "using_horovod", [](py::object self) { return self.attr("_use_horovod"); },
            "Whether this manager has set Horovod up.")
        .def_static(
            "current_manager", [] { return module_value("HorovodManager").attr(CURRENT_MANAGER); },
            "The manager in use in this process, or None.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(distributed, m) {
    m.doc() = "Horovod runs: the process's manager and master-only evaluation.";
    import_neighbours(m);
    vkit::install_logger(m);
    register_settings(m);
    make_master_eval_failure(m);
    make_hvd_eval_decorator(m);
    register_hvd_eval_wrap(m);
    make_HorovodManager(m);
}
