// import_library: writes the import library of a DLL in the form that
// Microsoft's library tool gives it and that every linker for Windows on x86
// reads as it is (Visual C++'s, lld-link, GNU ld): an archive with the two
// linker members, one object for the import descriptor, one for the end of
// the descriptor list, one for the end of the DLL's thunks, and a short
// import member per function. Short import members carry no code, so a
// linker that asks every object to be safe for structured exceptions
// (/SAFESEH) takes them too. Built with the host compiler during the Windows
// build, which writes with it the SDK's libraries of our own DLLs and the
// libraries of the system DLLs that its binaries link.
//
//   import_library DEF LIBRARY [DLL]
//
// DEF names the DLL (LIBRARY "NAME.dll") and lists the functions that the
// library offers (EXPORTS), one a line:
//
//   name [== exported-name] [@ordinal] [DATA]
//
// "name" is the one a C compiler gives the symbol, without the leading
// underscore of cdecl and stdcall names: "OpenZellmark@4" for a stdcall
// function, "programtimer" for a cdecl one, "@IofCompleteRequest@8" for a
// fastcall one. The function is imported by that name without its
// decoration, which the DLL must export; "== exported-name" imports it under
// another name (the symbol "_time32" bound to msvcrt's "time"), written as
// an ordinary object with the import's parts, since no short import member
// that GNU ld reads can rename. DATA marks a variable, reached only through
// its import address (__imp__iob). An "@ordinal" is allowed and not used.
//
// With the built DLL at hand, each hint is the place of the name in the
// DLL's table of export names, and every name is checked against that
// table; without it, for a system DLL, the hint is 0 and the loader looks
// the name up. Nothing in the library depends on where or when it was made.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kFile32BitMachine = 0x0100;

// Section flags of the import table's parts: initialised, readable and
// writable data, aligned to 4 or 2 bytes; and of the jump to an import:
// readable and executable code.
constexpr uint32_t kImportData = 0xC0000040;
constexpr uint32_t kCode = 0x60000020;
constexpr uint32_t kAlign4 = 0x00300000;
constexpr uint32_t kAlign2 = 0x00200000;

constexpr uint8_t kClassExternal = 2;
constexpr uint8_t kClassStatic = 3;
constexpr uint8_t kClassSection = 104;
constexpr int16_t kSectionAbsolute = -1;
constexpr uint16_t kRelocationAddress32 = 6;   // an absolute address
constexpr uint16_t kRelocationAddress32Nb = 7; // an image-relative address

// The name types of a short import member: how the linker makes the name
// that the program imports from the symbol.
constexpr uint16_t kNameNoPrefix = 2;   // the symbol without its leading "_"
constexpr uint16_t kNameUndecorate = 3; // ... and without the "@" suffix too
// The import types: a function, which gets a jump to its import address
// under its own symbol, or a variable, reached through the address only.
constexpr uint16_t kImportTypeCode = 0;
constexpr uint16_t kImportTypeData = 1;

// ---- Reading the DLL ----

uint32_t Le32(const Bytes& file, size_t at) {
    if (at + 4 > file.size() || at + 4 < at) {
        throw Failure("the DLL ends inside its headers or tables");
    }
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 |
           uint32_t(file[at + 3]) << 24;
}

uint16_t Le16(const Bytes& file, size_t at) {
    if (at + 2 > file.size() || at + 2 < at) {
        throw Failure("the DLL ends inside its headers or tables");
    }
    return uint16_t(file[at] | file[at + 1] << 8);
}

// The DLL's export names in the order of its name table, and the module name
// that its export directory gives.
struct ExportNames {
    std::string module;
    std::vector<std::string> names;
};

