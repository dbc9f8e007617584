// ntsim: the machine's tool. Its commands follow the Windows tools that
// users know (net, sc, reg, the event viewer, runas) and reach the machine
// through our Win32 libraries, or through the tool's own requests where
// Win32 has no call for the job (listing keys, the event log, the board).
#include <windows.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "paths.h"

namespace {

using Args = std::vector<std::string>;

// The request was understood but the operation failed. runas also returns the exit status of its
// program, so there a 1 can come from the program itself.
constexpr int kExitFailure = 1;
// The command line itself was not acceptable, for example a wrong number of words or an unknown
// option.
constexpr int kExitUsage = 2;

// --- Help texts ------------------------------------------------------------------

const char* const kMainUsage =
    "usage: ntsim COMMAND [ARGS...]\n"
    "\n"
    "The tool of the simulated NT machine in $NTSIM_MACHINE (default ~/.ntsim).\n"
    "\n"
    "Commands:\n"
    "  path WINPATH         the host path of a machine path\n"
    "  net start|stop NAME  start or stop a driver service\n"
    "  sc SUBCOMMAND ...    the service database (create, config, qc, query, delete,\n"
    "                       start, stop)\n"
    "  reg SUBCOMMAND ...   the registry (query, add, delete, export, import, deny,\n"
    "                       allow)\n"
    "  eventvwr [--raw]     the System event log, oldest first\n"
    "  hw [trace]           buses, devices and resource claims of the board; or the\n"
    "                       trace of port and register accesses, newest last\n"
    "  runas limited PROGRAM [ARGS...]\n"
    "                       run a program as a limited (non-administrator) user\n"
    "  reboot               reset the machine: programs end, drivers restart\n"
    "  shutdown             stop the machine process\n"
    "\n"
    "`ntsim COMMAND --help` explains each command.\n";

// Keyed by the lowercase command name. main reads it with at(), which throws for a missing key, so
// every command in main's table needs an entry here too.
const std::map<std::string, const char*> kCommandUsage = {
    {"path", "usage: ntsim path WINPATH\n"
             "\n"
             "Prints the host path of a path of the machine. C:\\ is the folder drive_c of\n"
             "the machine folder; %SystemRoot% and \\SystemRoot are C:\\WINNT.\n"
             "Example: ntsim path %SystemRoot%\\system32\\drivers\\Zellmark.sys\n"},
    {"net", "usage: ntsim net start NAME\n"
            "       ntsim net stop NAME\n"
            "\n"
            "Starts or stops the driver service NAME. Exits with 0 on success; otherwise\n"
            "prints the Win32 error with its text and exits with 1.\n"},
    {"sc", "usage: ntsim sc create NAME type= kernel start= demand binPath= PATH\n"
           "                [error= normal] [DisplayName= TEXT]\n"
           "       ntsim sc config NAME [start= boot|system|auto|demand|disabled]\n"
           "                [binPath= PATH] [error= ignore|normal|severe|critical]\n"
           "                [DisplayName= TEXT]\n"
           "       ntsim sc qc NAME       the service's configuration\n"
           "       ntsim sc query NAME    the service's state (RUNNING or STOPPED)\n"
           "       ntsim sc delete NAME   deletes the service (at once, or once no program\n"
           "                              holds it open and its driver has stopped)\n"
           "       ntsim sc start NAME\n"
           "       ntsim sc stop NAME\n"
           "\n"
           "Options are written as on Windows: the name with its '=' and the value as\n"
           "the next word (start= auto).\n"},
    {"reg", "usage: ntsim reg query KEY [/v NAME | /ve]\n"
            "       ntsim reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
            "       ntsim reg delete KEY [/v NAME | /ve] /f\n"
            "       ntsim reg export FILE\n"
            "       ntsim reg import FILE\n"
            "       ntsim reg deny KEY\n"
            "       ntsim reg allow KEY\n"
            "\n"
            "KEY is written as HKLM\\SYSTEM\\... (or HKEY_LOCAL_MACHINE\\...).\n"
            "  query   shows the key's values and subkeys, or the one value NAME\n"
            "  add     creates the key, and sets the value NAME (/ve: the default value);\n"
            "          TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD (decimal or 0x\n"
            "          hexadecimal) or REG_BINARY (hexadecimal digits); /f overwrites an\n"
            "          existing value\n"
            "  delete  deletes the value NAME, or the key with everything below it\n"
            "  export  writes the whole registry to FILE as REGEDIT4 text\n"
            "  import  merges the REGEDIT4 text of FILE into the registry\n"
            "  deny    makes the key and everything below it refuse writes (values set or\n"
            "          deleted, subkeys created or deleted) with error 5, for every user;\n"
            "          kept with the machine until `reg allow`\n"
            "  allow   lifts `reg deny` from the key\n"},
    {"eventvwr", "usage: ntsim eventvwr [--raw]\n"
                 "\n"
                 "Shows the System event log, oldest entry first: time, type, source, event ID\n"
                 "(the low 16 bits of the code) with the full code, final status, and the text\n"
                 "from the source's message files with the insertion strings filled in.\n"
                 "--raw adds the bytes of each entry's error-log packet.\n"},
    {"hw", "usage: ntsim hw\n"
           "       ntsim hw trace\n"
           "\n"
           "Shows the board: its buses, devices and the resource claims of drivers, the\n"
           "loaded drivers and the objects of the namespace. `hw trace` shows the port\n"
           "and register accesses of drivers, newest last.\n"},
    {"runas", "usage: ntsim runas limited PROGRAM [ARGS...]\n"
              "\n"
              "Runs PROGRAM as a limited user: it is refused the service control manager\n"
              "with full access and writes under HKLM, and may still open devices. Exits\n"
              "with the program's exit code.\n"},
    {"reboot", "usage: ntsim reboot\n"
               "\n"
               "Resets the machine: an entry goes to the System log, every program of the\n"
               "machine ends, drivers are unloaded and those with Start 0, 1 or 2 restart.\n"},
    {"shutdown", "usage: ntsim shutdown\n"
                 "\n"
                 "Stops the machine process: programs end, drivers are unloaded, the registry\n"
                 "and event log are saved. The next program that needs the machine starts it.\n"},
};

// Prints to stderr the help of the command, or the general help for a name without an entry.
// Returns the exit code, so handlers can reject their words with `return Usage(...)`.
int Usage(const std::string& command) {
    auto found = kCommandUsage.find(command);
    std::fputs(found != kCommandUsage.end() ? found->second : kMainUsage, stderr);
    return kExitUsage;
}

// Exact match at any position. main asks this before it calls a handler, so handlers need not look
// for help words themselves.
bool WantsHelp(const Args& args) {
    for (const auto& arg : args)
        if (arg == "--help" || arg == "-h" || arg == "/?")
            return true;
    return false;
}

// Folds only A to Z, independent of the locale; other bytes, such as those of UTF-8 characters,
// pass through unchanged. 'R' (82) becomes 82 - 65 + 97 = 114, which is 'r'.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The system's text for a Win32 error, without its line end.
std::string ErrorText(DWORD error) {
    char buffer[512];
    // No arguments are passed for placeholders such as %1, so IGNORE_INSERTS must leave them in
    // the text unexpanded.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, buffer, sizeof(buffer), nullptr);
    // The returned length is 0 on failure, so the buffer's unset bytes are not read and the
    // fallback text below applies.
    std::string text(buffer, length);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text.empty() ? "(no text for this error)" : text;
}

// For handlers that end on a Win32 error: one line on stderr and the failure exit code. The sc
// commands use ScFailed instead.
int Failed(const std::string& what, DWORD error) {
    std::fprintf(stderr, "ntsim %s: error %u: %s\n", what.c_str(), error, ErrorText(error).c_str());
    return kExitFailure;
}

// --- path ------------------------------------------------------------------------

int PathCommand(const Args& args) {
    if (args.size() != 1)
        return Usage("path");
    // The result is tested before it is used: a path that cannot be translated gives an empty
    // result, and only a successful one is printed to stdout.
    auto host = ntsim::paths::HostPath(ntsim::client::MachineFolder(), args[0]);
    if (!host) {
        std::fprintf(stderr, "ntsim path: %s is not an absolute path of the machine's drive C:\n",
                     args[0].c_str());
        return kExitFailure;
    }
    std::printf("%s\n", host->c_str());
    return 0;
}

// --- Services --------------------------------------------------------------------

// Holds the two handles of a service operation and closes them.
struct ServiceHandles {
    // Both stay null until opened, which is how the destructor knows what it has to close. A copy
    // of this struct would close the same handles twice, so keep it a local variable.
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    // Runs on every return path, so callers can leave early after a failed Open. The service
    // handle goes before the manager it was opened through.
    ~ServiceHandles() {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
    // Returns ERROR_SUCCESS or the Win32 error of the step that failed; a manager opened before a
    // failing service stays for the destructor. Call it once per object, because a second call
    // would overwrite handles that are still open.
    DWORD Open(const std::string& name, DWORD managerAccess, DWORD serviceAccess) {
        manager = OpenSCManagerA(nullptr, nullptr, managerAccess);
        if (manager == nullptr)
            return GetLastError();
        // Without a name only the manager is opened. ScCreate works this way and stores the handle
        // of the new service in `service` itself.
        if (name.empty())
            return ERROR_SUCCESS;
        service = OpenServiceA(manager, name.c_str(), serviceAccess);
        return service == nullptr ? GetLastError() : ERROR_SUCCESS;
    }
};

// Shared by `net start` and `sc start`. Asks only for the right to start, so a user who may start
// the service but not change it can still succeed.
DWORD StartService(const std::string& name) {
    ServiceHandles handles;
    if (DWORD error = handles.Open(name, SC_MANAGER_CONNECT, SERVICE_START))
        return error;
    // The error code is read before `handles` is destroyed, so the closing calls cannot replace
    // it.
    return StartServiceA(handles.service, 0, nullptr) ? ERROR_SUCCESS : GetLastError();
}

// Counterpart of StartService for `net stop` and `sc stop`, with only the right to stop.
DWORD StopService(const std::string& name) {
    ServiceHandles handles;
    if (DWORD error = handles.Open(name, SC_MANAGER_CONNECT, SERVICE_STOP))
        return error;
    // ControlService needs somewhere to put the service's status. The content is not looked at;
    // the call's own result decides.
    SERVICE_STATUS status{};
    return ControlService(handles.service, SERVICE_CONTROL_STOP, &status) ? ERROR_SUCCESS
                                                                          : GetLastError();
}

// The action word is case-insensitive; the service name is passed on as typed. Both actions reduce
// to one Win32 error code, so the reporting below is shared.
int NetCommand(const Args& args) {
    if (args.size() != 2 || (Lower(args[0]) != "start" && Lower(args[0]) != "stop"))
        return Usage("net");
    bool start = Lower(args[0]) == "start";
    const std::string& name = args[1];
    DWORD error = start ? StartService(name) : StopService(name);
    if (error != ERROR_SUCCESS) {
        // Written here rather than through Failed so that the line names the service and the
        // action.
        std::fprintf(stderr, "ntsim net %s: the %s service could not be %s: error %u: %s\n",
                     start ? "start" : "stop", name.c_str(), start ? "started" : "stopped", error,
                     ErrorText(error).c_str());
        return kExitFailure;
    }
    std::printf("The %s service was %s.\n", name.c_str(), start ? "started" : "stopped");
    return 0;
}

// Words accepted after "start=", for both create and config. Keys must be lower case because
// LookUp lowercases the word it searches for.
const std::map<std::string, DWORD> kStartTypes = {
    {"boot", SERVICE_BOOT_START},   {"system", SERVICE_SYSTEM_START},
    {"auto", SERVICE_AUTO_START},   {"demand", SERVICE_DEMAND_START},
    {"disabled", SERVICE_DISABLED},
};
// Words accepted after "type=". Only the driver types are listed, so a word for any other kind of
// service is refused as not understood.
const std::map<std::string, DWORD> kServiceTypes = {
    {"kernel", SERVICE_KERNEL_DRIVER},
    {"filesys", SERVICE_FILE_SYSTEM_DRIVER},
};
// Words accepted after "error="; they set how a failed start of the service is treated.
const std::map<std::string, DWORD> kErrorControls = {
    {"ignore", SERVICE_ERROR_IGNORE},
    {"normal", SERVICE_ERROR_NORMAL},
    {"severe", SERVICE_ERROR_SEVERE},
    {"critical", SERVICE_ERROR_CRITICAL},
};

// Turns the stored number back into a name for `sc qc`. The number comes from a registry value
// that can hold anything, hence the default case.
const char* StartTypeName(DWORD start) {
    switch (start) {
        case SERVICE_BOOT_START:
            return "BOOT_START";
        case SERVICE_SYSTEM_START:
            return "SYSTEM_START";
        case SERVICE_AUTO_START:
            return "AUTO_START";
        case SERVICE_DEMAND_START:
            return "DEMAND_START";
        case SERVICE_DISABLED:
            return "DISABLED";
        default:
            return "UNKNOWN";
    }
}

// Used by both `sc qc` and `sc query`; a number outside the two driver types shows as UNKNOWN next
// to its value.
const char* ServiceTypeName(DWORD type) {
    switch (type) {
        case SERVICE_KERNEL_DRIVER:
            return "KERNEL_DRIVER";
        case SERVICE_FILE_SYSTEM_DRIVER:
            return "FILE_SYSTEM_DRIVER";
        default:
            return "UNKNOWN";
    }
}

// As StartTypeName, for the ErrorControl value of the service's key.
const char* ErrorControlName(DWORD control) {
    switch (control) {
        case SERVICE_ERROR_IGNORE:
            return "IGNORE";
        case SERVICE_ERROR_NORMAL:
            return "NORMAL";
        case SERVICE_ERROR_SEVERE:
            return "SEVERE";
        case SERVICE_ERROR_CRITICAL:
            return "CRITICAL";
        default:
            return "UNKNOWN";
    }
}

// sc's options: "start=" followed by its value as the next word; "start=auto"
// in one word is taken too. Returns false on a malformed option list.
bool ParseScOptions(const Args& args, size_t first, std::map<std::string, std::string>* options) {
    // `first` skips the subcommand and the service name. The body moves i on by one more when a
    // value stands in a word of its own.
    for (size_t i = first; i < args.size(); ++i) {
        std::string word = args[i];
        // Splits at the first '=', so later ones stay in the value: "binPath=a=b" gives binpath
        // with "a=b". A word without '=' or one that begins with it is malformed.
        size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        // Lowercasing turns "binPath" into "binpath" and "DisplayName" into "displayname", the
        // spellings that the callers compare with.
        std::string name = Lower(word.substr(0, equals));
        std::string value = word.substr(equals + 1);
        // "start= auto" arrives as two words, "start=" and "auto". The next word is taken as it
        // is, even if it contains '='; a trailing "start=" has no value and fails.
        if (value.empty()) {
            if (i + 1 >= args.size())
                return false;
            value = args[++i];
        }
        (*options)[name] = value;
    }
    return true;
}

// Finds a word in one of the tables, ignoring case. *value changes only on success, which lets
// ScCreate keep its defaults.
bool LookUp(const std::map<std::string, DWORD>& table, const std::string& word, DWORD* value) {
    auto found = table.find(Lower(word));
    if (found == table.end())
        return false;
    *value = found->second;
    return true;
}

// Failure report of the sc commands. It goes to stdout, unlike Failed, and names the service
// operation: "[SC] OpenService FAILED 5:" and then the system's text.
int ScFailed(const char* operation, DWORD error) {
    std::printf("[SC] %s FAILED %u:\n\n%s\n", operation, error, ErrorText(error).c_str());
    return kExitFailure;
}

// Relative to HKEY_LOCAL_MACHINE, so callers open it below that root and it has no leading
// backslash.
std::string ServiceKeyPath(const std::string& name) {
    return "SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// True only for a REG_DWORD of exactly 4 bytes. The size check matters because the API fills in
// the stored size, which need not agree with the type.
bool QueryDword(HKEY key, const char* name, DWORD* value) {
    DWORD type = 0, size = sizeof(*value);
    return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == 4;
}

// Reads in two steps: the first call with no buffer gets the size, the second gets the bytes. A
// failure in either step counts as no text.
std::string QueryText(HKEY key, const char* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return "";
    // One byte more than the stored size, set to zero. Registry strings may be stored without a
    // terminator, and the extra byte ends them; it also gives a value of size 0 a valid buffer.
    std::vector<char> data(size + 1, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return "";
    // Building from the pointer stops at the first zero, which drops the stored terminator and the
    // extra byte.
    return std::string(data.data());
}

int ScCreate(const Args& args) {
    // args[0] is "create" and args[1] the service name; options start at index 2.
    if (args.size() < 2)
        return Usage("sc");
    std::map<std::string, std::string> options;
    if (!ParseScOptions(args, 2, &options))
        return Usage("sc");
    // Defaults for options that are left out: a kernel driver, started on demand, with normal
    // error control.
    DWORD type = SERVICE_KERNEL_DRIVER, start = SERVICE_DEMAND_START,
          errorControl = SERVICE_ERROR_NORMAL;
    // Checks every option before anything is opened. The && makes LookUp run only for the matching
    // name, so each word can change only its own variable; an unknown name and a bad value both
    // end in the same message.
    for (const auto& [name, value] : options) {
        bool known = (name == "type" && LookUp(kServiceTypes, value, &type)) ||
                     (name == "start" && LookUp(kStartTypes, value, &start)) ||
                     (name == "error" && LookUp(kErrorControls, value, &errorControl)) ||
                     name == "binpath" || name == "displayname";
        if (!known) {
            std::fprintf(stderr, "ntsim sc create: %s= %s is not understood\n", name.c_str(),
                         value.c_str());
            return Usage("sc");
        }
    }
    // The image path is the one option without a default.
    if (options.count("binpath") == 0) {
        std::fprintf(stderr, "ntsim sc create: binPath= is missing\n");
        return Usage("sc");
    }
    const std::string& name = args[1];
    // Without DisplayName= the service is shown under its own name.
    std::string display = options.count("displayname") ? options["displayname"] : name;
    ServiceHandles handles;
    // The service does not exist yet, so only the manager is opened, with the right to create.
    if (DWORD error = handles.Open("", SC_MANAGER_CREATE_SERVICE, 0))
        return ScFailed("OpenSCManager", error);
    // The five null arguments are load order group, tag, dependencies, account and password, which
    // this command does not offer. Storing the result in `handles` leaves its closing to the
    // destructor.
    handles.service = CreateServiceA(
        handles.manager, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, type, start,
        errorControl, options["binpath"].c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (handles.service == nullptr)
        return ScFailed("CreateService", GetLastError());
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
}

int ScConfig(const Args& args) {
    // Needs "config", the name and at least one option word; a call that changes nothing is a
    // usage error.
    if (args.size() < 3)
        return Usage("sc");
    std::map<std::string, std::string> options;
    if (!ParseScOptions(args, 2, &options))
        return Usage("sc");
    // One registry value to be written: its name, its registry type and its raw bytes.
    struct Change {
        std::string value;
        DWORD type;
        std::vector<BYTE> data;
    };
    // All options are translated into this list first, so a word that is not understood ends the
    // command before any value is written.
    std::vector<Change> changes;
    // Registry DWORDs are stored with the low byte first: 3 becomes 03 00 00 00.
    auto dword = [](DWORD value) {
        return std::vector<BYTE>{static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                                 static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    };
    // The size of a registry string includes its terminating zero, so "ab" is stored as the three
    // bytes 61 62 00.
    auto text = [](const std::string& value) {
        std::vector<BYTE> data(value.begin(), value.end());
        data.push_back(0);
        return data;
    };
    // The map iterates in alphabetical order of the option names, so values are written in the
    // order binpath, displayname, error, start, type, however they were typed.
    for (const auto& [option, value] : options) {
        DWORD number = 0;
        if (option == "start" && LookUp(kStartTypes, value, &number))
            changes.push_back({"Start", REG_DWORD, dword(number)});
        else if (option == "type" && LookUp(kServiceTypes, value, &number))
            changes.push_back({"Type", REG_DWORD, dword(number)});
        else if (option == "error" && LookUp(kErrorControls, value, &number))
            changes.push_back({"ErrorControl", REG_DWORD, dword(number)});
        else if (option == "binpath" && !value.empty())
            changes.push_back({"ImagePath", REG_EXPAND_SZ, text(value)});
        else if (option == "displayname" && !value.empty())
            changes.push_back({"DisplayName", REG_SZ, text(value)});
        else {
            // Also reached when a known option has a value missing from its table, or when
            // binPath= or DisplayName= is given an empty word.
            std::fprintf(stderr, "ntsim sc config: %s= %s is not understood\n", option.c_str(),
                         value.c_str());
            return Usage("sc");
        }
    }
    // The writes below go through the registry, not through this handle. Opening it first makes a
    // missing service or a refused right end the command before the key is touched.
    ServiceHandles handles;
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG))
        return ScFailed("OpenService", error);
    HKEY key = nullptr;
    LSTATUS result =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(args[1]).c_str(), 0, KEY_SET_VALUE, &key);
    // `result` carries the outcome of the open into the loop: if the key could not be opened
    // nothing is written, and the first failing write ends the loop and is the one reported.
    for (const auto& change : changes) {
        if (result != ERROR_SUCCESS)
            break;
        result = RegSetValueExA(key, change.value.c_str(), 0, change.type, change.data.data(),
                                static_cast<DWORD>(change.data.size()));
    }
    // key is still null when the open failed, and then there is nothing to close.
    if (key != nullptr)
        RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return ScFailed("ChangeServiceConfig", static_cast<DWORD>(result));
    std::printf("[SC] ChangeServiceConfig SUCCESS\n");
    return 0;
}

int ScQc(const Args& args) {
    if (args.size() != 2)
        return Usage("sc");
    ServiceHandles handles;
    // Checks that the service exists and that its configuration may be read; the data itself comes
    // from the service's registry key.
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG))
        return ScFailed("OpenService", error);
    HKEY key = nullptr;
    LSTATUS result =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, ServiceKeyPath(args[1]).c_str(), 0, KEY_READ, &key);
    if (result != ERROR_SUCCESS)
        return ScFailed("QueryServiceConfig", static_cast<DWORD>(result));
    // The results of the three reads are not tested, so the variables need a defined value before
    // them.
    DWORD type = 0, start = 0, errorControl = 0;
    QueryDword(key, "Type", &type);
    QueryDword(key, "Start", &start);
    QueryDword(key, "ErrorControl", &errorControl);
    std::string image = QueryText(key, "ImagePath");
    std::string display = QueryText(key, "DisplayName");
    // There is no return between opening and closing the key, so one close is enough.
    RegCloseKey(key);
    std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    // The number is padded to three places so that the names line up: type 1 prints as "1
    // KERNEL_DRIVER".
    std::printf("        TYPE               : %-3u %s\n", type, ServiceTypeName(type));
    std::printf("        START_TYPE         : %-3u %s\n", start, StartTypeName(start));
    std::printf("        ERROR_CONTROL      : %-3u %s\n", errorControl,
                ErrorControlName(errorControl));
    std::printf("        BINARY_PATH_NAME   : %s\n", image.c_str());
    std::printf("        DISPLAY_NAME       : %s\n", display.c_str());
    return 0;
}

