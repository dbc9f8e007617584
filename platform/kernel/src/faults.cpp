// Fault injection: a test names a kernel service and the how-many-th next
// call of it that fails; the service asks FaultFires on each call.
#include "verifier.h"

#include "state.h"

namespace ntsim {

bool FaultFires(Kernel::State& state, Fault service) {
    if (!state.anyFaults.load(std::memory_order_relaxed)) {
        return false;
    }
    std::lock_guard lock(state.faultMutex);
    auto it = state.faults.find(service);
    if (it == state.faults.end()) {
        return false;
    }
    bool fires = false;
    for (auto countdown = it->second.begin(); countdown != it->second.end();) {
        if (--*countdown <= 0) {
            fires = true;
            countdown = it->second.erase(countdown);
        } else {
            ++countdown;
        }
    }
    if (it->second.empty()) {
        state.faults.erase(it);
        state.anyFaults = !state.faults.empty();
    }
    return fires;
}

void Kernel::InjectFault(Fault service, int nth) {
    std::lock_guard lock(state_->faultMutex);
    state_->faults[service].push_back(nth < 1 ? 1 : nth);
    state_->anyFaults = true;
}

void Kernel::ClearFaults() {
    std::lock_guard lock(state_->faultMutex);
    state_->faults.clear();
    state_->anyFaults = false;
}

} // namespace ntsim