ExportNames ReadExportNames(const Bytes& file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') {
        throw Failure("not an MZ image");
    }
    const size_t pe = Le32(file, 60);
    if (Le32(file, pe) != 0x4550 || Le16(file, pe + 4) != kMachineI386) {
        throw Failure("not a PE image for the i386");
    }
    const size_t sectionCount = Le16(file, pe + 6);
    const size_t optionalSize = Le16(file, pe + 20);
    const size_t optional = pe + 24;
    if (Le16(file, optional) != 0x10B || Le32(file, optional + 92) < 1) {
        throw Failure("no 32-bit optional header with an export directory");
    }
    const uint32_t exportRva = Le32(file, optional + 96);
    if (exportRva == 0) {
        throw Failure("the DLL exports nothing");
    }
    const size_t sections = optional + optionalSize;
    // The file offset of an image address, through the section that holds it.
    auto offsetOf = [&](uint32_t rva) -> size_t {
        for (size_t index = 0; index < sectionCount; ++index) {
            const size_t header = sections + index * 40;
            const uint32_t start = Le32(file, header + 12);
            const uint32_t size = Le32(file, header + 16);
            if (rva >= start && rva - start < size) {
                return Le32(file, header + 20) + (rva - start);
            }
        }
        throw Failure("an address of the export table lies outside every section");
    };
    auto stringAt = [&](uint32_t rva) {
        const size_t start = offsetOf(rva);
        size_t end = start;
        while (end < file.size() && file[end] != 0) {
            ++end;
        }
        if (end == file.size()) {
            throw Failure("an export name runs past the end of the DLL");
        }
        return std::string(file.begin() + long(start), file.begin() + long(end));
    };
    const size_t directory = offsetOf(exportRva);
    ExportNames exports;
    exports.module = stringAt(Le32(file, directory + 12));
    const uint32_t nameCount = Le32(file, directory + 24);
    const size_t nameTable = offsetOf(Le32(file, directory + 32));
    for (uint32_t index = 0; index < nameCount; ++index) {
        exports.names.push_back(stringAt(Le32(file, nameTable + 4 * size_t(index))));
    }
    return exports;
}

// ---- Reading the definition ----

struct Function {
    std::string symbol;     // as the compiler names it: "_OpenZellmark@4"
    std::string importName; // as the DLL exports it: "OpenZellmark"
    uint16_t nameType = 0;
    bool data = false;    // a variable: no code symbol, no jump
    bool renamed = false; // imported under a name of its own (==)
    uint16_t hint = 0;
};

struct Definition {
    std::string dllName;
    std::vector<Function> functions;
};

bool IsStdcallSuffix(const std::string& text) {
    return text.size() > 1 && text[0] == '@' &&
           std::all_of(text.begin() + 1, text.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

bool IsPlainName(const std::string& text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return c == '@' || c == '=' || c == '"' || std::isspace(c);
    });
}

// The symbol and the undecorated name of one entry: "name", "name@N" or
// "@name@N".
Function ReadName(const std::string& word, const std::string& where) {
    Function function;
    const bool fastcall = word[0] == '@';
    const std::string name = fastcall ? word.substr(1) : word;
    const size_t at = name.find('@');
    if (at == std::string::npos && !fastcall && IsPlainName(name)) {
        function.symbol = "_" + name;
        function.importName = name;
        function.nameType = kNameNoPrefix;
    } else if (at != std::string::npos && IsPlainName(name.substr(0, at)) &&
               IsStdcallSuffix(name.substr(at))) {
        function.symbol = fastcall ? word : "_" + word;
        function.importName = name.substr(0, at);
        function.nameType = kNameUndecorate;
    } else {
        throw Failure(where + word + " is neither a plain, a stdcall nor a fastcall name");
    }
    return function;
}

