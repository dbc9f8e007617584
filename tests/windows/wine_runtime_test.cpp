// The start-up code and helpers of the Windows build that no shipped binary
// uses yet, under Wine: runtime_probe.exe's static constructors and
// destructors as our start-up code walks the linker's lists, those of a
// library around its DllMain, and the stack probe that gcc calls before a
// frame of a page or more.
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class WineRuntime : public windows::WinePrefixGroup<WineRuntime> {
public:
    // Inside the build folder, beside bin/.
    static constexpr const char* kBinary = "../tests/bin/runtime_probe.exe";

protected:
    static windows::RunResult Probe(const std::vector<std::string>& arguments) {
        return prefix_->Run(windows::WindowsBuildFile("tests/bin/runtime_probe.exe"), arguments, "",
                            prefix_->Folder("runtime"), 60);
    }
};

// gcc puts a constructor of priority p into .ctors.(65535 - p) and one
// without a priority into .ctors; the linker lays out -1, .ctors, the
// .ctors.* sorted by name, 0. Walked from the last entry to the first, the
// constructors run by priority, lowest first, before those without one; of
// these, the later unit's run first, as the toolchain's own start-up code
// runs them, and a unit's objects in the order of their definitions.
// Destructors run the other way round.
TEST_F(WineRuntime, ConstructorsRunByPriorityAndDestructorsTheOtherWayRound) {
    const windows::RunResult result = Probe({"constructors"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "first unit: constructor 101\r\n"
                          "second unit: constructor 150\r\n"
                          "first unit: constructor 200\r\n"
                          "second unit: object 1\r\n"
                          "second unit: object 2\r\n"
                          "first unit: object 1\r\n"
                          "first unit: object 2\r\n"
                          "first unit: constructor\r\n"
                          "main\r\n"
                          "first unit: destructor\r\n"
                          "second unit: destructor\r\n"
                          "first unit: destructor 200\r\n"
                          "second unit: destructor 150\r\n"
                          "first unit: destructor 101\r\n");
}

// A library's start-up code runs its constructors once, before DllMain
// sees the process attach, and its destructors once, after DllMain has seen
// the process detach, whether the library is unloaded or the process ends;
// threads that come and go change nothing. When DllMain refuses the attach,
// the destructors run at once, and not again for the detach that the loader
// sends after the refusal (which DllMain sees, as Windows documents).
// The destructors of the library's static objects are the library's own
// too: they run with the others, the last object made first (a function's
// static object, made later, before the destructors; those made with the
// constructors after them, as in a program), and never after the library
// is gone, when the process ends.
TEST_F(WineRuntime, LibraryConstructorsRunBeforeDllMainAndDestructorsAfterIt) {
    const std::string constructors = "library: constructor 101\r\n"
                                     "library: object\r\n"
                                     "library: object 1\r\n"
                                     "library: object 2\r\n"
                                     "library: constructor\r\n";
    const std::string destructors = "library: destructor\r\n"
                                    "library: destructor 101\r\n"
                                    "library: object 2 destroyed\r\n"
                                    "library: object 1 destroyed\r\n";
    const std::string whileLoaded = "program: loaded\r\n"
                                    "DllMain: thread attach\r\n"
                                    "library: local object\r\n"
                                    "program: thread runs\r\n"
                                    "DllMain: thread detach\r\n"
                                    "program: thread ended\r\n";
    const std::string localDestroyed = "library: local object destroyed\r\n";
    const struct {
        const char* how;
        std::string expected;
    } cases[] = {
        {"unload", "program: loading\r\n" + constructors + "DllMain: process attach\r\n" +
                       whileLoaded + "program: unloading\r\n" + "DllMain: process detach\r\n" +
                       localDestroyed + destructors + "program: unloaded\r\n"},
        {"keep", "program: loading\r\n" + constructors + "DllMain: process attach\r\n" +
                     whileLoaded + "program: ends\r\n" +
                     "DllMain: process detach, process ending\r\n" + localDestroyed + destructors},
        {"refuse", "program: loading\r\n" + constructors + "DllMain: process attach, refused\r\n" +
                       destructors + "DllMain: process detach\r\n" + "program: not loaded\r\n"},
    };
    for (const auto& [how, expected] : cases) {
        const windows::RunResult result = Probe({"library", how});
        EXPECT_EQ(result.exitCode, 0) << how << ": " << result.err;
        EXPECT_EQ(result.out, expected) << how;
    }
}

// Windows commits a stack one guard page at a time, so the probe must touch
// every page of a new frame, from the top down, and skip none: a frame of
// n pages writes exactly the n pages below the stack pointer, none above
// it, and leaves EAX (the size), ECX and the stack pointer as they were.
TEST_F(WineRuntime, StackProbeTouchesEveryPageOfTheFrame) {
    const unsigned long sizes[] = {4095, 4096, 4097, 8191, 8192, 8193, 12288, 20000, 65536, 200000};
    std::vector<std::string> arguments = {"stack"};
    std::string expected;
    for (unsigned long size : sizes) {
        arguments.push_back(std::to_string(size));
        expected += std::to_string(size) + ":";
        for (unsigned long page = 1; page <= (size + 4095) / 4096; ++page) {
            expected += " " + std::to_string(page);
        }
        expected += ", registers kept\r\n";
    }
    const windows::RunResult result = Probe(arguments);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

} // namespace
