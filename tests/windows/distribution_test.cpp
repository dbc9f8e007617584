// The distribution archive of the Windows build, unpacked as a user would:
// its list of files, the binaries as built, entries that carry nothing of
// the machine that packed them, texts with CR LF line ends, headers that a
// C89 compiler takes with the Windows types only, the Visual Basic
// declarations against the exports, import libraries of short import
// members that an MSVC-style linker takes with its defaults, and a C program
// linked with the import library that runs under Wine. Apart from these, two
// builds in other folders give the same archive, byte for byte.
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

using windows::RunResult;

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

RunResult RunTool(const std::vector<std::string>& argv, const std::string& folder) {
    return windows::RunInEnvironment(argv, kEnvironment, "", folder, 120);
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

// A text as the archive carries it: every line feed preceded by a CR.
std::string WithCrLf(const std::string& text) {
    std::string converted;
    for (const char c : text) {
        if (c == '\n') {
            converted.push_back('\r');
        }
        converted.push_back(c);
    }
    return converted;
}

uint32_t Le(const std::string& bytes, size_t at, int width) {
    if (at + width > bytes.size()) {
        throw std::out_of_range("read past the end at " + std::to_string(at));
    }
    uint32_t value = 0;
    for (int index = width - 1; index >= 0; --index) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
    }
    return value;
}

// What a ZIP archive records of an entry besides its contents: the central
// directory's record, with the extra field's length of the local header too.
struct ZipRecord {
    std::string name;
    uint32_t madeBy = 0;
    uint32_t time = 0, date = 0;
    uint32_t externalAttributes = 0;
    uint32_t centralExtra = 0, localExtra = 0, comment = 0;
};

struct ZipDirectory {
    std::vector<ZipRecord> records;
    uint32_t archiveComment = 0;
};

// Reads the central directory through the end record, which ends the file
// when the archive has no comment.
ZipDirectory ReadZipDirectory(const std::string& zip) {
    ZipDirectory directory;
    if (zip.size() < 22 || Le(zip, zip.size() - 22, 4) != 0x06054B50) {
        throw std::runtime_error("the archive does not end with its end record");
    }
    const size_t end = zip.size() - 22;
    directory.archiveComment = Le(zip, end + 20, 2);
    const uint32_t count = Le(zip, end + 10, 2);
    size_t at = Le(zip, end + 16, 4);
    for (uint32_t index = 0; index < count; ++index) {
        if (Le(zip, at, 4) != 0x02014B50) {
            throw std::runtime_error("no central record at " + std::to_string(at));
        }
        ZipRecord record;
        record.madeBy = Le(zip, at + 4, 2);
        record.time = Le(zip, at + 12, 2);
        record.date = Le(zip, at + 14, 2);
        const uint32_t nameLength = Le(zip, at + 28, 2);
        record.centralExtra = Le(zip, at + 30, 2);
        record.comment = Le(zip, at + 32, 2);
        record.externalAttributes = Le(zip, at + 38, 4);
        const size_t local = Le(zip, at + 42, 4);
        record.name = zip.substr(at + 46, nameLength);
        if (Le(zip, local, 4) != 0x04034B50 || zip.compare(local + 30, nameLength, record.name) ||
            Le(zip, local + 10, 2) != record.time || Le(zip, local + 12, 2) != record.date) {
            throw std::runtime_error("the local header of " + record.name +
                                     " does not match its central record");
        }
        record.localExtra = Le(zip, local + 28, 2);
        directory.records.push_back(record);
        at += 46 + nameLength + record.centralExtra + record.comment;
    }
    return directory;
}

// One member of an import library (a "!<arch>" archive): its header's name
// and time fields, and its contents.
struct LibraryMember {
    std::string name;
    std::string time;
    std::string data;
};

std::string Trimmed(const std::string& field) {
    return field.substr(0, field.find_last_not_of(' ') + 1);
}

std::vector<LibraryMember> ReadLibrary(const std::string& library) {
    if (library.compare(0, 8, "!<arch>\n") != 0) {
        throw std::runtime_error("not an archive");
    }
    std::vector<LibraryMember> members;
    for (size_t at = 8; at < library.size();) {
        if (at + 60 > library.size() || library.compare(at + 58, 2, "`\n") != 0) {
            throw std::runtime_error("no member header at " + std::to_string(at));
        }
        const size_t size = std::stoul(library.substr(at + 48, 10));
        if (at + 60 + size > library.size()) {
            throw std::runtime_error("member at " + std::to_string(at) + " runs past the end");
        }
        members.push_back({Trimmed(library.substr(at, 16)), Trimmed(library.substr(at + 16, 12)),
                           library.substr(at + 60, size)});
        at += 60 + size + size % 2;
    }
    return members;
}

