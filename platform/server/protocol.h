// Every request between the programs of the machine and the machine process,
// in one place. A program connects to the Unix socket "ntsimd.sock" in the
// machine folder. Each frame is a wire::FrameHeader and a message in the
// format of wire.h; the header's code is the request's Op on the way in and
// the Win32 result on the way out. Every reply carries its message, also
// after a failure (then with the message's default values), so a reply is
// always read the same way.
//
// Connections. The first connection of a process is its control connection:
// Hello with kRoleControl makes a new process of the machine and hands out
// its token. The process lives exactly as long as that connection; when it
// closes (the program ended, kill -9 included), the machine closes every
// handle of the process. The machine sends Notice frames on it and nothing
// else. Each thread of the process then opens a request connection: Hello
// with kRoleRequests and the token. The machine accepts it only from the
// same Linux process (the peer's pid) and the same user as the control
// connection. Requests of one connection are served one after another;
// requests of different connections (threads) are served concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire.h"

namespace ntsim::protocol {

constexpr uint32_t kVersion = 1;
constexpr const char* kSocketName = "ntsimd.sock";

enum class Op : uint32_t {
    Hello = 1,
    Ping = 2, // the bare transport, served without the kernel

    // Files and devices (kernel32).
    OpenFile = 10,
    DeviceControl = 11,
    CloseHandle = 12,
    WriteFile = 13,
    OpenChannel = 14, // on a request connection: the thread's shared page (channel.h)

    // The registry (advapi32), by handle. Keys are handles of the process.
    RegCreateKey = 20,
    RegOpenKey = 21,
    RegSetValue = 22,
    RegQueryValue = 23,
    RegDeleteValue = 24,
    RegDeleteKey = 25,

    // The service control manager (advapi32).
    ScOpenManager = 30,
    ScOpenService = 31,
    ScCreateService = 32,
    ScStartService = 33,
    ScControlService = 34,
    ScDeleteService = 35,
    ScQueryStatus = 36,

    // The machine's tool (ntsim).
    RegListKey = 50,
    RegExport = 51,
    RegImport = 52,
    RegSetWriteDenied = 53,
    LimitChild = 54,
    EventLogText = 55,
    HardwareText = 56,
    ResetMachine = 57,
    ShutdownMachine = 58,
    MachineStats = 59,

