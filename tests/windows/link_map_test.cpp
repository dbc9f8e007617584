// What went into each Windows binary, from its link map: files of this build
// and of its sources only (the compiled sources, the start-up code and
// helpers of windows/runtime, the import libraries that the build
// writes of the system DLLs and that the linker writes of our own DLLs, the
// export definitions), and nothing of the toolchain's: no object, no
// library, not even an import library of a system DLL. The toolchain's files
// reach a link only through gcc's library search, by absolute paths of its
// own; the build names its files relative to the folder of the link.
#include "pe_image.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class LinkMap : public windows::WindowsBuildTest {};

struct Binary {
    const char* file; // in the Windows build
    const char* map;  // in maps/ of the Windows build
};

// The shipped binaries and those that the Wine groups run beside them.
const Binary kBinaries[] = {
    {"bin/Zellmark.sys", "zellmark.map"},
    {"bin/ZELPAX.dll", "zelpax.map"},
    {"bin/korvane.dll", "korvane.map"},
    {"bin/zelsetup.exe", "zelsetup.map"},
    {"bin/wdogdemo.exe", "wdogdemo.map"},
    {"bin/portio.exe", "portio.map"},
    {"tests/testhal/hal.dll", "testhal.map"},
    {"winekit/hal.dll", "porthal.map"},
    {"tests/bin/callconv_probe.exe", "callconv_probe.map"},
    {"tests/bin/service_holder.exe", "service_holder.map"},
    {"tests/bin/protocol_client.exe", "protocol_client.map"},
    {"tests/bin/roundtrip_client.exe", "roundtrip_client.map"},
};

// What the linker makes by itself and names so: a DLL's export table and
// its relocations.
const char kLinkerOwn[] = "dll stuff";

// A folder as a plain path: normalised, without a trailing separator.
fs::path Folder(const std::string& path) {
    const fs::path normal = fs::path(path).lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

fs::path BuildFolder() {
    return Folder(windows::WindowsBuildFile(""));
}

// Whether a file lies in the build folder or in the sources (which hold the
// export definitions).
bool Ours(const fs::path& path) {
    for (const fs::path& folder : {BuildFolder(), Folder(windows::SourcePath(""))}) {
        const fs::path relative = path.lexically_normal().lexically_relative(folder);
        if (!relative.empty() && *relative.begin() != "..") {
            return true;
        }
    }
    return false;
}

// The files that a link map says were loaded, in order.
std::vector<std::string> LoadedFiles(const std::string& map) {
    std::ifstream in(map);
    std::vector<std::string> loaded;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("LOAD ", 0) == 0) {
            loaded.push_back(line.substr(5));
        }
    }
    return loaded;
}

// The folder that a link ran in, to which the map's relative paths refer:
// the one of the build that holds the first of them (the binary's own
// objects).
fs::path LinkFolder(const std::vector<std::string>& loaded) {
    for (const std::string& file : loaded) {
        if (file == kLinkerOwn || fs::path(file).is_absolute()) {
            continue;
        }
        std::error_code error;
        for (fs::recursive_directory_iterator
                 it(BuildFolder(), fs::directory_options::skip_permission_denied, error),
             end;
             !error && it != end; it.increment(error)) {
            if (it->is_directory(error) && fs::exists(it->path() / file, error)) {
                return it->path();
            }
        }
        break;
    }
    return {};
}

// Every file that the map names by an absolute path, wherever it names it
// (loaded, as an archive of included members, beside a placed or discarded
// section), and not one of the build folder or of the sources; each once.
std::string ForeignAbsolutePaths(const std::string& map) {
    std::ifstream in(map);
    const std::regex absolute("(^|[\\s(])(/[^\\s()]+)");
    std::set<std::string> foreign;
    std::string line;
    while (std::getline(in, line)) {
        for (std::sregex_iterator it(line.begin(), line.end(), absolute), end; it != end; ++it) {
            const std::string path = (*it)[2];
            if (path != "/DISCARD/" && !Ours(path)) {
                foreign.insert(path);
            }
        }
    }
    std::string text;
    for (const std::string& path : foreign) {
        text += path + "\n";
    }
    return text;
}

// The toolchain's libraries, its start-up objects and libgcc would all be
// named here; the map of every Windows binary, also of one that is not
// listed above, is checked.
TEST_F(LinkMap, OnlyFilesOfTheBuildAndItsSourcesGoIn) {
    std::vector<std::string> maps;
    for (const Binary& binary : kBinaries) {
        EXPECT_TRUE(fs::exists(windows::WindowsBuildFile(binary.file))) << binary.file;
        const std::string map = windows::WindowsBuildFile(std::string("maps/") + binary.map);
        EXPECT_TRUE(fs::exists(map)) << "no link map " << map;
        maps.push_back(map);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(BuildFolder() / "maps")) {
        if (entry.path().extension() == ".map" &&
            std::find(maps.begin(), maps.end(), entry.path().string()) == maps.end()) {
            maps.push_back(entry.path().string());
        }
    }
    for (const std::string& map : maps) {
        SCOPED_TRACE(map);
        const std::vector<std::string> loaded = LoadedFiles(map);
        ASSERT_FALSE(loaded.empty()) << "the map loads nothing: it is not read right";
        const fs::path linkFolder = LinkFolder(loaded);
        ASSERT_FALSE(linkFolder.empty()) << "no folder of the build holds " << loaded.front();
        std::ostringstream foreign;
        for (const std::string& file : loaded) {
            const fs::path path = fs::path(file).is_absolute() ? fs::path(file) : linkFolder / file;
            if (file != kLinkerOwn && !Ours(path)) {
                foreign << file << "\n";
            }
        }
        EXPECT_EQ(foreign.str(), "") << "loaded from outside the build and its sources";
        EXPECT_EQ(ForeignAbsolutePaths(map), "") << "named from outside the build and its sources";
    }
}

// No binary carries unwind or exception tables: nothing of ours makes them,
// and nothing in the binaries would use them.
TEST_F(LinkMap, NoBinaryHasAnUnwindSection) {
    for (const Binary& binary : kBinaries) {
        SCOPED_TRACE(binary.file);
        const pe::Image image = pe::Image::Load(windows::WindowsBuildFile(binary.file));
        for (const pe::Section& section : image.sections()) {
            for (const char* unwind : {".eh_fram", ".pdata", ".xdata", ".gcc_exc"}) {
                EXPECT_NE(section.name.rfind(unwind, 0), 0u) << section.name;
            }
        }
    }
}

} // namespace
