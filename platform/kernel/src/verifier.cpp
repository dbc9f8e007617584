// The verifier's findings: every module that sees a driver break a rule of
// the kernel adds one sentence; tests fail while any is there. Beside them,
// the log of the calls through which each driver took and gave back its
// resources, so that their order can be seen.
#include "verifier.h"

#include "ntsim/text.h"
#include "state.h"

namespace ntsim {

namespace {

// A driver that calls these services in a loop gets no endless log.
constexpr size_t kMaximumCallLog = 1000;

} // namespace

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

void RecordCall(Kernel::State& state, const DriverRecord* driver, const std::string& call) {
    if (driver == nullptr) {
        return;
    }
    std::lock_guard lock(state.callLogMutex);
    std::vector<std::string>& log = state.callLogs[AsciiLower(driver->name)];
    if (log.size() < kMaximumCallLog) {
        log.push_back(call);
    }
}

void StartCallLog(Kernel::State& state, const DriverRecord& driver) {
    std::lock_guard lock(state.callLogMutex);
    state.callLogs[AsciiLower(driver.name)].clear();
}

std::vector<std::string> Kernel::CallsOf(const std::string& driverName) const {
    std::lock_guard lock(state_->callLogMutex);
    auto it = state_->callLogs.find(AsciiLower(driverName));
    return it != state_->callLogs.end() ? it->second : std::vector<std::string>{};
}

} // namespace ntsim
