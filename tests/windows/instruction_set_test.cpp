// Every instruction in the code sections of the Windows binaries is one that
// the i486 has, the oldest processor that Windows NT 4 runs on: the code is
// disassembled with the toolchain's objdump, and every instruction of a later
// generation (conditional moves, the Pentium's and Pentium Pro's system and
// counter instructions, long NOPs, MMX and SSE) is named with its binary,
// address and function.
#include "process.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Mnemonics that the i486 lacks, whole.
const std::set<std::string> kLaterMnemonics = {
    "fcomi",
    "fcomip",
    "fucomi",
    "fucomip",
    "cmpxchg8b",
    "cmpxchg16b",
    "rdtsc",
    "rdtscp",
    "rdpmc",
    "rdmsr",
    "wrmsr",
    "cpuid",
    "sysenter",
    "sysexit",
    "syscall",
    "sysret",
    "ud0",
    "ud1",
    "ud2",
    "rsm",
    "emms",
    "femms",
    "fxsave",
    "fxrstor",
    "lfence",
    "mfence",
    "sfence",
    "clflush",
    "movnti",
    "popcnt",
    "lzcnt",
    "tzcnt",
    "movbe",
    "crc32",
    "prefetch",
    "prefetchw",
    "prefetchnta",
    "prefetcht0",
    "prefetcht1",
    "prefetcht2",
    "ldmxcsr",
    "stmxcsr",
    "pause",
    // The long NOPs of the Pentium Pro (0F 1F), which assemblers like for padding,
    // and the branch-target marks among its hint NOPs (0F 1E), which gcc puts
    // at the top of every function under -fcf-protection.
    "nopw",
    "nopl",
    "endbr32",
    "endbr64",
};

// Mnemonic beginnings of whole families the i486 lacks.
const char* const kLaterMnemonicPrefixes[] = {"cmov", "fcmov"};

// Words that objdump prints ahead of a mnemonic.
const std::set<std::string> kPrefixWords = {
    "lock",   "rep", "repz", "repnz", "repe", "repne", "data16", "data32",  "addr16",
    "addr32", "cs",  "ds",   "es",    "ss",   "fs",    "gs",     "notrack", "bnd"};

// MMX, SSE and AVX registers in an operand.
const std::regex kVectorRegister("%[xyz]?mm[0-9]");

