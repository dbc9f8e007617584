// Where the tests find the binaries of the Windows build and of the host
// build, and the rule for a missing Windows build: the tests fail, unless
// ZELLMARK_SKIP_WINDOWS=1 asks to skip them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "process.h"

namespace windows {

// The runner and folders of every test group (tests/support), by their
// names here.
using ntsim::testing::HeldOptions;
using ntsim::testing::HeldProgram;
using ntsim::testing::ReadWholeFile;
using ntsim::testing::RunInEnvironment;
using ntsim::testing::RunResult;
using ntsim::testing::SplitLines;
using ntsim::testing::TempFolder;

// The folder of the Windows build's binaries (<build dir>/bin).
std::string WindowsBinDir();
// A file of the Windows build: <build dir>/bin/<name>.
std::string WindowsBinary(const std::string& name);
// Any file of the Windows build, by its path inside the build folder.
std::string WindowsBuildFile(const std::string& relative);
// A program or library of the host build, or "" when it is not there.
std::string HostBinary(const std::string& name);
// A file of the source tree.
std::string SourcePath(const std::string& relative);

// Whether ZELLMARK_SKIP_WINDOWS=1 is set.
bool SkipRequested();

// Fixture of every test that needs the Windows build: skips or fails at set-up
// with a clear message when the build's folder or one of its binaries is
// missing.
class WindowsBuildTest : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace windows
