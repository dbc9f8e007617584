// The distribution archive of the Windows build, unpacked as a user would:
// its list of files, the binaries as built, the read-me and the Visual Basic
// module with CR LF line ends, headers that a C89 compiler takes with the
// Windows types only, the Visual Basic declarations against the exports, and
// a C program linked with the import library that runs under Wine.
#include "pe_image.h"
#include "process.h"
#include "wine_prefix.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

using windows::ProcessResult;

const std::vector<std::string> kEnvironment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

ProcessResult RunTool(const std::vector<std::string>& argv, const std::string& folder) {
    return windows::RunProcess(argv, kEnvironment, "", folder, 120);
}

// The lines of a text that do not end in CR LF, or that hold a lone CR, by number.
std::vector<int> LinesWithoutCrLf(const std::string& text) {
    std::vector<int> bad;
    int number = 1;
    size_t start = 0;
    while (start < text.size()) {
        const size_t feed = text.find('\n', start);
        const std::string line =
            text.substr(start, feed == std::string::npos ? std::string::npos : feed - start + 1);
        const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
        if (!crlf || line.find('\r') != line.size() - 2) {
            bad.push_back(number);
        }
        if (feed == std::string::npos) {
            break;
        }
        start = feed + 1;
        ++number;
    }
    return bad;
}

class Distribution : public windows::WinePrefixGroup<Distribution> {
public:
    static constexpr const char* kBinary = "ZELPAX.dll";

protected:
    static void SetUpTestSuite() {
        WinePrefixGroup<Distribution>::SetUpTestSuite();
        unpacked_ = std::make_unique<windows::TempFolder>("zellmark-dist");
        const ProcessResult unpack = windows::RunProcess(
            {CMAKE_COMMAND, "-E", "tar", "xf", windows::WindowsBuildFile("dist/Zellmark.zip")},
            kEnvironment, "", unpacked_->path(), 60);
        unpackError_ = unpack.exitCode == 0 ? "" : unpack.out + unpack.err;
    }
    static void TearDownTestSuite() {
        unpacked_.reset();
        WinePrefixGroup<Distribution>::TearDownTestSuite();
    }
    void SetUp() override {
        WinePrefixGroup<Distribution>::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(unpackError_, "") << "cannot unpack dist/Zellmark.zip";
    }

    static std::string Unpacked(const std::string& relative) {
        return unpacked_->path() + "/Zellmark/" + relative;
    }

    static inline std::unique_ptr<windows::TempFolder> unpacked_;
    static inline std::string unpackError_;
};

TEST_F(Distribution, HoldsTheDeliverablesTheReadMeAndTheSdk) {
    const ProcessResult list = RunTool(
        {CMAKE_COMMAND, "-E", "tar", "tf", windows::WindowsBuildFile("dist/Zellmark.zip")}, "/");
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.out, "Zellmark/README.TXT\n"
                        "Zellmark/Zellmark.sys\n"
                        "Zellmark/ZELPAX.dll\n"
                        "Zellmark/korvane.dll\n"
                        "Zellmark/zelsetup.exe\n"
                        "Zellmark/wdogdemo.exe\n"
                        "Zellmark/portio.exe\n"
                        "Zellmark/SDK/zelpax.h\n"
                        "Zellmark/SDK/korvane.h\n"
                        "Zellmark/SDK/ZELPAX.lib\n"
                        "Zellmark/SDK/korvane.lib\n"
                        "Zellmark/SDK/ZELPAX.bas\n");
    for (const char* binary : {"Zellmark.sys", "ZELPAX.dll", "korvane.dll", "zelsetup.exe",
                               "wdogdemo.exe", "portio.exe"}) {
        EXPECT_TRUE(ReadFile(Unpacked(binary)) == ReadFile(windows::WindowsBinary(binary)))
            << binary << " differs from the build's";
    }
    // The SDK's headers are the ones the sources use.
    EXPECT_EQ(ReadFile(Unpacked("SDK/zelpax.h")), ReadFile(windows::SourcePath("zelpax/zelpax.h")));
    EXPECT_EQ(ReadFile(Unpacked("SDK/korvane.h")),
              ReadFile(windows::SourcePath("korvane/korvane.h")));
}

TEST_F(Distribution, TextsAreAsciiWithCrLfLineEnds) {
    for (const char* text : {"README.TXT", "SDK/ZELPAX.bas"}) {
        SCOPED_TRACE(text);
        const std::string content = ReadFile(Unpacked(text));
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(LinesWithoutCrLf(content), std::vector<int>{}) << "lines without CR LF";
        for (const char c : content) {
            const auto code = static_cast<unsigned char>(c);
            ASSERT_TRUE(code == '\r' || code == '\n' || (code >= 0x20 && code < 0x7F))
                << "byte 0x" << std::hex << unsigned(code);
        }
    }
    // What a person installing the driver looks for.
    const std::string readMe = ReadFile(Unpacked("README.TXT"));
    for (const char* topic : {"zelsetup isa 0 300 8", "NET START ZELLMARK", "NET STOP ZELLMARK",
                              "Event Viewer", "Exit codes of zelsetup", "system32\\drivers"}) {
        EXPECT_NE(readMe.find(topic), std::string::npos) << topic;
    }
}

