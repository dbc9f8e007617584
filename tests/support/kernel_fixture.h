// A GoogleTest fixture that boots one machine's kernel in the test's own
// process: with the default board unless the test names another
// (MachineBoard, or Boot before it loads anything), and helpers to write
// service keys and to load a driver file that lies beside the test program.
// At the end of each test it unloads the drivers that are still loaded and
// fails the test when the verifier found anything.
//
// Header-only, for the tests of the kernel and of the drivers (target
// `ntsim_kernel_fixture`).
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ntsim/kernel.h"

namespace ntsim::testing {

// The folder of the running test program, where the build puts the driver
// files too.
inline std::string BinaryDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string full(path, static_cast<size_t>(length));
    return full.substr(0, full.find_last_of('/'));
}

inline std::string BinaryPath(const std::string& fileName) {
    return BinaryDirectory() + "/" + fileName;
}

inline std::u16string Wide(const std::string& text) {
    std::u16string wide;
    for (char c : text) {
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<name>".
inline std::string ServiceKey(const std::string& name) {
    return "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + name;
}

inline RegistryValue DwordValue(const std::string& name, uint32_t value) {
    return {name,
            4 /* REG_DWORD */,
            {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)}};
}

inline RegistryValue StringValue(const std::string& name, const std::string& text) {
    RegistryValue value{name, 1 /* REG_SZ */, {text.begin(), text.end()}};
    value.data.push_back(0);
    return value;
}

class KernelTest : public ::testing::Test {
protected:
    // The board of the machine; a test overrides it to describe its own.
    virtual BoardDescription MachineBoard() { return DefaultBoard(); }

    void TearDown() override {
        if (!kernel_) {
            return;
        }
        UnloadDrivers();
        for (const std::string& violation : kernel_->Violations()) {
            ADD_FAILURE() << "verifier: " << violation;
        }
        kernel_.reset();
    }

    // Unloads what is still loaded at the end of a test; a fixture that
    // expects more of an unload checks it here.
    virtual void UnloadDrivers() {
        for (const DriverInfo& driver : kernel_->Drivers()) {
            kernel_->UnloadDriver(driver.name);
        }
    }

    // The machine boots before the test runs: the kernel's routines, which
    // a test may call directly, work on the kernel that runs.
    void SetUp() override { kernel_ = std::make_unique<Kernel>(MachineBoard()); }

    // Boots the machine anew on `board`, before anything has been loaded.
    void Boot(BoardDescription board) {
        ASSERT_TRUE(!kernel_ || kernel_->Drivers().empty());
        kernel_.reset();
        kernel_ = std::make_unique<Kernel>(std::move(board));
    }

    // The machine's kernel; after a test has shut it down (kernel_.reset()),
    // a new one booted on MachineBoard().
    Kernel& kernel() {
        if (!kernel_) {
            kernel_ = std::make_unique<Kernel>(MachineBoard());
        }
        return *kernel_;
    }
    // Creates the service key of `name` with the given values.
    void WriteServiceKey(const std::string& name, const std::vector<RegistryValue>& values,
                         const std::string& subkey = "") {
        std::string path = ServiceKey(name) + (subkey.empty() ? "" : "\\" + subkey);
        ASSERT_EQ(kernel().registry().CreateKey(path), 0u) << path;
        for (const RegistryValue& value : values) {
            ASSERT_EQ(kernel().registry().SetValue(path, value), 0u) << value.name;
        }
    }

    // Loads the driver file `fileName` (beside the test program) as service `name`.
    Status Load(const std::string& name, const std::string& fileName) {
        return kernel().LoadDriver(name, BinaryPath(fileName), Wide(ServiceKey(name)));
    }

    // The verifier's findings so far, which the test expects; they are
    // cleared, so that only unexpected findings fail the test.
    std::vector<std::string> TakeViolations() {
        std::vector<std::string> violations = kernel().Violations();
        kernel().ClearViolations();
        return violations;
    }

    // True when exactly one finding was made and it contains `fragment`;
    // the findings are cleared.
    ::testing::AssertionResult OneViolationContaining(const std::string& fragment) {
        std::vector<std::string> violations = TakeViolations();
        if (violations.size() == 1 && violations[0].find(fragment) != std::string::npos) {
            return ::testing::AssertionSuccess();
        }
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "expected one finding containing \"" << fragment << "\", got "
                << violations.size() << ":";
        for (const std::string& violation : violations) {
            failure << "\n  " << violation;
        }
        return failure;
    }

    std::unique_ptr<Kernel> kernel_;
};

} // namespace ntsim::testing
