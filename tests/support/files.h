// Files and folders of the tests: a fresh folder under $TMPDIR that goes
// with everything in it, and a file's bytes and a text's lines.
#pragma once

#include <string>
#include <vector>

namespace ntsim::testing {

// A fresh folder under $TMPDIR (or /tmp) named `prefix`.XXXXXX, removed with
// everything in it when the object goes; `base`, when given, is where it is
// made instead. A folder that cannot be made throws std::runtime_error.
class TempFolder {
public:
    explicit TempFolder(const std::string& prefix, const std::string& base = "");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string base_;
    std::string path_;
};

// The folder that tests make their folders in: $TMPDIR, or /tmp.
std::string TemporaryBase();

// The whole of a file ("" when it cannot be read), and a text's lines
// without their line ends (LF or CR LF).
std::string ReadWholeFile(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);

} // namespace ntsim::testing