int ScQuery(const Args& args) {
    if (args.size() != 2)
        return Usage("sc");
    ServiceHandles handles;
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS))
        return ScFailed("OpenService", error);
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handles.service, &status))
        return ScFailed("QueryServiceStatus", GetLastError());
    // Shows two names only: whatever is not RUNNING reads as STOPPED. The number printed beside it
    // is the state as it was reported.
    const char* state = status.dwCurrentState == SERVICE_RUNNING ? "RUNNING" : "STOPPED";
    std::printf("SERVICE_NAME: %s\n", args[1].c_str());
    std::printf("        TYPE               : %-3u %s\n", status.dwServiceType,
                ServiceTypeName(status.dwServiceType));
    std::printf("        STATE              : %-3u %s\n", status.dwCurrentState, state);
    // The same code in decimal and hexadecimal, for example 1066 as "1066  (0x42a)".
    std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", status.dwWin32ExitCode,
                status.dwWin32ExitCode);
    return 0;
}

int ScDelete(const Args& args) {
    if (args.size() != 2)
        return Usage("sc");
    ServiceHandles handles;
    // DELETE is the access right that DeleteService requires of the handle.
    if (DWORD error = handles.Open(args[1], SC_MANAGER_CONNECT, DELETE))
        return ScFailed("OpenService", error);
    // Marks the service for deletion; it can go only once its open handles are closed. The handle
    // held here is one of them and closes when this function returns.
    if (!DeleteService(handles.service))
        return ScFailed("DeleteService", GetLastError());
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
}

