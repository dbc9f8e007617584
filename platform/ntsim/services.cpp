// ntsim net and ntsim sc: the service control manager as net.exe and
// sc.exe use it, every change and query through its calls.
#include <cstdio>
#include <memory>
#include <span>
#include <type_traits>

#include "ntsim/platform.h"
#include "ntsim/text.h"
#include "tool.h"

namespace ntsim::tool {

namespace {

// A handle of the service control manager or of a service, closed when it goes.
struct ServiceHandleCloser {
    // unique_ptr doesn't call its deleter for a null pointer, so a handle that failed to open
    // needs no check here.
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The two handles of a service operation; the service closes first.
struct ServiceHandles {
    // Members are destroyed in reverse order of declaration: the manager has to stay declared
    // before the service for the service to close first.
    ServiceHandle manager;
    ServiceHandle service;

    // Opens the manager, then the service through it, and returns the error of the step that
    // failed, or ERROR_SUCCESS. It expects a fresh object: reset() on an empty pointer closes
    // nothing, so no other call comes between a failed open and GetLastError(). Whatever was
    // opened before a failure is closed when the object goes.
    DWORD Open(const std::string& name, DWORD managerAccess, DWORD serviceAccess) {
        manager.reset(OpenSCManagerA(nullptr, nullptr, managerAccess));
        if (manager.get() == nullptr) {
            return GetLastError();
        }
        // ScCreate passes an empty name because its service doesn't exist yet: only the manager is
        // opened, `service` stays null and serviceAccess is not used.
        if (name.empty()) {
            return ERROR_SUCCESS;
        }
        service.reset(OpenServiceA(manager.get(), name.c_str(), serviceAccess));
        return service.get() == nullptr ? GetLastError() : ERROR_SUCCESS;
    }
};

// Prints nothing and returns the error code, because net and sc both call it and word the result
// differently.
DWORD StartService(const std::string& name) {
    ServiceHandles handles;
    if (DWORD error = handles.Open(name, SC_MANAGER_CONNECT, SERVICE_START)) {
        return error;
    }
    // The result, GetLastError() included, is worked out before `handles` is destroyed, so closing
    // the handles cannot disturb the error code.
    return StartServiceA(handles.service.get(), 0, nullptr) ? ERROR_SUCCESS : GetLastError();
}

DWORD StopService(const std::string& name) {
    ServiceHandles handles;
    if (DWORD error = handles.Open(name, SC_MANAGER_CONNECT, SERVICE_STOP)) {
        return error;
    }
    // ControlService takes a place to write the status to; success is judged by its return value
    // alone.
    SERVICE_STATUS status{};
    return ControlService(handles.service.get(), SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS
                                                                                : GetLastError();
}

// The word of a setting that sc takes (any letter case), as its value.
bool LookUpSetting(std::span<const ServiceSetting> settings, const std::string& word,
                   DWORD* value) {
    // When no word matches, *value is left alone, so a caller's default outlives a failed lookup.
    for (const ServiceSetting& setting : settings) {
        if (EqualsNoCase(word, setting.word)) {
            *value = setting.value;
            return true;
        }
    }
    return false;
}

// The name that sc shows of a setting.
const char* SettingName(std::span<const ServiceSetting> settings, DWORD value) {
    // Compares the whole value, not single bits: a combination of flags without an entry of its
    // own gets "UNKNOWN". The callers print the number beside the name, so the value itself is
    // still shown.
    for (const ServiceSetting& setting : settings) {
        if (setting.value == value) {
            return setting.name;
        }
    }
    return "UNKNOWN";
}

// sc's options: "start=" followed by its value as the next word; "start=auto"
// in one word is taken too. Returns false on a malformed option list.
bool ParseScOptions(const Args& args, size_t first, std::map<std::string, std::string>* options) {
    // Names are lowered and values kept as typed, so "binPath= C:\A.sys" is stored as "binpath"
    // with "C:\A.sys". An option given twice keeps its last value. An empty list is well formed;
    // whether an option is required is for the caller to decide.
    for (size_t i = first; i < args.size(); ++i) {
        std::string word = args[i];
        // Splits at the first '=', so a value may contain more of them: "binpath=a=b" gives
        // "binpath" and "a=b". A word without '=' or with nothing before it is malformed.
        size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            return false;
        }
        std::string name = AsciiLower(word.substr(0, equals));
        std::string value = word.substr(equals + 1);
        if (value.empty()) {
            if (i + 1 >= args.size()) {
                return false;
            }
            // Takes the next word whatever it looks like, even with '=' in it, and steps over it
            // so that the loop doesn't read it as an option. For "start= auto" at i = 2 the value
            // is args[3], and parsing goes on at 4.
            value = args[++i];
        }
        (*options)[name] = value;
    }
    return true;
}

// Prints to stdout and returns the exit code, so that a command can end with `return
// ScFailed(...)`.
int ScFailed(const char* operation, DWORD error) {
    std::printf("[SC] %s FAILED %u:\n\n%s\n", operation, error, ErrorText(error).c_str());
    return kExitFailure;
}

int ScCreate(const Args& args) {
    if (args.size() < 2) {
        return Usage("sc");
    }
    std::map<std::string, std::string> options;
    if (!ParseScOptions(args, 2, &options)) {
        return Usage("sc");
    }
    // What a service gets when the option is not given: a kernel driver, started on demand, with
    // normal error control.
    DWORD type = SERVICE_KERNEL_DRIVER, start = SERVICE_DEMAND_START,
          errorControl = SERVICE_ERROR_NORMAL;
    // Every option is checked before the manager is opened, so a bad one changes nothing. An
    // unknown name and a known name with an unknown value both end as not `known`. The map is
    // sorted, so of several bad options the alphabetically first is reported, not the first typed.
    for (const auto& [name, value] : options) {
        bool known =
            (name == "type" && LookUpSetting(kServiceTypes, value, &type)) ||
            (name == "start" && LookUpSetting(kServiceStartTypes, value, &start)) ||
            (name == "error" && LookUpSetting(kServiceErrorControls, value, &errorControl)) ||
            name == "binpath" || name == "displayname";
        if (!known) {
            std::fprintf(stderr, "ntsim sc create: %s= %s is not understood\n", name.c_str(),
                         value.c_str());
            return Usage("sc");
        }
    }
    if (options.count("binpath") == 0) {
        std::fprintf(stderr, "ntsim sc create: binPath= is missing\n");
        return Usage("sc");
    }
    const std::string& name = args[1];
    std::string display = options.count("displayname") ? options["displayname"] : name;
    ServiceHandles handles;
    if (DWORD error = handles.Open("", SC_MANAGER_CREATE_SERVICE, 0)) {
        return ScFailed("OpenSCManager", error);
    }
    handles.service.reset(CreateServiceA(
        handles.manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, type, start,
        errorControl, options["binpath"].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    // `service` was empty before the reset, so no handle was closed after CreateServiceA and
    // GetLastError() is still that call's.
    if (handles.service.get() == nullptr) {
        return ScFailed("CreateService", GetLastError());
    }
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

int ScConfig(const Args& args) {
    // args holds "config", the service name and at least one option word: a call that would change
    // nothing gets the usage text.
    if (args.size() < 3) {
        return Usage("sc");
    }
    std::map<std::string, std::string> options;
    if (!ParseScOptions(args, 2, &options)) {
        return Usage("sc");
    }
    // SERVICE_NO_CHANGE and the null pointers stand for options that were not given, so only the
    // settings named on the command line are changed.
    DWORD type = SERVICE_NO_CHANGE, start = SERVICE_NO_CHANGE, errorControl = SERVICE_NO_CHANGE;
    const char* binaryPath = nullptr;
    const char* displayName = nullptr;
    for (const auto& [option, value] : options) {
        bool known =
            (option == "start" && LookUpSetting(kServiceStartTypes, value, &start)) ||
            (option == "type" && LookUpSetting(kServiceTypes, value, &type)) ||
            (option == "error" && LookUpSetting(kServiceErrorControls, value, &errorControl));
        if (!known && !value.empty() && option == "binpath") {
            // Points into the string held by `options`, which works because the loop binds by
            // reference and the map lives, unmodified, until after ChangeServiceConfigA. Binding
            // by value would leave the pointer dangling.
            binaryPath = value.c_str();
            known = true;
        } else if (!known && !value.empty() && option == "displayname") {
            displayName = value.c_str();
            known = true;
        }
        if (!known) {
            std::fprintf(stderr, "ntsim sc config: %s= %s is not understood\n", option.c_str(),
                         value.c_str());
            return Usage("sc");
        }
    }
    ServiceHandles handles;
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG)) {
        return ScFailed("OpenService", error);
    }
    if (!ChangeServiceConfigA(handles.service.get(), type, start, errorControl, binaryPath, nullptr,
                              nullptr, nullptr, nullptr, nullptr, displayName)) {
        return ScFailed("ChangeServiceConfig", GetLastError());
    }
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
}

int ScQc(const Args& args) {
    if (args.size() != 2) {
        return Usage("sc");
    }
    ServiceHandles handles;
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG)) {
        return ScFailed("OpenService", error);
    }
    DWORD needed = 0;
    // The buffer is counted in whole structures, not bytes, so that it is aligned for the
    // structure at its start; the strings that the structure points to need the extra room. It
    // starts with one element and grows to the size the call asks for.
    std::vector<QUERY_SERVICE_CONFIGA> buffer(1);
    while (!QueryServiceConfigA(handles.service.get(), buffer.data(),
                                static_cast<DWORD>(buffer.size() * sizeof(buffer[0])), &needed)) {
        DWORD error = GetLastError();
        // Goes on only if the call asks for more than the buffer has. Without the second test, a
        // `needed` that is no larger would repeat the same call forever.
        if (error != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size() * sizeof(buffer[0])) {
            return ScFailed("QueryServiceConfig", error);
        }
        // Rounds up to whole structures: if one takes 64 bytes and 150 are needed, (150 + 63) / 64
        // = 3 elements, or 192 bytes. The loop then asks again, and copes with a configuration
        // that has grown in between.
        buffer.resize((needed + sizeof(buffer[0]) - 1) / sizeof(buffer[0]));
    }
    // A reference, as the structure's strings may lie in the same buffer: `buffer` must not be
    // resized or destroyed before the last printf.
    const QUERY_SERVICE_CONFIGA& config = buffer[0];
    std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    std::printf("        TYPE               : %-3u %s\n", config.dwServiceType,
                SettingName(kServiceTypes, config.dwServiceType));
    std::printf("        START_TYPE         : %-3u %s\n", config.dwStartType,
                SettingName(kServiceStartTypes, config.dwStartType));
    std::printf("        ERROR_CONTROL      : %-3u %s\n", config.dwErrorControl,
                SettingName(kServiceErrorControls, config.dwErrorControl));
    std::printf("        BINARY_PATH_NAME   : %s\n", config.lpBinaryPathName);
    std::printf("        DISPLAY_NAME       : %s\n", config.lpDisplayName);
    return 0;
}

int ScQuery(const Args& args) {
    if (args.size() != 2) {
        return Usage("sc");
    }
    ServiceHandles handles;
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS)) {
        return ScFailed("OpenService", error);
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handles.service.get(), &status)) {
        return ScFailed("QueryServiceStatus", GetLastError());
    }
    const char* state = status.dwCurrentState == SERVICE_RUNNING ? "RUNNING" : "STOPPED";
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    std::printf("        TYPE               : %-3u %s\n", status.dwServiceType,
                SettingName(kServiceTypes, status.dwServiceType));
    std::printf("        STATE              : %-3u %s\n", status.dwCurrentState, state);
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", status.dwWin32ExitCode,
                status.dwWin32ExitCode);
    return 0;
}

