// Locations of the two builds' binaries; see windows_binaries.h.
#include "windows_binaries.h"

#include <cstdlib>
#include <filesystem>

namespace windows {

namespace {

// Every binary the Windows build must deliver.
const char* const kDeliverables[] = {"Zellmark.sys", "ZELPAX.dll",   "korvane.dll",
                                     "zelsetup.exe", "wdogdemo.exe", "portio.exe"};

} // namespace

std::string WindowsBinDir() {
    return std::string(ZELLMARK_WINDOWS_BUILD_DIR) + "/bin";
}

std::string WindowsBinary(const std::string& name) {
    return WindowsBinDir() + "/" + name;
}

// Joins the path without checking that the file exists, so callers test for it themselves;
// "tests/testhal/hal.dll" lands beside bin/, not in it.
std::string WindowsBuildFile(const std::string& relative) {
    return std::string(ZELLMARK_WINDOWS_BUILD_DIR) + "/" + relative;
}

std::string HostBinary(const std::string& name) {
    const std::string path = std::string(ZELLMARK_HOST_BIN_DIR) + "/" + name;
    return std::filesystem::exists(path) ? path : std::string();
}

std::string SourcePath(const std::string& relative) {
    return std::string(ZELLMARK_SOURCE_DIR) + "/" + relative;
}

bool SkipRequested() {
    const char* skip = std::getenv("ZELLMARK_SKIP_WINDOWS");
    // The null test must come first, since a std::string cannot be built from null; values such as
    // "0" or "true" do not skip.
    return skip != nullptr && std::string(skip) == "1";
}

// GTEST_SKIP and FAIL return from this function only, so an overriding SetUp that calls it must
// check IsSkipped and HasFatalFailure before going on.
void WindowsBuildTest::SetUp() {
    std::string missing;
    // Gathers every absent name before reporting: without korvane.dll and portio.exe, missing
    // becomes "korvane.dll, portio.exe".
    for (const char* name : kDeliverables) {
        if (!std::filesystem::exists(WindowsBinary(name))) {
            missing += std::string(missing.empty() ? "" : ", ") + name;
        }
    }
    if (missing.empty()) {
        return;
    }
    const std::string why = "the Windows build in " + std::string(ZELLMARK_WINDOWS_BUILD_DIR) +
                            " lacks " + missing +
                            ": build it first (cmake --preset windows && cmake --build "
                            "build/windows), or set ZELLMARK_SKIP_WINDOWS=1 to skip these tests";
    // Asked only once something is missing, so the variable does not skip tests when the build is
    // complete.
    if (SkipRequested()) {
        GTEST_SKIP() << why;
    }
    FAIL() << why;
}

} // namespace windows
