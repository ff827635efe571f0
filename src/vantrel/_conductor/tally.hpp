// The tally of one run of a job: what its closing lines report (the files
// its exports could not write, its diverged fine-tunings); and, for each
// living conductor, the export roots it has cleared of an earlier job's files.
#pragma once

#include "common.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace conductor {

struct RunTally {
    // Shared with the counting function the loop extensions call.
    std::shared_ptr<long> divergences = std::make_shared<long>(0);
    py::list export_failures;
};

// The tally of the run in progress on this thread, or none.
inline RunTally*& current_tally() {
    static thread_local RunTally* current = nullptr;
    return current;
}

// The run in progress, or, for an export or an exit stage called on its own,
// a run of that call alone for as long as this lives.
class RunScope {
public:
    RunScope() : joined_(current_tally()) {
        if (joined_ == nullptr) {
            own_ = std::make_unique<RunTally>();
            current_tally() = own_.get();
        }
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    ~RunScope() {
        if (own_)
            current_tally() = nullptr;
    }

    RunTally& tally() { return own_ ? *own_ : *joined_; }

private:
    RunTally* joined_;
    std::unique_ptr<RunTally> own_;
};

// The export roots a conductor has cleared of an earlier job's files, kept
// for as long as the conductor lives and outside its fields: every export of
// one conductor, inside its job or called on its own, clears a root once, and
// never sets aside a file that the same conductor wrote there.
class ClearedRoots {
public:
    // The record of `conductor`, made on first use; none for an object that
    // takes no weak reference, whose exports then each clear the root.
    static std::vector<std::string>* of(py::handle conductor) {
        auto found = table().find(conductor.ptr());
        if (found != table().end())
            return &found->second;
        PyObject* key = conductor.ptr();
        py::object forget = py::cpp_function([key](py::handle ref) {
            table().erase(key);
            ref.dec_ref();
        });
        PyObject* ref = PyWeakref_NewRef(conductor.ptr(), forget.ptr());
        if (ref == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            return nullptr;
        }
        // The reference lives until the conductor goes, and its callback then
        // drops the record and the reference itself.
        return &table()[key];
    }

    static bool holds(const std::vector<std::string>& roots, const std::string& root) {
        return std::find(roots.begin(), roots.end(), root) != roots.end();
    }

private:
    static std::unordered_map<PyObject*, std::vector<std::string>>& table() {
        static auto* roots = new std::unordered_map<PyObject*, std::vector<std::string>>();
        return *roots;
    }
};

}  // namespace conductor