// Picks the handler by args[0] and passes the whole list on, so in each handler args[0] is still
// the subcommand and args[1] the service name.
int ScCommand(const Args& args) {
    if (args.empty())
        return Usage("sc");
    std::string sub = Lower(args[0]);
    if (sub == "create")
        return ScCreate(args);
    if (sub == "config")
        return ScConfig(args);
    if (sub == "qc")
        return ScQc(args);
    if (sub == "query")
        return ScQuery(args);
    if (sub == "delete")
        return ScDelete(args);
    // start and stop take exactly one name. With another number of words the condition fails and
    // control reaches the usage text at the end.
    if ((sub == "start" || sub == "stop") && args.size() == 2) {
        // The same functions as behind `net`; only the wording of the output differs.
        DWORD error = sub == "start" ? StartService(args[1]) : StopService(args[1]);
        if (error != ERROR_SUCCESS)
            return ScFailed(sub == "start" ? "StartService" : "ControlService", error);
        std::printf("[SC] %s SUCCESS\n", sub == "start" ? "StartService" : "ControlService");
        return 0;
    }
    return Usage("sc");
}

// --- reg -------------------------------------------------------------------------

const std::map<std::string, DWORD> kValueTypes = {
    {"reg_sz", REG_SZ},
    {"reg_expand_sz", REG_EXPAND_SZ},
    {"reg_binary", REG_BINARY},
    {"reg_dword", REG_DWORD},
};