int ScDelete(const Args& args) {
    if (args.size() != 2) {
        return Usage("sc");
    }
    ServiceHandles handles;
    // Each command asks only for the access right its own call needs, here DELETE.
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, DELETE)) {
        return ScFailed("OpenService", error);
    }
    if (!DeleteService(handles.service.get())) {
        return ScFailed("DeleteService", GetLastError());
    }
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
}

} // namespace

int NetCommand(const Args& args) {
    if (args.size() != 2 || (AsciiLower(args[0]) != "start" && AsciiLower(args[0]) != "stop")) {
        return Usage("net");
    }
    // The check above lets only "start" and "stop" through, in any letter case, so one bool is
    // enough to choose the call and the wording.
    bool start = AsciiLower(args[0]) == "start";
    const std::string& name = args[1];
    DWORD error = start ? StartService(name) : StopService(name);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "ntsim net %s: the %s service could not be %s: error %u: %s\n",
                     start ? "start" : "stop", name.c_str(), start ? "started" : "stopped", error,
                     ErrorText(error).c_str());
        return kExitFailure;
    }
    std::printf("The %s service was %s.\n", name.c_str(), start ? "started" : "stopped");
    return 0;
}

int ScCommand(const Args& args) {
    if (args.empty()) {
        return Usage("sc");
    }
    // The subcommand is matched in any letter case. The handlers get the whole of args, so the
    // service name is args[1] in each of them and their size checks count the subcommand too.
    std::string sub = AsciiLower(args[0]);
    if (sub == "create") {
        return ScCreate(args);
    }
    if (sub == "config") {
        return ScConfig(args);
    }
    if (sub == "qc") {
        return ScQc(args);
    }
    if (sub == "query") {
        return ScQuery(args);
    }
    if (sub == "delete") {
        return ScDelete(args);
    }
    // These two have no handler of their own to check the number of words, so it is checked here;
    // a wrong number falls through to the usage text, like an unknown subcommand.
    if ((sub == "start" || sub == "stop") && args.size() == 2) {
        DWORD error = sub == "start" ? StartService(args[1]) : StopService(args[1]);
        if (error != ERROR_SUCCESS) {
            return ScFailed(sub == "start" ? "StartService" : "ControlService", error);
        }
        std::printf("[SC] %s SUCCESS\n", sub == "start" ? "StartService" : "ControlService");
        return 0;
    }
    return Usage("sc");
}

} // namespace ntsim::tool
