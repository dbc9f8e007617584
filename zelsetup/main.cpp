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

#include "cmdline.h"
#include "console.h"
#include "errors.h"
#include "install.h"
#include "report.h"

namespace {

using namespace zelsetup;

// The registry steps under their handler: a registry error is reported in
// one line and the run goes on; any other outcome is handed on.
Status WriteRegistry(const RangeParameters& range) {
    Status status =
        WriteRangeConfig(kRangeKeyPath, range.busType, range.busNr, range.base, range.length);
    if (status.Succeeded()) {
        status = WriteEventLogSource();
    }
    if (status.Raised() && status.Error().IsRegistryError()) {
        Text line("Error ");
        line += DecimalText(status.Error().Context()).View();
        line += " while writing Registry: ";
        line += status.Error().Message();
        WriteLine(line.View());
        return Status::Success();
    }
    return status;
}

Status Run() {
    const Result<SC_HANDLE> manager = OpenServiceManager();
    if (!manager.Succeeded()) {
        return manager.GetStatus();
    }
    const ServiceHandle guard(manager.Get());
    ShowBanner();
    Status status = CheckDriverStopped();
    if (!status.Succeeded()) {
        return status;
    }
    const Result<RangeParameters> range = CheckParams(CommandLine::FromProcess());
    if (!range.Succeeded()) {
        return range.GetStatus();
    }

    status = RemoveDriverService(manager.Get(), kServiceName);
    if (status.Succeeded()) {
        status = CreateDriverService(manager.Get(), kServiceName, kImagePath, SERVICE_DEMAND_START);
    }
    if (status.Succeeded()) {
        status = WriteRegistry(range.Get());
    }
    if (!status.Succeeded()) {
        return status;
    }
    ShowCompletion();
    return Status::Success();
}

} // namespace

int main() {
    const Status status = Run();
    if (status.Exited()) {
        return status.ExitCode();
    }
    if (status.Raised()) {
        const Exception& error = status.Error();
        ShowErrorReport(error.TypeName(), error.Location(), error.Message());
        return 1;
    }
    return 0;
}