// The position in kNames is the type's number, REG_NONE being 0 and REG_QWORD 11, so entries must
// not be reordered or left out.
std::string TypeName(DWORD type) {
    static const char* const kNames[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    // Numbers past the table are shown in hexadecimal, so 12 gives "0xc".
    if (type < sizeof(kNames) / sizeof(kNames[0]))
        return kNames[type];
    // The longest result, "0xffffffff", needs 11 bytes with its terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%x", type);
    return buffer;
}

// Text form of a value's data for `reg query`. Data that does not fit its type, such as a
// REG_DWORD that is not 4 bytes long, falls through to the hexadecimal dump at the end.
std::string ShowData(DWORD type, const std::vector<uint8_t>& data) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && !data.empty()) {
        std::string text(data.begin(), data.end());
        // Cuts at the first zero byte. If there is none, find returns npos and substr keeps the
        // whole text.
        return text.substr(0, text.find('\0'));
    }
    if (type == REG_DWORD && data.size() == 4) {
        char buffer[16];
        // The bytes are stored low byte first: 2A 01 00 00 prints as 0x12a. The last byte is made
        // unsigned before the shift, because a value of 0x80 or more shifted by 24 does not fit a
        // signed int.
        std::snprintf(buffer, sizeof(buffer), "0x%x",
                      data[0] | (data[1] << 8) | (data[2] << 16) |
                          (static_cast<uint32_t>(data[3]) << 24));
        return buffer;
    }
    if (type == REG_MULTI_SZ) {
        std::string text(data.begin(), data.end());
        // Trailing zeros only end the last string and the list, so they go first; the zeros left
        // over separate strings and become '|'. The bytes of "a", 0, "b", 0, 0 show as a|b.
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        for (char& c : text)
            if (c == '\0')
                c = '|';
        return text;
    }
    // Reached by binary data, by types without a form of their own and by empty strings; no bytes
    // give an empty text.
    std::string hex;
    char buffer[4];
    for (uint8_t byte : data) {
        std::snprintf(buffer, sizeof(buffer), "%02X", byte);
        hex += buffer;
    }
    return hex;
}