// C89 as Visual C++ 6 and the compilers of its time take it: no <stdint.h>,
// no // comments, no bool; <windows.h> is the only header they include.
TEST_F(Distribution, HeadersCompileAsC89WithTheWindowsTypesOnly) {
    const std::regex include("^\\s*#\\s*include\\s*(.*)$");
    for (const char* header : {"zelpax.h", "korvane.h"}) {
        SCOPED_TRACE(header);
        std::istringstream lines(ReadFile(Unpacked(std::string("SDK/") + header)));
        std::string line;
        std::smatch match;
        while (std::getline(lines, line)) {
            if (std::regex_match(line, match, include)) {
                EXPECT_EQ(match[1].str(), "<windows.h>");
            }
        }
        const std::string source = Unpacked(std::string("SDK/use_") + header + ".c");
        WriteFile(source, std::string("#include \"") + header +
                              "\"\n"
                              "int main(void) {\n"
                              "    return 0;\n"
                              "}\n");
        const ProcessResult compile = RunTool({MINGW_GCC, "-std=c89", "-pedantic-errors", "-Wall",
                                               "-Werror", "-fsyntax-only", source},
                                              Unpacked("SDK"));
        EXPECT_EQ(compile.exitCode, 0) << compile.out << compile.err;
    }
}

// Each Visual Basic declaration names a plain export of ZELPAX.dll and passes
// as many 4-byte arguments as its stdcall name says.
TEST_F(Distribution, VisualBasicDeclaresEveryExportUnderItsPlainName) {
    const pe::Image zelpax = pe::Image::Load(windows::WindowsBinary("ZELPAX.dll"));
    const auto exports = zelpax.Exports();
    ASSERT_TRUE(exports.has_value());
    std::map<std::string, unsigned> argumentBytes;
    for (const pe::Export& entry : exports->entries) {
        for (const std::string& name : entry.names) {
            const size_t at = name.find('@');
            if (at != std::string::npos) {
                argumentBytes[name.substr(0, at)] = std::stoul(name.substr(at + 1));
            }
        }
    }
    ASSERT_EQ(argumentBytes.size(), 9u);
    const std::regex declaration(
        "^Public Declare Function (\\w+) Lib \"ZELPAX\\.dll\" \\((.*)\\) As Long\r$");
    std::istringstream lines(ReadFile(Unpacked("SDK/ZELPAX.bas")));
    std::string line;
    std::smatch match;
    std::set<std::string> declared;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, match, declaration)) {
            EXPECT_EQ(line.find("Declare"), std::string::npos) << line;
            continue;
        }
        const std::string name = match[1];
        const std::string arguments = match[2];
        ASSERT_EQ(argumentBytes.count(name), 1u) << name << " is no export of ZELPAX.dll";
        const size_t count = 1 + std::count(arguments.begin(), arguments.end(), ',');
        EXPECT_EQ(4 * count, argumentBytes.at(name)) << line;
        declared.insert(name);
    }
    EXPECT_EQ(declared.size(), 9u);
}

// A program written against the SDK: compiled as C89 from the shipped header,
// linked with the shipped import library, run under Wine with no driver.
TEST_F(Distribution, ACProgramLinkedWithTheImportLibraryRuns) {
    const std::string folder = prefix_->Folder("sdk");
    WriteFile(folder + "/sdkprobe.c",
              "#include <stdio.h>\n"
              "#include \"zelpax.h\"\n"
              "\n"
              "int main(void) {\n"
              "    HANDLE handle = NULL;\n"
              "    DWORD version = 0;\n"
              "    DWORD opened = OpenZellmark(&handle);\n"
              "    printf(\"OpenZellmark %lu %s\\n\", (unsigned long)opened,\n"
              "           handle == INVALID_HANDLE_VALUE ? \"no handle\" : \"a handle\");\n"
              "    printf(\"GetZellmarkVersion %lu\\n\",\n"
              "           (unsigned long)GetZellmarkVersion(handle, &version));\n"
              "    printf(\"ReadByte %lu\\n\", (unsigned long)ReadByte(handle, 0x300, NULL));\n"
              "    return 0;\n"
              "}\n");
    const ProcessResult link = RunTool(
        {MINGW_GCC, "-std=c89", "-pedantic-errors", "-Wall", "-Werror", "-I", Unpacked("SDK"), "-o",
         folder + "/sdkprobe.exe", folder + "/sdkprobe.c", Unpacked("SDK/ZELPAX.lib")},
        folder);
    ASSERT_EQ(link.exitCode, 0) << link.out << link.err;
    std::filesystem::copy_file(Unpacked("ZELPAX.dll"), folder + "/ZELPAX.dll");

    // The import library binds the decorated symbols to the plain names.
    EXPECT_EQ(pe::Image::Load(folder + "/sdkprobe.exe").ImportedNames("ZELPAX.dll"),
              (std::vector<std::string>{"GetZellmarkVersion", "OpenZellmark", "ReadByte"}));

    // No device: the open finds no file, the version query no valid handle,
    // the read no place for its value.
    const ProcessResult run = prefix_->Run(folder + "/sdkprobe.exe", {}, "", folder, 60);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "OpenZellmark 2 no handle\r\n"
                       "GetZellmarkVersion 6\r\n"
                       "ReadByte 87\r\n");
}

} // namespace
