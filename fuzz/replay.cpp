// The plain program around a fuzz target, for the ordinary test run: it feeds
// every file of the folders (or the files) named on its command line to the
// target once, without the fuzzer, and fails when the target's own end check
// fails. A crash or an abort of the target fails the test by itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// A target that has something to check over all of its inputs (which
// outcomes they reached) defines this; non-zero fails the run.
extern "C" int FuzzReplayFinished() __attribute__((weak));

namespace {

bool RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path place(argv[i]);
        std::error_code error;
        if (std::filesystem::is_regular_file(place, error)) {
            if (!RunFile(place)) {
                return 1;
            }
            ++inputs;
            continue;
        }
        if (!std::filesystem::is_directory(place, error)) {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 1;
        }
        // In name order, so that a failing input is found again the same way.
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(place)) {
            // Dot files (.gitkeep of an empty folder) are not inputs.
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path& file : files) {
            if (!RunFile(file)) {
                return 1;
            }
            ++inputs;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs\n", inputs);
    if (FuzzReplayFinished != nullptr && FuzzReplayFinished() != 0) {
        return 1;
    }
    return 0;
}
