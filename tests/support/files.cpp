// Files and folders of the tests; see files.h.
#include "files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace ntsim::testing {

// Gives tests temporary folders and simple text reading. TempFolder falls back to TemporaryBase
// when no base is passed, and an empty TMPDIR counts as unset.
std::string TemporaryBase() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] != '\0' ? base : "/tmp";
}

TempFolder::TempFolder(const std::string& prefix, const std::string& base)
    : base_(base.empty() ? TemporaryBase() : base) {
    std::string pattern = base_ + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real name only after success.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // "a\r\n\nb\n" gives "a", "" and "b": blank lines stay, and a final line end adds none.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace ntsim::testing
