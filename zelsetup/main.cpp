/*
 * zelsetup: installs or reconfigures the Zellmark driver as a kernel service,
 * writes its port range into the registry and registers it as an event-log
 * source.
 *
 * Exit codes: 0 the run went to its end (a reported registry failure
 * included); 1 help shown, a bad parameter, the driver running, or an error
 * shown by the top-level report; 2 no access to the service control manager.
 */
#include <windows.h>

#include <exception>

#include "cmdline.h"
#include "console.h"
#include "errors.h"
#include "install.h"
#include "report.h"

namespace {

using namespace zelsetup;

// Closes the service control manager when the installation steps end, however they end.
class ManagerGuard {
public:
    explicit ManagerGuard(SC_HANDLE manager) : manager_(manager) {}
    ~ManagerGuard() { CloseServiceHandle(manager_); }
    ManagerGuard(const ManagerGuard&) = delete;
    ManagerGuard& operator=(const ManagerGuard&) = delete;

private:
    SC_HANDLE manager_;
};

int Run() {
    const SC_HANDLE manager = OpenServiceManager();
    ShowBanner();
    CheckDriverStopped();
    const RangeParameters range = CheckParams(CommandLine::FromProcess());

    const ManagerGuard guard(manager);
    RemoveDriverService(manager, kServiceName);
    CreateDriverService(manager, kServiceName, kImagePath, SERVICE_DEMAND_START);
    try {
        WriteRangeConfig(kRangeKeyPath, range.busType, range.busNr, range.base, range.length);
        WriteEventLogSource();
    } catch (const ERegistryError& error) {
        WriteLine("Error " + std::to_string(error.Context()) +
                  " while writing Registry: " + error.Message());
    }
    ShowCompletion();
    return 0;
}

} // namespace

int main() {
    try {
        return Run();
    } catch (const ProgramExit& exit) {
        return exit.code;
    } catch (const Exception& error) {
        ShowErrorReport(error.TypeName(), error.Location(), error.Message());
    } catch (const std::exception& error) {
        ShowErrorReport("Exception", 0, error.what());
    }
    return 1;
}