Definition ReadDefinition(std::istream& in) {
    Definition definition;
    bool inExports = false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = line.substr(0, line.find(';'));
        std::istringstream fields(line);
        std::string word;
        if (!(fields >> word)) {
            continue;
        }
        const std::string where = "line " + std::to_string(number) + ": ";
        if (word == "LIBRARY") {
            std::string name;
            fields >> name;
            if (name.size() > 2 && name.front() == '"' && name.back() == '"') {
                name = name.substr(1, name.size() - 2);
            }
            if (name.empty() || definition.functions.size() > 0) {
                throw Failure(where + "LIBRARY needs a name and comes before the exports");
            }
            definition.dllName = name;
            continue;
        }
        if (word == "EXPORTS") {
            inExports = true;
            continue;
        }
        if (!inExports) {
            throw Failure(where + "expected LIBRARY or EXPORTS, not " + word);
        }
        Function function = ReadName(word, where);
        std::string rest;
        bool ordinal = false;
        while (fields >> rest) {
            if (rest == "==" && !function.renamed && !ordinal && !function.data) {
                std::string exported;
                if (!(fields >> exported) || !IsPlainName(exported)) {
                    throw Failure(where + "== needs the exported name");
                }
                function.importName = exported;
                function.renamed = true;
            } else if (IsStdcallSuffix(rest) && !ordinal && !function.data) {
                ordinal = true;
            } else if (rest == "DATA" && !function.data) {
                function.data = true;
            } else {
                throw Failure(where + "expected [== name] [@ordinal] [DATA] after " + word +
                              ", not " + rest);
            }
        }
        if (function.data && function.nameType != kNameNoPrefix) {
            throw Failure(where + word + " is a variable with a function's decoration");
        }
        for (const Function& earlier : definition.functions) {
            if (earlier.symbol == function.symbol) {
                throw Failure(where + word + " is listed twice");
            }
        }
        definition.functions.push_back(function);
    }
    if (definition.dllName.empty() || definition.functions.empty()) {
        throw Failure("the definition names no DLL or no function");
    }
    return definition;
}

// ---- Writing ----

void PutBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

