// The machine's registry: one hive of keys with typed values, named by full
// paths "\Registry\Machine\SYSTEM\..." (names compare without letter case,
// and keep the case they were created with), in memory. Whoever keeps it on
// disk (the machine process's registry store) does so through its one hook;
// its text form is in ntsim/regedit4.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ntsim {

struct RegistryValue {
    std::string name; // "" is the key's default value
    uint32_t type;    // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4, REG_MULTI_SZ 7, ...
    std::vector<uint8_t> data; // as stored: REG_SZ and REG_EXPAND_SZ are 8-bit text with their zero
};

// A key with its values, as Registry::Keys lists them.
struct RegistryKeyContents {
    std::string path; // "\Registry\Machine\..."
    std::vector<RegistryValue> values;
};

// A value as Registry::ForEachKey shows it: valid during the call only.
struct RegistryValueView {
    std::string_view name;
    uint32_t type;
    std::span<const uint8_t> data;
};

// One change of Registry::Apply. DeleteKey takes the key with everything
// below it; changes of a key that does not exist are skipped.
struct RegistryChange {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    std::string keyPath;
    RegistryValue value; // SetValue: the value; DeleteValue: its name
};

// Who writes. A key whose writes are refused (SetWriteDenied) stands for a
// key whose permissions deny write access to the programs of the machine;
// the machine's own components, its service control manager above all, act
// as the system and are not refused.
enum class RegistryWriter { Program, System };

// The hive's bounds are NT's (ntsim/platform.h: kRegistryMax...).

// Results are Win32 error codes (0 success, 2 not found, 5 access denied, ...).
class Registry {
public:
    Registry();

    // Creates the key and its missing parents. `created` tells whether it was new.
    uint32_t CreateKey(const std::string& path, bool* created = nullptr,
                       RegistryWriter writer = RegistryWriter::Program);
    bool KeyExists(const std::string& path) const;
    // Deletes a key that has no subkeys (5 when it has: as RegDeleteKey on NT).
    uint32_t DeleteKey(const std::string& path, RegistryWriter writer = RegistryWriter::Program);
    // Deletes a key with everything below it.
    uint32_t DeleteTree(const std::string& path, RegistryWriter writer = RegistryWriter::Program);

    uint32_t SetValue(const std::string& keyPath, const RegistryValue& value,
                      RegistryWriter writer = RegistryWriter::Program);
    std::optional<RegistryValue> QueryValue(const std::string& keyPath,
                                            const std::string& name) const;
    uint32_t DeleteValue(const std::string& keyPath, const std::string& name,
                         RegistryWriter writer = RegistryWriter::Program);

    // Values in the order they were first set; subkey names in creation order.
    std::vector<RegistryValue> Values(const std::string& keyPath) const;
    std::vector<std::string> Subkeys(const std::string& keyPath) const;
    // The stored name of the subkey `name` of the key (any letter case).
    std::optional<std::string> StoredName(const std::string& keyPath,
                                          const std::string& name) const;

    // A key whose writes are refused (values set or deleted, subkeys created
    // or deleted below it) with ERROR_ACCESS_DENIED, as a key whose
    // permissions deny the programs write access. Inherited by its subkeys;
    // it goes with the key when the key is deleted. Writes of
    // RegistryWriter::System pass.
    uint32_t SetWriteDenied(const std::string& path, bool denied);
    bool IsWriteDenied(const std::string& path) const;

    // A key of the system that no writer deletes (ERROR_ACCESS_DENIED), as
    // the hive roots: neither it nor a key above it can go.
    uint32_t SetKept(const std::string& path);
    // Whether the key, or a key below it, is kept (or a root).
    bool HoldsKept(const std::string& path) const;

    // Every key below the roots ("\Registry\Machine", "\Registry\User"),
    // parents before their subkeys and subkeys in creation order, read at
    // one moment.
    std::vector<RegistryKeyContents> Keys() const;
    // The same keys in the same order, shown one at a time to `visit`
    // without copying the hive (its lock is held throughout: `visit` must
    // not call the registry).
    using KeyVisitor =
        std::function<void(std::string_view path, std::span<const RegistryValueView> values)>;
    void ForEachKey(const KeyVisitor& visit) const;
    // Applies the changes in order as one step, with one change
    // notification: all of them, or none when one is refused (then
    // `refused` is its index) or the change cannot be kept. With `skip`, a
    // refused change is left out (its index added there) instead.
    uint32_t Apply(const std::vector<RegistryChange>& changes,
                   RegistryWriter writer = RegistryWriter::System, size_t* refused = nullptr,
                   std::vector<size_t>* skip = nullptr);
    // The same for changes that `next` makes one at a time (a text being
    // read), each into the one change it is given; it ends them with End,
    // or with Fail, and then nothing changes and the result is
    // ERROR_INVALID_DATA (`refused` the number of changes it had made).
    // `next` is called with the hive's lock held: it must not call the registry.
    enum class Next { Change, End, Fail };
    using ChangeSource = std::function<Next(RegistryChange* change)>;
    uint32_t Apply(const ChangeSource& next, RegistryWriter writer = RegistryWriter::System,
                   size_t* refused = nullptr, std::vector<size_t>* skip = nullptr);

    // The hive's one hook, for whoever keeps it (the machine's registry
    // store): called with what each change was, as Apply repeats it (every
    // change of an Apply that took effect), once the change took effect,
    // with the hive's lock released while the next change waits, so in the
    // order of the changes. A result other than 0 (the change could not be
    // kept) undoes the change, and the write fails with that Win32 error.
    using ChangeHook = std::function<uint32_t(const std::vector<RegistryChange>&)>;
    void SetChangeHook(ChangeHook hook);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "HKLM\SYSTEM\X" or "HKEY_LOCAL_MACHINE\SYSTEM\X" -> "\Registry\Machine\SYSTEM\X";
// nullopt for another root.
std::optional<std::string> RegistryPathFromWin32(const std::string& win32Path);
// "\Registry\Machine\SYSTEM\X" -> "HKEY_LOCAL_MACHINE\SYSTEM\X".
std::string Win32PathFromRegistry(const std::string& registryPath);

} // namespace ntsim