// What the words after a reg subcommand and its key asked for. ParseRegOptions fills it; query,
// add and delete read it.
struct RegOptions {
    std::string key;
    // Tells "no value named", where the command concerns the key itself, from "/ve", where `value`
    // is empty because a key's default value has an empty name.
    bool hasValue = false;
    std::string value;
    // Kept in lower case, as the keys of kValueTypes are. RegCommand also compares it with this
    // default to notice a /t given to query.
    std::string type = "reg_sz";
    bool hasData = false;
    std::string data;
    // Set by /f: lets add replace an existing value, and is required by delete.
    bool force = false;
};

// Expects the subcommand in args[0] and the key in args[1]. Which options make sense for which
// subcommand is decided later, by RegCommand and the handlers.
bool ParseRegOptions(const Args& args, RegOptions* options) {
    if (args.size() < 2)
        return false;
    options->key = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        std::string flag = Lower(args[i]);
        // /v, /t and /d each need a following word, so as the last word they match no branch and
        // the parse fails.
        bool last = i + 1 >= args.size();
        // hasValue lets only one of /v and /ve through; a second one falls to the final else and
        // is refused.
        if (flag == "/v" && !last && !options->hasValue) {
            options->hasValue = true;
            // Taking the next word with ++i keeps the loop from reading it as an option, so a
            // value may itself be named "/f".
            options->value = args[++i];
        } else if (flag == "/ve" && !options->hasValue) {
            options->hasValue = true;
            options->value.clear();
        } else if (flag == "/t" && !last) {
            // The type is not checked here; EncodeData looks it up when data is about to be
            // written.
            options->type = Lower(args[++i]);
        } else if (flag == "/d" && !last) {
            options->hasData = true;
            options->data = args[++i];
        } else if (flag == "/f") {
            options->force = true;
        } else {
            return false;
        }
    }
    return true;
}

// "HKLM\X\Y" -> "X\Y" below HKEY_LOCAL_MACHINE; false for another root.
bool SplitKey(const std::string& key, std::string* subkey) {
    // Used only for comparing. The subkey is cut from the original text, which keeps the case the
    // user typed.
    std::string lower = Lower(key);
    for (const char* root : {"hklm", "hkey_local_machine"}) {
        std::string prefix = root;
        // The root by itself succeeds with an empty subkey; RegAdd and RegDelete refuse that, so
        // they never act on the root.
        if (lower == prefix) {
            subkey->clear();
            return true;
        }
        // rfind with position 0 tests for a prefix. The backslash is part of it, so "HKLMX\A" is
        // not taken for HKLM.
        if (lower.rfind(prefix + "\\", 0) == 0) {
            *subkey = key.substr(prefix.size() + 1);
            // Drops trailing backslashes: "HKLM\SYSTEM\" gives "SYSTEM".
            while (!subkey->empty() && subkey->back() == '\\')
                subkey->pop_back();
            return true;
        }
    }
    return false;
}

// Lists a key through the tool's own request. The path goes out with its root as typed, not
// through SplitKey. The error is both stored for the caller and turned into the return value.
bool ListKey(const std::string& key, ntsim::protocol::RegListKeyRequest::Reply* reply,
             DWORD* error) {
    ntsim::protocol::RegListKeyRequest request;
    request.path = key;
    *error = ntsim::client::Call(request, reply);
    return *error == ERROR_SUCCESS;
}

// For display only; requests and registry calls must use the empty name itself for the default
// value.
std::string ValueName(const std::string& name) {
    return name.empty() ? "(Default)" : name;
}