void PutString(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

void PutName8(Bytes& out, const std::string& name) {
    for (size_t index = 0; index < 8; ++index) {
        out.push_back(index < name.size() ? uint8_t(name[index]) : 0);
    }
}

// A small COFF object of the import table's parts: sections with their data
// and relocations, and symbols whose long names go to the string table.
struct ObjectSection {
    std::string name;
    uint32_t flags = 0;
    Bytes data;
    struct Relocation {
        uint32_t offset;
        uint32_t symbol;
        uint16_t type = kRelocationAddress32Nb;
    };
    std::vector<Relocation> relocations;
};

struct ObjectSymbol {
    std::string name;
    int16_t section = 0; // 1-based; 0 undefined
    uint8_t storageClass = kClassExternal;
    uint32_t value = 0;
};

Bytes CoffObject(const std::vector<ObjectSection>& sections,
                 const std::vector<ObjectSymbol>& symbols) {
    constexpr size_t kHeaderSize = 20, kSectionHeaderSize = 40, kRelocationSize = 10;
    size_t at = kHeaderSize + sections.size() * kSectionHeaderSize;
    std::vector<size_t> dataAt, relocationsAt;
    for (const ObjectSection& section : sections) {
        dataAt.push_back(at);
        at += section.data.size();
        relocationsAt.push_back(section.relocations.empty() ? 0 : at);
        at += section.relocations.size() * kRelocationSize;
    }
    const size_t symbolTableAt = at;

    Bytes out;
    PutLe16(out, kMachineI386);
    PutLe16(out, uint16_t(sections.size()));
    PutLe32(out, 0); // no time stamp
    PutLe32(out, uint32_t(symbolTableAt));
    PutLe32(out, uint32_t(symbols.size()));
    PutLe16(out, 0);
    PutLe16(out, kFile32BitMachine);
    for (size_t index = 0; index < sections.size(); ++index) {
        const ObjectSection& section = sections[index];
        PutName8(out, section.name);
        PutLe32(out, 0); // virtual size
        PutLe32(out, 0); // virtual address
        PutLe32(out, uint32_t(section.data.size()));
        PutLe32(out, uint32_t(dataAt[index]));
        PutLe32(out, uint32_t(relocationsAt[index]));
        PutLe32(out, 0); // no line numbers
        PutLe16(out, uint16_t(section.relocations.size()));
        PutLe16(out, 0);
        PutLe32(out, section.flags);
    }
    for (const ObjectSection& section : sections) {
        out.insert(out.end(), section.data.begin(), section.data.end());
        for (const ObjectSection::Relocation& relocation : section.relocations) {
            PutLe32(out, relocation.offset);
            PutLe32(out, relocation.symbol);
            PutLe16(out, relocation.type);
        }
    }
    Bytes strings;
    for (const ObjectSymbol& symbol : symbols) {
        if (symbol.name.size() <= 8) {
            PutName8(out, symbol.name);
        } else {
            PutLe32(out, 0);
            PutLe32(out, uint32_t(4 + strings.size()));
            PutString(strings, symbol.name);
        }
        PutLe32(out, symbol.value);
        PutLe16(out, uint16_t(symbol.section));
        PutLe16(out, 0); // no type
        out.push_back(symbol.storageClass);
        out.push_back(0); // no auxiliary records
    }
    PutLe32(out, uint32_t(4 + strings.size()));
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

// No code and no exception handlers: safe for /SAFESEH, as the linker is told.
const ObjectSymbol kSafeSeh = {"@feat.00", kSectionAbsolute, kClassStatic, 1};

// The DLL's entry of the import directory: the addresses of its lookup table
// (.idata$4), of its name (.idata$6) and of its address table (.idata$5).
Bytes ImportDescriptorObject(const std::string& dllName, const std::string& base) {
    ObjectSection descriptor{".idata$2", kImportData | kAlign4, Bytes(20, 0), {}};
    descriptor.relocations = {{12, 3}, {0, 4}, {16, 5}};
    ObjectSection name{".idata$6", kImportData | kAlign2, {}, {}};
    PutString(name.data, dllName);
    if (name.data.size() % 2 != 0) {
        name.data.push_back(0);
    }
    return CoffObject({descriptor, name},
                      {kSafeSeh,
                       {"__IMPORT_DESCRIPTOR_" + base, 1, kClassExternal},
                       {".idata$2", 1, kClassSection},
                       {".idata$6", 2, kClassStatic},
                       {".idata$4", 0, kClassSection},
                       {".idata$5", 0, kClassSection},
                       {"__NULL_IMPORT_DESCRIPTOR", 0, kClassExternal},
                       {"\x7f" + base + "_NULL_THUNK_DATA", 0, kClassExternal}});
}

// The empty entry that ends the import directory, shared by all DLLs.
Bytes NullImportDescriptorObject() {
    return CoffObject({{".idata$3", kImportData | kAlign4, Bytes(20, 0), {}}},
                      {kSafeSeh, {"__NULL_IMPORT_DESCRIPTOR", 1, kClassExternal}});
}

// The zeros that end this DLL's address table and lookup table.
Bytes NullThunkObject(const std::string& base) {
    return CoffObject({{".idata$5", kImportData | kAlign4, Bytes(4, 0), {}},
                       {".idata$4", kImportData | kAlign4, Bytes(4, 0), {}}},
                      {kSafeSeh, {"\x7f" + base + "_NULL_THUNK_DATA", 1, kClassExternal}});
}

// One function: header (signatures 0 and 0xFFFF, version 0, machine, no time
// stamp, size of the strings, hint, type), then symbol and DLL name.
Bytes ShortImport(const Function& function, const std::string& dllName) {
    Bytes out;
    PutLe16(out, 0);
    PutLe16(out, 0xFFFF);
    PutLe16(out, 0);
    PutLe16(out, kMachineI386);
    PutLe32(out, 0);
    PutLe32(out, uint32_t(function.symbol.size() + 1 + dllName.size() + 1));
    PutLe16(out, function.hint);
    PutLe16(out,
            uint16_t((function.data ? kImportTypeData : kImportTypeCode) | function.nameType << 2));
    PutString(out, function.symbol);
    PutString(out, dllName);
    return out;
}

// A function imported under a name other than its symbol's: the parts that
// a linker makes of a short import member, as an ordinary object. Its
// address (.idata$5) and lookup (.idata$4) entries point at its hint and
// name (.idata$6); a function also gets the jump through its address,
// "jmp dword ptr [__imp_symbol]" and two nops, under its own symbol. The
// reference to the DLL's import descriptor brings the descriptor in.
Bytes RenamedImportObject(const Function& function, const std::string& base) {
    const Bytes entry(4, 0);
    ObjectSection address{".idata$5", kImportData | kAlign4, entry, {{0, 1}}};
    ObjectSection lookup{".idata$4", kImportData | kAlign4, entry, {{0, 1}}};
    ObjectSection hintName{".idata$6", kImportData | kAlign2, {}, {}};
    PutLe16(hintName.data, function.hint);
    PutString(hintName.data, function.importName);
    if (hintName.data.size() % 2 != 0) {
        hintName.data.push_back(0);
    }
    std::vector<ObjectSection> sections = {address, lookup, hintName};
    std::vector<ObjectSymbol> symbols = {kSafeSeh,
                                         {".idata$6", 3, kClassStatic},
                                         {"__imp_" + function.symbol, 1, kClassExternal},
                                         {"__IMPORT_DESCRIPTOR_" + base, 0, kClassExternal}};
    if (!function.data) {
        sections.push_back({".text",
                            kCode | kAlign4,
                            {0xFF, 0x25, 0, 0, 0, 0, 0x90, 0x90},
                            {{2, 2, kRelocationAddress32}}});
        symbols.push_back({function.symbol, 4, kClassExternal});
    }
    return CoffObject(sections, symbols);
}

struct Member {
    std::string name; // with its terminating "/"
    Bytes data;
    std::vector<std::string> symbols;
};

// An archive member's header: name, time 0, owner and group 0, mode, size.
void PutMemberHeader(Bytes& out, const std::string& name, const std::string& mode, size_t size) {
    char header[61];
    std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0",
                  "0", mode.c_str(), size);
    out.insert(out.end(), header, header + 60);
}

void PutMember(Bytes& out, const std::string& name, const std::string& mode, const Bytes& data) {
    PutMemberHeader(out, name, mode, data.size());
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) {
        out.push_back('\n');
    }
}