// The names of an i386 COFF object's symbols and their values.
std::map<std::string, uint32_t> CoffSymbols(const std::string& object) {
    std::map<std::string, uint32_t> symbols;
    const size_t table = Le(object, 8, 4);
    const uint32_t count = Le(object, 12, 4);
    const size_t strings = table + 18 * size_t(count);
    for (uint32_t index = 0; index < count; ++index) {
        const size_t at = table + 18 * size_t(index);
        std::string name;
        if (Le(object, at, 4) == 0) {
            const size_t start = strings + Le(object, at + 4, 4);
            name = object.substr(start, object.find('\0', start) - start);
        } else {
            name = object.substr(at, 8);
            name = name.substr(0, name.find('\0'));
        }
        symbols[name] = Le(object, at + 8, 4);
        index += static_cast<unsigned char>(object.at(at + 17));
    }
    return symbols;
}

// A DLL's export names with their places in its name table, the hints that
// an import of each should carry. The table is sorted, as the loader's binary
// search needs it.
std::map<std::string, uint16_t> ExportHints(const std::string& dll) {
    const auto exports = pe::Image::Load(dll).Exports();
    std::vector<std::string> names;
    for (const pe::Export& entry : exports.value().entries) {
        names.insert(names.end(), entry.names.begin(), entry.names.end());
    }
    std::sort(names.begin(), names.end());
    std::map<std::string, uint16_t> hints;
    for (size_t index = 0; index < names.size(); ++index) {
        hints[names[index]] = uint16_t(index);
    }
    return hints;
}

// The functions of the SDK's import libraries, in the order of their
// members: the symbol that a C compiler makes of each declaration in the
// headers, and the plain name it imports.
struct SdkFunction {
    std::string symbol;
    std::string name;
};

struct SdkLibrary {
    std::string library;
    std::string dll;
    unsigned nameType; // 2: without the "_"; 3: without the "_" and the "@" suffix
    std::vector<SdkFunction> functions;
};

const std::vector<SdkLibrary> kSdkLibraries = {
    {"ZELPAX.lib",
     "ZELPAX.dll",
     3,
     {{"_OpenZellmark@4", "OpenZellmark"},
      {"_CloseZellmark@4", "CloseZellmark"},
      {"_WriteByte@12", "WriteByte"},
      {"_WriteWord@12", "WriteWord"},
      {"_WriteDWord@12", "WriteDWord"},
      {"_ReadByte@12", "ReadByte"},
      {"_ReadWord@12", "ReadWord"},
      {"_ReadDWord@12", "ReadDWord"},
      {"_GetZellmarkVersion@8", "GetZellmarkVersion"}}},
    {"korvane.lib",
     "korvane.dll",
     2,
     {{"_disabletimer", "disabletimer"},
      {"_programtimer", "programtimer"},
      {"_resettimer", "resettimer"}}},
};

