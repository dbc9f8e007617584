// The NT facts that the parts of the host layer share, each once: the
// registry's bounds, the settings of the service database with the words
// that sc has for them, and NT's access rights. What calls return is in
// ntsim/errors.h, the text helpers are in ntsim/text.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntsim {

// --- The registry's bounds -------------------------------------------------

// As NT's: a key lies at most 512 levels below its root, a key's name has
// at most 255 characters and a value's 16383; a value's data, bounded on NT
// by memory only, at most 1 MiB here. Writes beyond them fail with
// ERROR_INVALID_PARAMETER and change nothing.
constexpr size_t kRegistryMaxKeyDepth = 512;
constexpr size_t kRegistryMaxKeyNameLength = 255;
constexpr size_t kRegistryMaxValueNameLength = 16383;
constexpr size_t kRegistryMaxValueDataSize = 1u << 20;

// --- The service database --------------------------------------------------

// A setting of a service's key (Type, Start, ErrorControl), with the word
// that sc takes for it and the name that sc shows of it.
struct ServiceSetting {
    uint32_t value;
    const char* word;
    const char* name;
};

constexpr uint32_t kServiceKernelDriver = 1;
constexpr uint32_t kServiceFileSystemDriver = 2;
inline constexpr ServiceSetting kServiceTypes[] = {
    {kServiceKernelDriver, "kernel", "KERNEL_DRIVER"},
    {kServiceFileSystemDriver, "filesys", "FILE_SYSTEM_DRIVER"},
};

// A driver whose Start is at most kServiceAutoStart starts with the machine.
constexpr uint32_t kServiceBootStart = 0;
constexpr uint32_t kServiceSystemStart = 1;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceDisabled = 4;
inline constexpr ServiceSetting kServiceStartTypes[] = {
    {kServiceBootStart, "boot", "BOOT_START"},  {kServiceSystemStart, "system", "SYSTEM_START"},
    {kServiceAutoStart, "auto", "AUTO_START"},  {kServiceDemandStart, "demand", "DEMAND_START"},
    {kServiceDisabled, "disabled", "DISABLED"},
};

constexpr uint32_t kServiceErrorCritical = 3; // the highest ErrorControl
inline constexpr ServiceSetting kServiceErrorControls[] = {
    {0, "ignore", "IGNORE"},
    {1, "normal", "NORMAL"},
    {2, "severe", "SEVERE"},
    {kServiceErrorCritical, "critical", "CRITICAL"},
};

// --- Access rights ---------------------------------------------------------

// The standard and generic rights of NT's access masks; each kind of object
// adds its own specific rights in the low 16 bits.
constexpr uint32_t kDelete = 0x00010000;
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWriteOwner = 0x00080000;
constexpr uint32_t kMaximumAllowed = 0x02000000;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;

} // namespace ntsim