size_t PaddedSize(size_t size) {
    return 60 + size + size % 2;
}

// The archive: the first linker member (symbols in the order of the members,
// big-endian offsets), the second (members' offsets, then the symbols sorted
// with the index of their member), then the members.
Bytes Archive(const std::vector<Member>& members) {
    std::vector<std::string> symbols;
    for (const Member& member : members) {
        symbols.insert(symbols.end(), member.symbols.begin(), member.symbols.end());
    }
    size_t stringBytes = 0;
    for (const std::string& symbol : symbols) {
        stringBytes += symbol.size() + 1;
    }
    const size_t firstSize = 4 + 4 * symbols.size() + stringBytes;
    const size_t secondSize = 4 + 4 * members.size() + 4 + 2 * symbols.size() + stringBytes;

    std::vector<uint32_t> offsets;
    size_t at = 8 + PaddedSize(firstSize) + PaddedSize(secondSize);
    for (const Member& member : members) {
        if (member.name.size() > 16) {
            throw Failure("member name " + member.name + " is longer than 16 characters");
        }
        offsets.push_back(uint32_t(at));
        at += PaddedSize(member.data.size());
    }

    Bytes first;
    PutBigEndian32(first, uint32_t(symbols.size()));
    for (size_t index = 0; index < members.size(); ++index) {
        for (size_t count = 0; count < members[index].symbols.size(); ++count) {
            PutBigEndian32(first, offsets[index]);
        }
    }
    for (const std::string& symbol : symbols) {
        PutString(first, symbol);
    }

    std::vector<std::pair<std::string, uint16_t>> sorted;
    for (size_t index = 0; index < members.size(); ++index) {
        for (const std::string& symbol : members[index].symbols) {
            sorted.emplace_back(symbol, uint16_t(index + 1));
        }
    }
    std::sort(sorted.begin(), sorted.end());
    Bytes second;
    PutLe32(second, uint32_t(members.size()));
    for (uint32_t offset : offsets) {
        PutLe32(second, offset);
    }
    PutLe32(second, uint32_t(sorted.size()));
    for (const auto& entry : sorted) {
        PutLe16(second, entry.second);
    }
    for (const auto& entry : sorted) {
        PutString(second, entry.first);
    }

    Bytes out = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n'};
    PutMember(out, "/", "0", first);
    PutMember(out, "/", "0", second);
    for (const Member& member : members) {
        PutMember(out, member.name, "644", member.data);
    }
    return out;
}

