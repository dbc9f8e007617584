// A fresh 32-bit Wine prefix for one group of tests: created under a
// temporary folder, never the user's own ~/.wine, and removed with its
// wineserver at the end. Wine is Debian's (packages wine and wine32).
#pragma once

#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace windows {

// One registry value as Wine's "reg export" writes it.
struct RegistryValue {
    uint32_t type = 0; // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4, ...
    std::vector<uint8_t> data;
};
using RegistryKey = std::map<std::string, RegistryValue>;

class WinePrefix {
public:
    // Boots a new prefix; on failure returns null and says why in `error`.
    static std::unique_ptr<WinePrefix> Create(std::string& error);
    ~WinePrefix();
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;

    // The prefix's C:\windows\system32, as a Unix path.
    std::string SystemFolder() const;
    // The prefix itself (WINEPREFIX).
    std::string Path() const;
    // The environment in which every Wine program of the prefix runs.
    std::vector<std::string> Environment(const std::string& debugChannels = "-all") const;
    // Ends every process of the prefix and its wineserver; the next program
    // starts them anew, with its own environment.
    void Stop();
    // Keeps the wineserver up between programs until Stop(): Wine ends its
    // services, and so a started driver, when the wineserver goes.
    void KeepServerRunning();

    // Starts the prefix's Wine session (services.exe and the drivers it
    // starts) with a first program whose output, and so that of every
    // process of the session that has no other, is appended to `logFile`:
    // Wine's log of the session. Call after KeepServerRunning().
    void StartSession(const std::string& logFile);

    // A folder of the test group's own, outside the prefix, for programs.
    std::string Folder(const std::string& name) const;

    // Runs `wine <program> <arguments>` in `workingDirectory`; the Wine debug
    // channels are off unless `debugChannels` names some (WINEDEBUG syntax).
    RunResult Run(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& input = "", const std::string& workingDirectory = "",
                  double timeoutSeconds = 120, const std::string& debugChannels = "-all");

    // Starts `wine <program> <arguments>` to keep running until released.
    std::unique_ptr<HeldProgram> Hold(const std::string& program,
                                      const std::vector<std::string>& arguments);

    // The values of one registry key (a path under HKEY_LOCAL_MACHINE), read
    // back through Wine's reg.exe; false when the key does not exist.
    bool ReadKey(const std::string& machineKey, RegistryKey& values, std::string& error);

private:
    explicit WinePrefix(std::unique_ptr<TempFolder> root);

    std::unique_ptr<TempFolder> root_;
};

// Parses the text of a .reg file (UTF-16 with byte-order mark, as reg.exe
// exports it) into the values of each key, by key path.
bool ParseRegFile(const std::string& utf16File, std::map<std::string, RegistryKey>& keys,
                  std::string& error);

// The bytes of an 8-bit text as the registry stores a string value: UTF-16,
// with its terminating zero.
std::vector<uint8_t> RegistryString(const std::string& text);

// A group of tests that shares one fresh prefix, made once for the group
// when the Windows binary it runs (Group::kBinary) has been built.
template <class Group> class WinePrefixGroup : public WindowsBuildTest {
protected:
    static void SetUpTestSuite() {
        if (std::filesystem::exists(WindowsBinary(Group::kBinary))) {
            prefix_ = WinePrefix::Create(prefixError_);
        }
    }
    static void TearDownTestSuite() { prefix_.reset(); }

    void SetUp() override {
        WindowsBuildTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(prefix_) << prefixError_;
    }

    static inline std::unique_ptr<WinePrefix> prefix_;
    static inline std::string prefixError_;
};

} // namespace windows