// Whether one instruction (mnemonic and operands, AT&T syntax as objdump
// prints it) is beyond the i486.
bool IsBeyondI486(const std::string& instruction) {
    std::istringstream words(instruction);
    std::string mnemonic;
    while (words >> mnemonic && kPrefixWords.count(mnemonic) != 0) {
    }
    if (kLaterMnemonics.count(mnemonic) != 0) {
        return true;
    }
    for (const char* prefix : kLaterMnemonicPrefixes) {
        if (mnemonic.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    // A NOP with an operand is a long NOP, whatever its size suffix.
    if (mnemonic == "nop" && instruction.find('%') != std::string::npos) {
        return true;
    }
    return std::regex_search(instruction, kVectorRegister);
}

// The instructions beyond the i486 in the output of `objdump -d -w
// --no-show-raw-insn`, one "<address> <function>: <instruction>" each.
std::vector<std::string> LaterInstructions(const std::string& disassembly) {
    static const std::regex function("^[0-9a-f]+ <(.*)>:$");
    static const std::regex line("^ *([0-9a-f]+):\t(.*)$");
    std::vector<std::string> found;
    std::istringstream lines(disassembly);
    std::string text;
    std::string current;
    std::smatch match;
    while (std::getline(lines, text)) {
        if (std::regex_match(text, match, function)) {
            current = match[1];
        } else if (std::regex_match(text, match, line) && IsBeyondI486(match[2])) {
            found.push_back("0x" + match[1].str() + " <" + current + ">: " + match[2].str());
        }
    }
    return found;
}

TEST(InstructionCheck, FindsEveryKindOfLaterInstruction) {
    const std::pair<const char*, bool> cases[] = {
        {"cmovb  %edx,%eax", true},
        {"cmovne 0x8(%ebp),%ecx", true},
        {"fcmovnbe %st(1),%st", true},
        {"fcomi  %st(1),%st", true},
        {"fucomip %st(1),%st", true},
        {"lock cmpxchg8b (%esi)", true},
        {"rdtsc", true},
        {"rdpmc", true},
        {"rdmsr", true},
        {"wrmsr", true},
        {"cpuid", true},
        {"sysenter", true},
        {"sysexit", true},
        {"ud2", true},
        {"nopw   0x0(%eax,%eax,1)", true},
        {"cs nopw 0x0(%eax,%eax,1)", true},
        {"nopl   0x0(%eax)", true},
        {"movd   %eax,%mm0", true},
        {"paddb  %mm7,%mm1", true},
        {"movaps %xmm0,(%esp)", true},
        {"pxor   %xmm1,%xmm1", true},
        {"emms", true},
        // What the i486 has: its own additions (bswap, cmpxchg, xadd), the
        // FPU's compares, the one-byte NOP and string instructions.
        {"bswap  %eax", false},
        {"lock cmpxchg %ecx,(%edx)", false},
        {"lock xadd %eax,(%ecx)", false},
        {"fucompp", false},
        {"fnstsw %ax", false},
        {"nop", false},
        {"xchg   %ax,%ax", false},
        {"rep stos %eax,%es:(%edi)", false},
        {"mov    0x8(%ebp),%eax", false},
        {"call   *0x11040", false},
        {"movzbl %al,%eax", false},
    };
    for (const auto& [instruction, later] : cases) {
        EXPECT_EQ(IsBeyondI486(instruction), later) << instruction;
    }
    const std::string disassembly = "\nDisassembly of section .text:\n\n"
                                    "00011000 <_Check@8>:\n"
                                    "   11000:\tpush   %ebp\n"
                                    "   11001:\tcmovb  %edx,%eax\n"
                                    "   11004:\tret    $0x8\n"
                                    "00011010 <_Other>:\n"
                                    "   11010:\tud2\n";
    EXPECT_EQ(LaterInstructions(disassembly),
              (std::vector<std::string>{"0x11001 <_Check@8>: cmovb  %edx,%eax",
                                        "0x11010 <_Other>: ud2"}));
}

// One row for each entry of the three lists above: an instruction as
// objdump prints it that only this entry makes the check find. A list that
// loses an entry, or gains one without its row, fails here.
TEST(InstructionCheck, EveryEntryOfTheListsFindsItsInstruction) {
    struct Row {
        const char* entry;
        const char* instruction;
    };
    const Row mnemonics[] = {
        {"fcomi", "fcomi  %st(1),%st"},
        {"fcomip", "fcomip %st(1),%st"},
        {"fucomi", "fucomi %st(1),%st"},
        {"fucomip", "fucomip %st(1),%st"},
        {"cmpxchg8b", "cmpxchg8b (%esi)"},
        {"cmpxchg16b", "cmpxchg16b (%esi)"},
        {"rdtsc", "rdtsc"},
        {"rdtscp", "rdtscp"},
        {"rdpmc", "rdpmc"},
        {"rdmsr", "rdmsr"},
        {"wrmsr", "wrmsr"},
        {"cpuid", "cpuid"},
        {"sysenter", "sysenter"},
        {"sysexit", "sysexit"},
        {"syscall", "syscall"},
        {"sysret", "sysret"},
        {"ud0", "ud0    (%eax),%eax"},
        {"ud1", "ud1    (%eax),%eax"},
        {"ud2", "ud2"},
        {"rsm", "rsm"},
        {"emms", "emms"},
        {"femms", "femms"},
        {"fxsave", "fxsave (%eax)"},
        {"fxrstor", "fxrstor (%eax)"},
        {"lfence", "lfence"},
        {"mfence", "mfence"},
        {"sfence", "sfence"},
        {"clflush", "clflush (%eax)"},
        {"movnti", "movnti %eax,(%edx)"},
        {"popcnt", "popcnt %eax,%edx"},
        {"lzcnt", "lzcnt  %eax,%edx"},
        {"tzcnt", "tzcnt  %eax,%edx"},
        {"movbe", "movbe  (%eax),%edx"},
        {"crc32", "crc32  %al,%edx"},
        {"prefetch", "prefetch (%eax)"},
        {"prefetchw", "prefetchw (%eax)"},
        {"prefetchnta", "prefetchnta (%eax)"},
        {"prefetcht0", "prefetcht0 (%eax)"},
        {"prefetcht1", "prefetcht1 (%eax)"},
        {"prefetcht2", "prefetcht2 (%eax)"},
        {"ldmxcsr", "ldmxcsr (%eax)"},
        {"stmxcsr", "stmxcsr (%eax)"},
        {"pause", "pause"},
        {"nopw", "nopw   (%eax,%eax,1)"},
        {"nopl", "nopl   (%eax)"},
        {"endbr32", "endbr32"},
        {"endbr64", "endbr64"},
    };
    const Row families[] = {
        {"cmov", "cmovb  %edx,%eax"},
        {"fcmov", "fcmovnbe %st(1),%st"},
    };
    // Each word ahead of a later instruction that nothing else in the line gives away.
    const Row prefixes[] = {
        {"lock", "lock cmpxchg8b (%esi)"},
        {"rep", "rep rdtsc"},
        {"repz", "repz nopl (%eax)"},
        {"repnz", "repnz nopl (%eax)"},
        {"repe", "repe rdtsc"},
        {"repne", "repne rdtsc"},
        {"data16", "data16 nopw %cs:0x0(%eax,%eax,1)"}, // 66 66 2E 0F 1F 84 ..., i686 padding
        {"data32", "data32 nopw (%eax,%eax,1)"},
        {"addr16", "addr16 nopl (%bx,%si)"},
        {"addr32", "addr32 rdtsc"},
        {"cs", "cs nopw 0x0(%eax,%eax,1)"},
        {"ds", "ds rdtsc"},
        {"es", "es rdtsc"},
        {"ss", "ss rdtsc"},
        {"fs", "fs rdtsc"},
        {"gs", "gs rdtsc"},
        {"notrack", "notrack cmovb %edx,%eax"},
        {"bnd", "bnd rdtsc"},
    };

    std::set<std::string> rowsOfMnemonics;
    for (const Row& row : mnemonics) {
        EXPECT_TRUE(IsBeyondI486(row.instruction)) << row.instruction;
        EXPECT_TRUE(kLaterMnemonics.count(row.entry)) << row.entry << " is not in the list";
        rowsOfMnemonics.insert(row.entry);
    }
    for (const std::string& mnemonic : kLaterMnemonics) {
        EXPECT_TRUE(rowsOfMnemonics.count(mnemonic)) << mnemonic << " has no row";
    }
    std::set<std::string> rowsOfFamilies;
    for (const Row& row : families) {
        EXPECT_TRUE(IsBeyondI486(row.instruction)) << row.instruction;
        rowsOfFamilies.insert(row.entry);
    }
    EXPECT_EQ(rowsOfFamilies, std::set<std::string>(std::begin(kLaterMnemonicPrefixes),
                                                    std::end(kLaterMnemonicPrefixes)));
    std::set<std::string> rowsOfPrefixes;
    for (const Row& row : prefixes) {
        EXPECT_TRUE(IsBeyondI486(row.instruction)) << row.instruction;
        rowsOfPrefixes.insert(row.entry);
    }
    EXPECT_EQ(rowsOfPrefixes, kPrefixWords);
    // A prefix word makes no i486 instruction a later one.
    for (const char* instruction : {"notrack jmp *%eax", "bnd jmp *%eax", "repz ret",
                                    "data16 xchg %ax,%ax", "lock incl (%eax)"}) {
        EXPECT_FALSE(IsBeyondI486(instruction)) << instruction;
    }
}

class InstructionSet : public windows::WindowsBuildTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(InstructionSet, EveryInstructionIsAnI486One) {
    const std::string binary = GetParam();
    const windows::ProcessResult result = windows::RunProcess(
        {MINGW_OBJDUMP, "-d", "-w", "--no-show-raw-insn", windows::WindowsBuildFile(binary)},
        {"PATH=/usr/bin:/bin", "LC_ALL=C"}, "", "/", 120);
    ASSERT_EQ(result.exitCode, 0) << MINGW_OBJDUMP << " failed on " << binary << ":\n"
                                  << result.err;
    ASSERT_NE(result.out.find("Disassembly of section"), std::string::npos)
        << "no code section in " << binary;
    std::string report;
    for (const std::string& found : LaterInstructions(result.out)) {
        report += binary + " " + found + "\n";
    }
    EXPECT_EQ(report, "") << binary << " holds instructions that the i486 lacks";
}

INSTANTIATE_TEST_SUITE_P(
    WindowsBinaries, InstructionSet,
    // The six binaries, the runtime pieces of our own that they
    // link (also those that no binary needs yet), the kit's port
    // HAL, and what the Wine groups run beside them.
    ::testing::Values("bin/Zellmark.sys", "bin/ZELPAX.dll", "bin/korvane.dll", "bin/zelsetup.exe",
                      "bin/wdogdemo.exe", "bin/portio.exe", "lib/libzellmark_helpers.a",
                      "lib/libzellmark_startup.a", "tests/testhal/hal.dll", "winekit/hal.dll",
                      "tests/bin/protocol_client.exe", "tests/bin/hal_probe.exe",
                      "tests/bin/roundtrip_client.exe", "tests/bin/testhal_probe.exe",
                      "tests/bin/runtime_probe.exe"),
    [](const ::testing::TestParamInfo<const char*>& info) {
        std::string name = info.param;
        for (char& c : name) {
            if (c == '.' || c == '/') {
                c = '_';
            }
        }
        return name;
    });

} // namespace