// Module names as Windows compares them: without regard to case.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The DLL's export names, when the built DLL is at hand: the module name
// must be the definition's, every function must be exported, and each hint
// is the place of its name.
void CheckAndHint(Definition& definition, const ExportNames& exports) {
    if (!SameName(exports.module, definition.dllName)) {
        throw Failure("the DLL calls itself " + exports.module + ", the definition " +
                      definition.dllName);
    }
    for (Function& function : definition.functions) {
        const auto found =
            std::find(exports.names.begin(), exports.names.end(), function.importName);
        if (found == exports.names.end()) {
            throw Failure(definition.dllName + " exports no " + function.importName);
        }
        function.hint = uint16_t(found - exports.names.begin());
    }
}

Bytes ImportLibrary(const Definition& definition) {
    const std::string& dll = definition.dllName;
    const std::string base = dll.substr(0, dll.rfind('.'));
    // Every member is named after the DLL, as Microsoft's tool names them.
    // GNU ld orders the parts of such a library (descriptor, entries, ends)
    // only when that name ends in ".dll", so a module of another kind
    // (ntoskrnl.exe) lends its members that ending; no linker takes the DLL's
    // name from there.
    const bool dllEnding = dll.size() > 4 && SameName(dll.substr(dll.size() - 4), ".dll");
    const std::string memberName = (dllEnding ? dll : base + ".dll") + "/";
    std::vector<Member> members = {
        {memberName, ImportDescriptorObject(dll, base), {"__IMPORT_DESCRIPTOR_" + base}},
        {memberName, NullImportDescriptorObject(), {"__NULL_IMPORT_DESCRIPTOR"}},
        {memberName, NullThunkObject(base), {"\x7f" + base + "_NULL_THUNK_DATA"}},
    };
    for (const Function& function : definition.functions) {
        Member member{memberName,
                      function.renamed ? RenamedImportObject(function, base)
                                       : ShortImport(function, dll),
                      {"__imp_" + function.symbol}};
        if (!function.data) {
            member.symbols.push_back(function.symbol);
        }
        members.push_back(member);
    }
    return Archive(members);
}

Bytes ReadFile(const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw Failure(std::string("cannot open ") + path);
    }
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: import_library <def file> <library> [<dll>]\n");
        return 2;
    }
    const char* libraryPath = argv[2];
    try {
        std::ifstream defFile(argv[1]);
        if (!defFile) {
            throw Failure(std::string("cannot open ") + argv[1]);
        }
        Definition definition = ReadDefinition(defFile);
        if (argc == 4) {
            CheckAndHint(definition, ReadExportNames(ReadFile(argv[3])));
        }
        const Bytes library = ImportLibrary(definition);
        std::ofstream out(libraryPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(library.data()), std::streamsize(library.size()));
        if (!out) {
            throw Failure(std::string("cannot write ") + libraryPath);
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "import_library: %s\n", failure.what());
        std::remove(libraryPath);
        return 1;
    }
    return 0;
}