    // Machine to program, on the control connection only.
    Notice = 100,
};

// Handle values on the wire: 32 bits. The registry's predefined root keys
// keep their Win32 values (HKEY_LOCAL_MACHINE 0x80000002).
constexpr uint32_t kHkeyLocalMachine = 0x80000002u;

struct Empty {
    template <class V> void Visit(V&) {}
};

// --- Connections -----------------------------------------------------------

constexpr uint32_t kRoleControl = 1;
constexpr uint32_t kRoleRequests = 2;

struct HelloRequest {
    static constexpr Op kOp = Op::Hello;
    uint32_t version = kVersion;
    uint32_t role = 0;
    uint64_t token = 0; // kRoleRequests: the token of the process
    struct Reply {
        uint64_t token = 0; // kRoleControl: the new process's token
        uint32_t processId = 0;
        uint32_t limited = 0; // 1: the process runs as a limited user
        template <class V> void Visit(V& v) {
            v(token);
            v(processId);
            v(limited);
        }
    };
    template <class V> void Visit(V& v) {
        v(version);
        v(role);
        v(token);
    }
};

struct PingRequest {
    static constexpr Op kOp = Op::Ping;
    std::vector<uint8_t> data;
    struct Reply {
        std::vector<uint8_t> data; // the request's bytes, unchanged
        template <class V> void Visit(V& v) { v(data); }
    };
    template <class V> void Visit(V& v) { v(data); }
};

// --- Files and devices -----------------------------------------------------

// Opens an object of the I/O manager ("\DosDevices\NAME"). `access`:
// FILE_READ_DATA 1, FILE_WRITE_DATA 2.
struct OpenFileRequest {
    static constexpr Op kOp = Op::OpenFile;
    std::u16string name;
    uint32_t access = 0;
    struct Reply {
        uint32_t handle = 0;
        template <class V> void Visit(V& v) { v(handle); }
    };
    template <class V> void Visit(V& v) {
        v(name);
        v(access);
    }
};

// The result is the Win32 mapping of `status`; `output` holds the bytes that
// the driver returned (Information), at most `outputLength`.
struct DeviceControlRequest {
    static constexpr Op kOp = Op::DeviceControl;
    uint32_t handle = 0;
    uint32_t ioControlCode = 0;
    std::vector<uint8_t> input;
    uint32_t outputLength = 0;
    struct Reply {
        int32_t status = 0;
        std::vector<uint8_t> output;
        template <class V> void Visit(V& v) {
            v(status);
            v(output);
        }
    };
    template <class V> void Visit(V& v) {
        v(handle);
        v(ioControlCode);
        v(input);
        v(outputLength);
    }
};

// The reply comes with the descriptor of the page's memory file attached
// (SCM_RIGHTS); once per request connection.
struct OpenChannelRequest {
    static constexpr Op kOp = Op::OpenChannel;
    struct Reply {
        uint32_t pageBytes = 0;
        uint32_t dataBytes = 0; // room for input, and for output
        template <class V> void Visit(V& v) {
            v(pageBytes);
            v(dataBytes);
        }
    };
    template <class V> void Visit(V&) {}
};

// Which kinds of handle a close accepts, as the Win32 call that closes it.
constexpr uint32_t kCloseKernelObject = 1; // CloseHandle: files and keys
constexpr uint32_t kCloseKey = 2;          // RegCloseKey
constexpr uint32_t kCloseService = 3;      // CloseServiceHandle

struct CloseHandleRequest {
    static constexpr Op kOp = Op::CloseHandle;
    uint32_t handle = 0;
    uint32_t kind = kCloseKernelObject;
    using Reply = Empty;
    template <class V> void Visit(V& v) {
        v(handle);
        v(kind);
    }
};

// WriteFile on a handle of the machine (devices take no writes here).
struct WriteFileRequest {
    static constexpr Op kOp = Op::WriteFile;
    uint32_t handle = 0;
    std::vector<uint8_t> data;
    struct Reply {
        uint32_t written = 0;
        template <class V> void Visit(V& v) { v(written); }
    };
    template <class V> void Visit(V& v) {
        v(handle);
        v(data);
    }
};

// --- The registry ----------------------------------------------------------

// `parent` is a key handle or kHkeyLocalMachine; `subkey` is relative to it.
struct RegCreateKeyRequest {
    static constexpr Op kOp = Op::RegCreateKey;
    uint32_t parent = 0;
    std::string subkey;
    uint32_t access = 0;
    struct Reply {
        uint32_t handle = 0;
        uint32_t disposition = 0; // REG_CREATED_NEW_KEY 1, REG_OPENED_EXISTING_KEY 2
        template <class V> void Visit(V& v) {
            v(handle);
            v(disposition);
        }
    };
    template <class V> void Visit(V& v) {
        v(parent);
        v(subkey);
        v(access);
    }
};

struct RegOpenKeyRequest {
    static constexpr Op kOp = Op::RegOpenKey;
    uint32_t parent = 0;
    std::string subkey;
    uint32_t access = 0;
    struct Reply {
        uint32_t handle = 0;
        template <class V> void Visit(V& v) { v(handle); }
    };
    template <class V> void Visit(V& v) {
        v(parent);
        v(subkey);
        v(access);
    }
};

struct RegSetValueRequest {
    static constexpr Op kOp = Op::RegSetValue;
    uint32_t key = 0;
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    using Reply = Empty;
    template <class V> void Visit(V& v) {
        v(key);
        v(name);
        v(type);
        v(data);
    }
};

struct RegQueryValueRequest {
    static constexpr Op kOp = Op::RegQueryValue;
    uint32_t key = 0;
    std::string name;
    struct Reply {
        uint32_t type = 0;
        std::vector<uint8_t> data;
        template <class V> void Visit(V& v) {
            v(type);
            v(data);
        }
    };
    template <class V> void Visit(V& v) {
        v(key);
        v(name);
    }
};

struct RegDeleteValueRequest {
    static constexpr Op kOp = Op::RegDeleteValue;
    uint32_t key = 0;
    std::string name;
    using Reply = Empty;
    template <class V> void Visit(V& v) {
        v(key);
        v(name);
    }
};

struct RegDeleteKeyRequest {
    static constexpr Op kOp = Op::RegDeleteKey;
    uint32_t key = 0;
    std::string subkey;
    using Reply = Empty;
    template <class V> void Visit(V& v) {
        v(key);
        v(subkey);
    }
};

// --- The service control manager -------------------------------------------

struct ServiceStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    template <class V> void Visit(V& v) {
        v(serviceType);
        v(currentState);
        v(controlsAccepted);
        v(win32ExitCode);
        v(serviceSpecificExitCode);
        v(checkPoint);
        v(waitHint);
    }
};

struct HandleReply {
    uint32_t handle = 0;
    template <class V> void Visit(V& v) { v(handle); }
};

struct ScOpenManagerRequest {
    static constexpr Op kOp = Op::ScOpenManager;
    std::string machineName;  // "" for this machine
    std::string databaseName; // "" or "ServicesActive"
    uint32_t access = 0;
    using Reply = HandleReply;
    template <class V> void Visit(V& v) {
        v(machineName);
        v(databaseName);
        v(access);
    }
};

struct ScOpenServiceRequest {
    static constexpr Op kOp = Op::ScOpenService;
    uint32_t manager = 0;
    std::string name;
    uint32_t access = 0;
    using Reply = HandleReply;
    template <class V> void Visit(V& v) {
        v(manager);
        v(name);
        v(access);
    }
};

