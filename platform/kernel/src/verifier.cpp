// The verifier's findings: every module that sees a driver break a rule of
// the kernel adds one sentence; tests fail while any is there.
#include "kernel_state.h"

namespace ntsim {

void AddViolation(Kernel::State& state, const std::string& sentence) {
    std::lock_guard lock(state.violationMutex);
    state.violations.push_back(sentence);
}

std::vector<std::string> Kernel::Violations() const {
    std::lock_guard lock(state_->violationMutex);
    return state_->violations;
}

void Kernel::ClearViolations() {
    std::lock_guard lock(state_->violationMutex);
    state_->violations.clear();
}

} // namespace ntsim
