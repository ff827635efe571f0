// The tally of one run of a job: what its closing lines report (the files
// its exports could not write, its diverged fine-tunings) and the export
// roots it has already cleared of an earlier job's files.
#pragma once

#include "common.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace conductor {

struct RunTally {
    // Shared with the counting function the loop extensions call.
    std::shared_ptr<long> divergences = std::make_shared<long>(0);
    py::list export_failures;
    std::vector<std::string> cleared_roots;

    bool cleared(const std::string& root) const {
        return std::find(cleared_roots.begin(), cleared_roots.end(), root) != cleared_roots.end();
    }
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

}  // namespace conductor