int RegQuery(const RegOptions& options) {
    ntsim::protocol::RegListKeyRequest::Reply reply;
    DWORD error = 0;
    if (!ListKey(options.key, &reply, &error))
        return Failed("reg query", error);
    // Prints the path from the reply rather than the typed one; the subkey lines below are built
    // on it too.
    std::printf("\n%s\n", reply.path.c_str());
    bool found = false;
    for (const auto& value : reply.values) {
        // The reply holds all values of the key, and /v or /ve filters here, ignoring ASCII case.
        // /ve searches for the empty name and so matches the default value.
        if (options.hasValue && Lower(value.name) != Lower(options.value))
            continue;
        found = true;
        std::printf("    %s    %s    %s\n", ValueName(value.name).c_str(),
                    TypeName(value.type).c_str(), ShowData(value.type, value.data).c_str());
    }
    // When one value was asked for, subkeys are not listed, and its absence is reported with the
    // Win32 error for something not found.
    if (options.hasValue) {
        if (!found)
            return Failed("reg query", ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (!reply.subkeys.empty())
        std::printf("\n");
    for (const auto& subkey : reply.subkeys)
        std::printf("%s\\%s\n", reply.path.c_str(), subkey.c_str());
    return 0;
}

// Turns the text after /d into the bytes to be stored. On false it has already printed the reason,
// so the caller returns without another message.
bool EncodeData(const RegOptions& options, DWORD* type, std::vector<BYTE>* data) {
    if (!LookUp(kValueTypes, options.type, type)) {
        std::fprintf(stderr, "ntsim reg add: %s is not a type this command writes\n",
                     options.type.c_str());
        return false;
    }
    const std::string& text = options.data;
    switch (*type) {
        case REG_DWORD: {
            const char* start = text.c_str();
            char* end = nullptr;
            // strtoull sets errno on overflow but never clears it, so an old value would look like
            // a failure.
            errno = 0;
            // Base 0 lets the text choose the notation: "0x1F" and "31" give the same number.
            unsigned long long number = std::strtoull(start, &end, 0);
            // Each test catches what the others miss: an empty text converts to 0 with *end at the
            // terminator, *end finds trailing characters, errno finds overflow of 64 bits, the
            // limit anything above 32 bits, and '-' a sign that strtoull accepts and wraps around.
            if (text.empty() || *end != '\0' || errno != 0 || number > 0xFFFFFFFFull ||
                text[0] == '-') {
                std::fprintf(stderr, "ntsim reg add: %s is not a 32-bit number\n", text.c_str());
                return false;
            }
            // Stored low byte first: 258 becomes 02 01 00 00.
            auto value = static_cast<uint32_t>(number);
            *data = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                     static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
            return true;
        }
        case REG_BINARY: {
            // Two digits make one byte. The check also keeps text[i + 1] in the loop below within
            // the text; an empty text is valid and gives no bytes.
            if (text.size() % 2 != 0) {
                std::fprintf(stderr, "ntsim reg add: %s is not a series of hexadecimal bytes\n",
                             text.c_str());
                return false;
            }
            data->clear();
            for (size_t i = 0; i < text.size(); i += 2) {
                // Each pair is ended with a zero so that strtoul cannot read on into the next one:
                // "0aFF" gives 0A and then FF.
                char pair[3] = {text[i], text[i + 1], '\0'};
                char* end = nullptr;
                unsigned long byte = std::strtoul(pair, &end, 16);
                // strtoul skips leading spaces and accepts a sign, so " 5" or "+5" would pass
                // without the test of the first character. A bad second character, as in "5g",
                // leaves *end on it.
                if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
                    std::fprintf(stderr, "ntsim reg add: %s is not a series of hexadecimal bytes\n",
                                 text.c_str());
                    return false;
                }
                data->push_back(static_cast<BYTE>(byte));
            }
            return true;
        }
        // Only the two string types of kValueTypes get here. Without /d the text is empty and the
        // data is the single terminating zero.
        default:
            data->assign(text.begin(), text.end());
            data->push_back(0);
            return true;
    }
}

int RegAdd(const RegOptions& options) {
    std::string subkey;
    // A value or key cannot be added at the root itself, so an empty subkey is refused like a
    // foreign root.
    if (!SplitKey(options.key, &subkey) || subkey.empty())
        return Failed("reg add", ERROR_INVALID_PARAMETER);
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    // Data is encoded before the key is created, so data that cannot be encoded leaves the
    // registry as it was.
    if (options.hasValue && !EncodeData(options, &type, &data))
        return kExitUsage;
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so adding an existing key succeeds.
    // Without /v or /ve this is the whole job.
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        return Failed("reg add", static_cast<DWORD>(result));
    if (options.hasValue) {
        DWORD size = 0;
        // Passing no data buffer asks only whether the value exists. With /f the question is
        // skipped.
        if (!options.force && RegQueryValueExA(key, options.value.c_str(), nullptr, nullptr,
                                               nullptr, &size) == ERROR_SUCCESS) {
            RegCloseKey(key);
            std::fprintf(stderr, "ntsim reg add: the value %s exists; add /f to overwrite it\n",
                         ValueName(options.value).c_str());
            return kExitFailure;
        }
        result = RegSetValueExA(key, options.value.c_str(), 0, type, data.data(),
                                static_cast<DWORD>(data.size()));
    }
    // Closed before `result` is tested, so success and failure share one close.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return Failed("reg add", static_cast<DWORD>(result));
    // The system's text for error 0 serves as the success message here and in the other reg
    // commands that change something.
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

// Deletes a key with its subkeys, all of them or none: the machine refuses
// the whole tree when one of its keys may not go.
DWORD DeleteTree(const std::string& key) {
    ntsim::protocol::RegDeleteTreeRequest request;
    // The whole path with its root, as typed; the machine interprets it.
    request.path = key;
    ntsim::protocol::Empty reply;
    return ntsim::client::Call(request, &reply);
}

int RegDelete(const RegOptions& options) {
    // Nothing asks for confirmation, so /f is mandatory. /d has no meaning for a deletion and is
    // refused.
    if (!options.force || options.hasData)
        return Usage("reg");
    std::string subkey;
    // Checked for both kinds of deletion, so the tree request below is never sent for the root
    // alone.
    if (!SplitKey(options.key, &subkey) || subkey.empty())
        return Failed("reg delete", ERROR_INVALID_PARAMETER);
    DWORD error = ERROR_SUCCESS;
    if (options.hasValue) {
        HKEY key = nullptr;
        // Deleting a value needs only the right to set values on its key.
        error = static_cast<DWORD>(
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_SET_VALUE, &key));
        if (error == ERROR_SUCCESS) {
            error = static_cast<DWORD>(RegDeleteValueA(key, options.value.c_str()));
            RegCloseKey(key);
        }
    } else {
        // No value was named, so the key goes with everything below it.
        error = DeleteTree(options.key);
    }
    if (error != ERROR_SUCCESS)
        return Failed("reg delete", error);
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

int RegExport(const Args& args) {
    if (args.size() != 2)
        return Usage("reg");
    ntsim::protocol::RegExportRequest request;
    ntsim::protocol::TextReply reply;
    // The text is fetched before the file is opened: a failed request must not truncate an
    // existing FILE.
    if (DWORD error = ntsim::client::Call(request, &reply))
        return Failed("reg export", error);
    // Binary mode writes the bytes exactly as they were received.
    std::ofstream file(args[1], std::ios::binary | std::ios::trunc);
    file << reply.text;
    // Closing flushes the last buffered bytes, so a full disk can show up only here; the stream is
    // therefore tested after the close and not before.
    file.close();
    if (!file) {
        std::fprintf(stderr, "ntsim reg export: cannot write %s\n", args[1].c_str());
        return kExitFailure;
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

int RegImport(const Args& args) {
    if (args.size() != 2)
        return Usage("reg");
    std::ifstream file(args[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "ntsim reg import: cannot read %s\n", args[1].c_str());
        return kExitFailure;
    }
    std::stringstream text;
    // Reads the whole file at once. For an empty file this sets the fail bit of `text`, which does
    // no harm because only str() is used afterwards.
    text << file.rdbuf();
    ntsim::protocol::RegImportRequest request;
    request.text = text.str();
    ntsim::protocol::TextReply reply;
    DWORD error = ntsim::client::Call(request, &reply);
    // Invalid data with a text in the reply: the text explains what is wrong, so the error number
    // is left out.
    if (error == ERROR_INVALID_DATA && !reply.text.empty()) {
        std::fprintf(stderr, "ntsim reg import: %s: %s\n", args[1].c_str(), reply.text.c_str());
        return kExitFailure;
    }
    // For other errors the reply's text is shown together with the number and the system's text;
    // without any text, Failed below reports the error alone.
    if (error != ERROR_SUCCESS && !reply.text.empty()) {
        std::fprintf(stderr, "ntsim reg import: %s: %s: error %u: %s\n", args[1].c_str(),
                     reply.text.c_str(), error, ErrorText(error).c_str());
        return kExitFailure;
    }
    if (error != ERROR_SUCCESS)
        return Failed("reg import", error);
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

// Serves both `reg deny` and `reg allow`, which differ only in the flag sent and in the name shown
// on failure. The key is sent as typed.
int RegDeny(const Args& args, bool denied) {
    if (args.size() != 2)
        return Usage("reg");
    ntsim::protocol::RegSetWriteDeniedRequest request;
    request.path = args[1];
    request.denied = denied ? 1 : 0;
    ntsim::protocol::Empty reply;
    if (DWORD error = ntsim::client::Call(request, &reply))
        return Failed(denied ? "reg deny" : "reg allow", error);
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

int RegCommand(const Args& args) {
    if (args.empty())
        return Usage("reg");
    std::string sub = Lower(args[0]);
    // export, import, deny and allow check their own word count and take no options, so they are
    // handled before ParseRegOptions sees the list.
    if (sub == "export")
        return RegExport(args);
    if (sub == "import")
        return RegImport(args);
    if (sub == "deny" || sub == "allow")
        return RegDeny(args, sub == "deny");
    RegOptions options;
    if (!ParseRegOptions(args, &options))
        return Usage("reg");
    // query refuses options that only make sense for writing; a type still at its default stands
    // for no /t. When the test fails, control reaches the usage text at the end.
    if (sub == "query" && !options.hasData && !options.force && options.type == "reg_sz")
        return RegQuery(options);
    if (sub == "add")
        return RegAdd(options);
    if (sub == "delete")
        return RegDelete(options);
    return Usage("reg");
}

// --- The machine ----------------------------------------------------------------

int EventViewerCommand(const Args& args) {
    // Accepts no word or exactly "--raw", so one word is enough below to know that raw output was
    // asked for.
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--raw"))
        return Usage("eventvwr");
    ntsim::protocol::EventLogTextRequest request;
    request.raw = args.empty() ? 0 : 1;
    ntsim::protocol::TextReply reply;
    if (DWORD error = ntsim::client::Call(request, &reply))
        return Failed("eventvwr", error);
    // fputs adds no line end; the text appears just as the machine made it.
    std::fputs(reply.text.c_str(), stdout);
    return 0;
}

int HardwareCommand(const Args& args) {
    // As in EventViewerCommand, the only word let through is "trace", so the flag below follows
    // from whether args is empty.
    if (args.size() > 1 || (args.size() == 1 && args[0] != "trace"))
        return Usage("hw");
    ntsim::protocol::HardwareTextRequest request;
    request.trace = args.empty() ? 0 : 1;
    ntsim::protocol::TextReply reply;
    if (DWORD error = ntsim::client::Call(request, &reply))
        return Failed("hw", error);
    std::fputs(reply.text.c_str(), stdout);
    return 0;
}

// Maps the user and group of this process to themselves in the user
// namespace of `child`, so that it stays the same Unix user there.
bool MapIdentity(pid_t child, uid_t uid, gid_t gid) {
    const std::string proc = "/proc/" + std::to_string(child) + "/";
    // Writes one file below /proc/PID. The whole text goes out in a single write, because the
    // kernel accepts an ID map only once and in one piece; a short write counts as failure.
    auto put = [&](const char* file, const std::string& text) {
        int fd = open((proc + file).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written;
    };
    // The order matters: without privileges Linux refuses gid_map until setgroups has been denied.
    // Each map line reads inside ID, outside ID, count, so "1000 1000 1" maps user 1000 to itself
    // and nobody else.
    return put("setgroups", "deny") &&
           put("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           put("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// The program runs as the limited user, and so does every process it
// starts: where the host allows it, in a user namespace of its own that
// none of them can leave; and this process, a child subreaper, takes in
// every orphan below it and returns once all of them have ended.
int RunAsCommand(const Args& args) {
    if (args.size() < 2 || Lower(args[0]) != "limited")
        return Usage("runas");
    // The machine runs before this process takes in orphans (its own among them).
    ntsim::protocol::PingRequest ping;
    // Only the success of the call matters; the content of the reply is not used.
    ntsim::protocol::PingRequest::Reply pong;
    if (DWORD error = ntsim::client::Call(ping, &pong))
        return Failed("runas", error);
    // The child says whether it has its own namespace; then waits until
    // the machine knows it.
    int ready[2];
    // `ready` carries one byte from child to parent, `gate` one byte back. Together they hold the
    // program until it has been registered as limited.
    int gate[2];
    // Close-on-exec keeps the pipe ends out of the program that the child turns into.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(gate, O_CLOEXEC) != 0)
        return kExitFailure;
    // Processes orphaned below this one are now handed to it instead of to init, which lets the
    // last wait loop find them. Set before the fork so that it already holds when the program
    // runs.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Empties the output buffers first, so that the child starts without a copy of pending text.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return kExitFailure;
    if (child == 0) {
        close(ready[0]);
        // The child must drop its own write end of the gate, or its read below would never see the
        // end of the pipe when the parent gives up.
        close(gate[1]);
        // Failure is not fatal, as some hosts do not allow user namespaces. The byte then says 0,
        // and the parent skips the ID mapping.
        char unshared = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(ready[1], &unshared, 1) != 1)
            _exit(126);
        close(ready[1]);
        char go = 0;
        // Blocks until the parent has registered the child. If the parent closes the gate without
        // writing, read returns 0 and the child leaves with 126, the program never started.
        if (read(gate[0], &go, 1) != 1)
            _exit(126);
        std::vector<char*> argv;
        // Starts at 1 to skip "limited", so argv[0] is the program. The cast is needed only for
        // the signature of execvp, which does not change the strings.
        for (size_t i = 1; i < args.size(); ++i)
            argv.push_back(const_cast<char*>(args[i].c_str()));
        argv.push_back(nullptr);
        // Searches PATH and returns only on failure, so the lines after it are the error path.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "ntsim runas: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // 127 is what shells use for a command that cannot be found. _exit skips the exit handlers
        // and buffers that the child copied from its parent.
        _exit(127);
    }
    // With the parent's copy closed, the read below returns 0 if the child dies before reporting,
    // instead of waiting forever.
    close(ready[1]);
    close(gate[0]);
    char unshared = 0;
    bool prepared = read(ready[0], &unshared, 1) == 1;
    close(ready[0]);
    // Must happen while the child waits at the gate, so that the program has its own user and
    // group from its first instruction.
    if (prepared && unshared != 0 && !MapIdentity(child, uid, gid)) {
        std::fprintf(stderr, "ntsim runas: cannot map user %u into the program's namespace: %s\n",
                     static_cast<unsigned>(uid), std::strerror(errno));
        // From here on the parent only cleans up: the request is skipped, the gate closes without
        // a byte and the child ends.
        prepared = false;
    }
    DWORD error = ERROR_SUCCESS;
    if (prepared) {
        ntsim::protocol::LimitChildRequest request;
        request.pid = static_cast<uint32_t>(child);
        ntsim::protocol::Empty reply;
        // Registers the child's process ID as limited before the gate opens, so the program cannot
        // reach the machine as an unlimited process first.
        error = ntsim::client::Call(request, &reply);
        if (error == ERROR_SUCCESS) {
            char go = 1;
            ssize_t written = write(gate[1], &go, 1);
            (void)written;
        }
    }
    // Has to come before the wait: if no byte was written, this close is what ends the child's
    // read, and waiting first would block both processes.
    close(gate[1]);
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated. `status` belongs to the program
    // itself, not to the processes it leaves behind.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // What the program left running stays below this process until it ends.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // Failures are reported only now, after the child has been collected, so none of these paths
    // leaves it behind.
    if (!prepared)
        return kExitFailure;
    if (error != ERROR_SUCCESS)
        return Failed("runas", error);
    // The shells' convention for a program ended by a signal: SIGKILL, number 9, gives 128 + 9 =
    // 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int RebootCommand(const Args& args) {
    if (!args.empty())
        return Usage("reboot");
    ntsim::protocol::ResetMachineRequest request;
    // Sent along with the request, so the machine is told that the reset came from this command.
    request.reason = "ntsim reboot";
    ntsim::protocol::Empty reply;
    if (DWORD error = ntsim::client::Call(request, &reply))
        return Failed("reboot", error);
    return 0;
}

// Waits until the machine process has let go of its run lock: it is gone.
bool WaitForMachineEnd(const std::string& folder) {
    // Opened without O_CREAT, so waiting never creates the file; a file that cannot be opened
    // counts as a machine that has ended.
    int fd = open((folder + "/ntsimd.run").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool ended = false;
    // 400 attempts 25 ms apart bound the wait at about 10 seconds.
    for (int attempt = 0; attempt < 400 && !ended; ++attempt) {
        // The lock is granted only when no other process holds it. LOCK_NB returns at once instead
        // of blocking, which keeps the time limit in force.
        ended = flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Also gives up the lock if it was obtained, so this process does not keep it from the next
    // machine.
    close(fd);
    return ended;
}

int ShutdownCommand(const Args& args) {
    if (!args.empty())
        return Usage("shutdown");
    std::string folder = ntsim::client::MachineFolder();
    // A machine that is not running is already in the wanted state, so this succeeds without
    // sending a request.
    if (!ntsim::client::MachineIsRunning())
        return 0;
    // Comes before the request, because the machine may be gone by the time the call returns.
    ntsim::client::ExpectMachineExit();
    ntsim::protocol::ShutdownMachineRequest request;
    ntsim::protocol::Empty reply;
    DWORD error = ntsim::client::Call(request, &reply);
    // A lost connection is expected here, as the machine can end before its reply arrives; any
    // other error means that the shutdown failed.
    if (error != ERROR_SUCCESS && error != ERROR_DEVICE_NOT_CONNECTED)
        return Failed("shutdown", error);
    // The reply alone does not show that the process has ended, so success is returned only once
    // its run lock is free.
    if (!WaitForMachineEnd(folder)) {
        std::fprintf(stderr, "ntsim shutdown: the machine process in %s did not end\n",
                     folder.c_str());
        return kExitFailure;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // A missing command is an error, with help on stderr and the usage exit code. Help that was
    // asked for goes to stdout with exit code 0.
    if (argc < 2)
        return Usage("");
    std::string command = Lower(argv[1]);
    // Everything after the command name, case unchanged; empty when argc is 2.
    Args args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help" || command == "/?") {
        std::fputs(kMainUsage, stdout);
        return 0;
    }
    // Keys are lower case to match the lowercased command word. A command added here also needs
    // its text in kCommandUsage and a line in kMainUsage, since the three are separate.
    static const std::map<std::string, std::function<int(const Args&)>> kCommands = {
        {"path", PathCommand},
        {"net", NetCommand},
        {"sc", ScCommand},
        {"reg", RegCommand},
        {"eventvwr", EventViewerCommand},
        {"hw", HardwareCommand},
        {"runas", RunAsCommand},
        {"reboot", RebootCommand},
        {"shutdown", ShutdownCommand},
    };
    auto found = kCommands.find(command);
    if (found == kCommands.end()) {
        // Names the word as typed, before the general help follows.
        std::fprintf(stderr, "ntsim: %s is not a command\n", argv[1]);
        return Usage("");
    }
    // runas passes everything after the program on to it.
    if (command != "runas" ? WantsHelp(args) : (args.size() <= 1 && WantsHelp(args))) {
        // For runas, this is reached only when --help is its single word; `runas limited prog
        // --help` has three words, so the option goes to prog.
        std::fputs(kCommandUsage.at(command), stdout);
        return 0;
    }
    // The handler's result is the exit code of the tool.
    return found->second(args);
}