struct ScCreateServiceRequest {
    static constexpr Op kOp = Op::ScCreateService;
    uint32_t manager = 0;
    std::string name;
    std::string displayName;
    uint32_t access = 0;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPath;
    using Reply = HandleReply;
    template <class V> void Visit(V& v) {
        v(manager);
        v(name);
        v(displayName);
        v(access);
        v(serviceType);
        v(startType);
        v(errorControl);
        v(binaryPath);
    }
};

struct ScServiceRequest {
    uint32_t service = 0;
    template <class V> void Visit(V& v) { v(service); }
};

struct ScStartServiceRequest : ScServiceRequest {
    static constexpr Op kOp = Op::ScStartService;
    using Reply = Empty;
};

struct ScControlServiceRequest {
    static constexpr Op kOp = Op::ScControlService;
    uint32_t service = 0;
    uint32_t control = 0;
    using Reply = ServiceStatus;
    template <class V> void Visit(V& v) {
        v(service);
        v(control);
    }
};

struct ScDeleteServiceRequest : ScServiceRequest {
    static constexpr Op kOp = Op::ScDeleteService;
    using Reply = Empty;
};

struct ScQueryStatusRequest : ScServiceRequest {
    static constexpr Op kOp = Op::ScQueryStatus;
    using Reply = ServiceStatus;
};

// --- The machine's tool ----------------------------------------------------

struct RegistryValueRecord {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    template <class V> void Visit(V& v) {
        v(name);
        v(type);
        v(data);
    }
};

// A key by its Win32 path ("HKLM\SYSTEM\..."): its values and subkey names.
struct RegListKeyRequest {
    static constexpr Op kOp = Op::RegListKey;
    std::string path;
    struct Reply {
        std::string path; // the key's full name, "HKEY_LOCAL_MACHINE\..." in stored case
        std::vector<RegistryValueRecord> values;
        std::vector<std::string> subkeys;
        template <class V> void Visit(V& v) {
            v(path);
            v(values);
            v(subkeys);
        }
    };
    template <class V> void Visit(V& v) { v(path); }
};

struct TextReply {
    std::string text;
    template <class V> void Visit(V& v) { v(text); }
};

struct RegExportRequest {
    static constexpr Op kOp = Op::RegExport;
    using Reply = TextReply; // REGEDIT4 text of the whole hive
    template <class V> void Visit(V&) {}
};

struct RegImportRequest {
    static constexpr Op kOp = Op::RegImport;
    std::string text;
    using Reply = TextReply; // on failure: where the text is malformed
    template <class V> void Visit(V& v) { v(text); }
};

struct RegSetWriteDeniedRequest {
    static constexpr Op kOp = Op::RegSetWriteDenied;
    std::string path;
    uint32_t denied = 0;
    using Reply = Empty;
    template <class V> void Visit(V& v) {
        v(path);
        v(denied);
    }
};

// Marks a Linux process (and the processes it starts) as a limited user's,
// for as long as the asking process lives.
struct LimitChildRequest {
    static constexpr Op kOp = Op::LimitChild;
    uint32_t pid = 0;
    using Reply = Empty;
    template <class V> void Visit(V& v) { v(pid); }
};

struct EventLogTextRequest {
    static constexpr Op kOp = Op::EventLogText;
    uint32_t raw = 0; // 1: add each packet's bytes
    using Reply = TextReply;
    template <class V> void Visit(V& v) { v(raw); }
};

struct HardwareTextRequest {
    static constexpr Op kOp = Op::HardwareText;
    uint32_t trace = 0; // 1: the access trace instead of the inventory
    using Reply = TextReply;
    template <class V> void Visit(V& v) { v(trace); }
};

struct ResetMachineRequest {
    static constexpr Op kOp = Op::ResetMachine;
    std::string reason;
    using Reply = Empty;
    template <class V> void Visit(V& v) { v(reason); }
};

// The reply comes once drivers are unloaded and files saved; the machine
// process ends right after it.
struct ShutdownMachineRequest {
    static constexpr Op kOp = Op::ShutdownMachine;
    using Reply = Empty;
    template <class V> void Visit(V&) {}
};

struct MachineStatsRequest {
    static constexpr Op kOp = Op::MachineStats;
    struct Reply {
        uint32_t processes = 0;
        uint32_t handles = 0;
        uint32_t connections = 0;
        uint32_t daemonPid = 0;
        uint64_t allocations = 0; // heap allocations of the machine process so far
        template <class V> void Visit(V& v) {
            v(processes);
            v(handles);
            v(connections);
            v(daemonPid);
            v(allocations);
        }
    };
    template <class V> void Visit(V&) {}
};

// --- Notices ---------------------------------------------------------------

constexpr uint32_t kNoticeReset = 1;    // the machine was reset: end at once
constexpr uint32_t kNoticeShutdown = 2; // the machine is shutting down: end at once

struct Notice {
    uint32_t kind = 0;
    std::string reason;
    template <class V> void Visit(V& v) {
        v(kind);
        v(reason);
    }
};

} // namespace ntsim::protocol