class Distribution : public windows::WinePrefixGroup<Distribution> {
public:
    static constexpr const char* kBinary = "ZELPAX.dll";

protected:
    static void SetUpTestSuite() {
        WinePrefixGroup<Distribution>::SetUpTestSuite();
        unpacked_ = std::make_unique<windows::TempFolder>("zellmark-dist");
        const RunResult unpack = windows::RunInEnvironment(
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
    const RunResult list = RunTool(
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
    // The SDK's headers are the ones the sources use, with CR LF line ends.
    EXPECT_EQ(ReadFile(Unpacked("SDK/zelpax.h")),
              WithCrLf(ReadFile(windows::SourcePath("zelpax/zelpax.h"))));
    EXPECT_EQ(ReadFile(Unpacked("SDK/korvane.h")),
              WithCrLf(ReadFile(windows::SourcePath("korvane/korvane.h"))));
}

// Nothing of the packing machine: no extra fields (Unix times, owner, mode),
// one fixed time, the attributes of an ordinary file as MS-DOS records them,
// no directory entries and no comments.
TEST_F(Distribution, EntriesCarryNothingOfThePackingMachine) {
    const ZipDirectory directory =
        ReadZipDirectory(ReadFile(windows::WindowsBuildFile("dist/Zellmark.zip")));
    EXPECT_EQ(directory.archiveComment, 0u);
    ASSERT_EQ(directory.records.size(), 12u);
    for (const ZipRecord& record : directory.records) {
        SCOPED_TRACE(record.name);
        EXPECT_NE(record.name.back(), '/');
        EXPECT_EQ(record.localExtra, 0u);
        EXPECT_EQ(record.centralExtra, 0u);
        EXPECT_EQ(record.comment, 0u);
        EXPECT_EQ(record.date, (2000u - 1980u) << 9 | 1u << 5 | 1u) << "not 1 January 2000";
        EXPECT_EQ(record.time, 0u) << "not midnight";
        EXPECT_EQ(record.madeBy >> 8, 0u) << "attributes not of MS-DOS";
        EXPECT_EQ(record.externalAttributes, 0x20u) << "not the archive attribute alone";
    }
}

// Every file of the archive that is not a binary or an import library is a
// text for NT 4: ASCII with CR LF line ends, as Notepad shows it.
TEST_F(Distribution, TextsAreAsciiWithCrLfLineEnds) {
    const std::regex binary(".*\\.(sys|dll|exe|lib)");
    std::set<std::string> texts;
    for (const ZipRecord& record :
         ReadZipDirectory(ReadFile(windows::WindowsBuildFile("dist/Zellmark.zip"))).records) {
        if (!std::regex_match(record.name, binary)) {
            texts.insert(record.name.substr(std::string("Zellmark/").size()));
        }
    }
    EXPECT_EQ(texts, (std::set<std::string>{"README.TXT", "SDK/ZELPAX.bas", "SDK/korvane.h",
                                            "SDK/zelpax.h"}));
    for (const std::string& text : texts) {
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
        const RunResult compile = RunTool({MINGW_GCC, "-std=c89", "-pedantic-errors", "-Wall",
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

// The import libraries as Microsoft's library tool writes them: the two
// linker members, then the objects of the import descriptor, of the end of
// the descriptors and of the end of the DLL's thunks, each one marked safe
// for /SAFESEH, then one short import member per function: no code, the
// symbol of the C declaration, the DLL's plain name and the hint of that
// name in the DLL's table. Nothing in them names the folders of the build.
TEST_F(Distribution, ImportLibrariesHoldShortImportsOfTheDllsNames) {
    for (const SdkLibrary& sdk : kSdkLibraries) {
        SCOPED_TRACE(sdk.library);
        const std::string bytes = ReadFile(Unpacked("SDK/" + sdk.library));
        // The source folder holds the build folder; a symbol may carry it
        // with its "/" made "_".
        std::string folder = std::filesystem::path(windows::SourcePath("")).parent_path();
        EXPECT_EQ(bytes.find(folder), std::string::npos) << "names " << folder;
        std::replace(folder.begin(), folder.end(), '/', '_');
        EXPECT_EQ(bytes.find(folder), std::string::npos) << "names " << folder;
        const std::vector<LibraryMember> members = ReadLibrary(bytes);
        ASSERT_EQ(members.size(), 2 + 3 + sdk.functions.size());
        EXPECT_EQ(members[0].name, "/");
        EXPECT_EQ(members[1].name, "/");
        const std::string base = sdk.dll.substr(0, sdk.dll.find('.'));
        const std::vector<std::string> objectSymbols = {"__IMPORT_DESCRIPTOR_" + base,
                                                        "__NULL_IMPORT_DESCRIPTOR",
                                                        "\x7f" + base + "_NULL_THUNK_DATA"};
        for (size_t index = 0; index < 3; ++index) {
            const LibraryMember& member = members[2 + index];
            EXPECT_EQ(member.name, sdk.dll + "/");
            EXPECT_EQ(Le(member.data, 0, 2), 0x14Cu) << "not an i386 object";
            const std::map<std::string, uint32_t> symbols = CoffSymbols(member.data);
            EXPECT_EQ(symbols.count(objectSymbols[index]), 1u) << objectSymbols[index];
            ASSERT_EQ(symbols.count("@feat.00"), 1u) << objectSymbols[index];
            EXPECT_EQ(symbols.at("@feat.00") & 1u, 1u) << objectSymbols[index];
        }
        const std::map<std::string, uint16_t> hints = ExportHints(Unpacked(sdk.dll));
        for (size_t index = 0; index < sdk.functions.size(); ++index) {
            const SdkFunction& function = sdk.functions[index];
            SCOPED_TRACE(function.symbol);
            const LibraryMember& member = members[5 + index];
            EXPECT_EQ(member.name, sdk.dll + "/");
            EXPECT_EQ(member.time, "0");
            const std::string& data = member.data;
            ASSERT_GE(data.size(), 20u);
            EXPECT_EQ(Le(data, 0, 2), 0u);
            EXPECT_EQ(Le(data, 2, 2), 0xFFFFu) << "not a short import member";
            EXPECT_EQ(Le(data, 6, 2), 0x14Cu);
            EXPECT_EQ(Le(data, 8, 4), 0u) << "time stamp";
            EXPECT_EQ(Le(data, 12, 4), data.size() - 20);
            ASSERT_EQ(hints.count(function.name), 1u) << sdk.dll << " exports no " << function.name;
            EXPECT_EQ(Le(data, 16, 2), hints.at(function.name)) << "hint";
            EXPECT_EQ(Le(data, 18, 2), sdk.nameType << 2) << "type (code) and name type";
            EXPECT_EQ(data.substr(20), function.symbol + '\0' + sdk.dll + '\0');
        }
    }
}

// A program of a Visual C++ developer: compiled by clang for the MSVC target
// from the shipped headers (with the Windows types that they need, as
// Visual C++'s <windows.h> defines them), linked by lld-link with its default
// options, /SAFESEH among them, against the shipped import libraries as they
// are. It calls all twelve functions and imports each by its plain name,
// with the hint of that name in the DLL's table.
TEST_F(Distribution, AnMsvcProgramLinksWithTheImportLibrariesAsTheyAre) {
    const std::string folder = prefix_->Folder("msvc");
    std::filesystem::create_directories(folder + "/include");
    WriteFile(folder + "/include/windows.h", "typedef unsigned char BYTE;\n"
                                             "typedef unsigned short WORD;\n"
                                             "typedef unsigned long DWORD;\n"
                                             "typedef long LONG;\n"
                                             "typedef void *HANDLE;\n"
                                             "#define WINAPI __stdcall\n");
    WriteFile(folder + "/msvcprobe.c", "#include \"zelpax.h\"\n"
                                       "#include \"korvane.h\"\n"
                                       "\n"
                                       "/* No C runtime: the program is its own entry point. */\n"
                                       "int mainCRTStartup(void) {\n"
                                       "    HANDLE handle = 0;\n"
                                       "    BYTE byteValue = 0;\n"
                                       "    WORD wordValue = 0;\n"
                                       "    DWORD value = 0;\n"
                                       "    DWORD failures = OpenZellmark(&handle);\n"
                                       "    failures |= WriteByte(handle, 0x300, 1);\n"
                                       "    failures |= WriteWord(handle, 0x300, 2);\n"
                                       "    failures |= WriteDWord(handle, 0x300, 3);\n"
                                       "    failures |= ReadByte(handle, 0x300, &byteValue);\n"
                                       "    failures |= ReadWord(handle, 0x300, &wordValue);\n"
                                       "    failures |= ReadDWord(handle, 0x300, &value);\n"
                                       "    failures |= GetZellmarkVersion(handle, &value);\n"
                                       "    failures |= CloseZellmark(handle);\n"
                                       "    programtimer(30);\n"
                                       "    resettimer();\n"
                                       "    disabletimer();\n"
                                       "    return (int)failures;\n"
                                       "}\n");
    const RunResult compile =
        RunTool({CLANG, "--target=i686-pc-windows-msvc", "-std=c89", "-pedantic-errors", "-Wall",
                 "-Werror", "-I", folder + "/include", "-I", Unpacked("SDK"), "-c", "-o",
                 folder + "/msvcprobe.obj", folder + "/msvcprobe.c"},
                folder);
    ASSERT_EQ(compile.exitCode, 0) << compile.out << compile.err;
    const RunResult link = RunTool({LLD_LINK, "/subsystem:console",
                                    "/out:" + folder + "/msvcprobe.exe", folder + "/msvcprobe.obj",
                                    Unpacked("SDK/ZELPAX.lib"), Unpacked("SDK/korvane.lib")},
                                   folder);
    ASSERT_EQ(link.exitCode, 0) << link.out << link.err;
    EXPECT_EQ(link.out + link.err, "");

    const pe::Image probe = pe::Image::Load(folder + "/msvcprobe.exe");
    std::map<std::string, std::vector<std::string>> imported;
    for (const pe::ImportedModule& module : probe.Imports()) {
        SCOPED_TRACE(module.name);
        const std::map<std::string, uint16_t> hints = ExportHints(Unpacked(module.name));
        for (const pe::ImportedFunction& function : module.functions) {
            EXPECT_FALSE(function.ordinal.has_value());
            imported[module.name].push_back(function.name);
            ASSERT_EQ(hints.count(function.name), 1u) << function.name;
            EXPECT_EQ(function.hint, hints.at(function.name)) << function.name;
        }
        std::sort(imported[module.name].begin(), imported[module.name].end());
    }
    EXPECT_EQ(imported, (std::map<std::string, std::vector<std::string>>{
                            {"ZELPAX.dll",
                             {"CloseZellmark", "GetZellmarkVersion", "OpenZellmark", "ReadByte",
                              "ReadDWord", "ReadWord", "WriteByte", "WriteDWord", "WriteWord"}},
                            {"korvane.dll", {"disabletimer", "programtimer", "resettimer"}}}));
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
    const RunResult link = RunTool({MINGW_GCC, "-std=c89", "-pedantic-errors", "-Wall", "-Werror",
                                    "-I", Unpacked("SDK"), "-o", folder + "/sdkprobe.exe",
                                    folder + "/sdkprobe.c", Unpacked("SDK/ZELPAX.lib")},
                                   folder);
    ASSERT_EQ(link.exitCode, 0) << link.out << link.err;
    std::filesystem::copy_file(Unpacked("ZELPAX.dll"), folder + "/ZELPAX.dll");

    // The import library binds the decorated symbols to the plain names.
    EXPECT_EQ(pe::Image::Load(folder + "/sdkprobe.exe").ImportedNames("ZELPAX.dll"),
              (std::vector<std::string>{"GetZellmarkVersion", "OpenZellmark", "ReadByte"}));

    // No device: the open finds no file, the version query no valid handle,
    // the read no place for its value.
    const RunResult run = prefix_->Run(folder + "/sdkprobe.exe", {}, "", folder, 60);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "OpenZellmark 2 no handle\r\n"
                       "GetZellmarkVersion 6\r\n"
                       "ReadByte 87\r\n");
}

// Two builds of the distribution from these sources, apart from the build
// of the tests: the first from the source folder into a fresh folder, the
// second from a copy of the sources deeper down, with another time zone and
// another file-creation mask, some seconds later. Their archives are the
// same, byte for byte.
class DistributionBuild : public windows::WindowsBuildTest {};

// The sources as a clone holds them: everything but the build trees and the
// hidden folders (version control, editors).
void CopySources(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        const std::string name = entry.path().filename();
        if (name == "build" || name[0] == '.') {
            continue;
        }
        std::filesystem::copy(entry.path(), to / name,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }
}

RunResult BuildDistribution(const std::string& source, const std::string& folder,
                            const std::string& timeZone, const std::string& mask) {
    return windows::RunInEnvironment(
        {"/bin/sh", "-c",
         "umask " + mask +
             " && \"$0\" -S \"$1\" --preset windows -B \"$2\" >/dev/null"
             " && \"$0\" --build \"$2\" -j4 --target zellmark_distribution >/dev/null",
         CMAKE_COMMAND, source, folder},
        {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=" + timeZone}, "", source, 600);
}

TEST_F(DistributionBuild, TwoBuildsInOtherFoldersGiveTheSameArchive) {
    const windows::TempFolder root("zellmark-rebuild");
    const std::string source = std::filesystem::path(windows::SourcePath("")).parent_path();
    const std::string copy = root.path() + "/another/and/longer/path/to/the/sources";
    CopySources(source, copy);
    const std::string first = root.path() + "/first";
    const std::string second = copy + "/out/windows";

    const RunResult firstBuild = BuildDistribution(source, first, "UTC", "022");
    ASSERT_EQ(firstBuild.exitCode, 0) << firstBuild.out << firstBuild.err;
    const RunResult secondBuild = BuildDistribution(copy, second, "Pacific/Kiritimati", "077");
    ASSERT_EQ(secondBuild.exitCode, 0) << secondBuild.out << secondBuild.err;

    // On a difference, which staged files differ tells where it comes from.
    const bool same =
        ReadFile(first + "/dist/Zellmark.zip") == ReadFile(second + "/dist/Zellmark.zip");
    EXPECT_TRUE(same) << "the two archives differ";
    if (!same) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(first + "/dist/Zellmark")) {
            const std::string relative =
                std::filesystem::relative(entry.path(), first + "/dist").string();
            if (entry.is_regular_file() &&
                ReadFile(entry.path()) != ReadFile(second + "/dist/" + relative)) {
                ADD_FAILURE() << relative << " differs";
            }
        }
    }
}

} // namespace
