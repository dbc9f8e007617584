// Every instruction in the code sections of the Windows binaries is one that
// the i486 has, the oldest processor that Windows NT 4 runs on: the code is
// disassembled with the toolchain's objdump, and every instruction that is
// not on the i486's list (its mnemonics as objdump spells them, and its
// registers) is named with its binary, address and function. What the list
// does not name fails, so an instruction of a later generation that the next
// compiler takes to emitting is found however new it is.
//
// The self-tests hold the list to the assembler's own idea of the i486: code
// that it assembles for the i486 passes, and every later instruction it
// assembles otherwise is refused.
#include "pe_image.h"
#include "process.h"
#include "windows_binaries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// --- what the i486 has ---------------------------------------------------------

// The spellings of one mnemonic: objdump adds a size suffix where no
// register operand gives the size away (addl $0x1,(%eax)), and marks the
// 16-bit forms of the stack and branch instructions (pushw, retw).
using Suffixes = std::vector<const char*>;
const Suffixes kBare = {""};
const Suffixes kAnySize = {"", "b", "w", "l"};
const Suffixes kWordOrLong = {"", "w", "l"};
const Suffixes kOr16Bit = {"", "w"};
const Suffixes kStringSize = {"b", "w", "l"};
const Suffixes kLongOnly = {"l"};
// The FPU's operands in memory: s, l and t for a single, double and extended
// real; s, l and ll for a 16-, 32- and 64-bit integer.
const Suffixes kReal = {"", "s", "l"};
const Suffixes kAnyReal = {"", "s", "l", "t"};
const Suffixes kInteger = {"s", "l"};
const Suffixes kAnyInteger = {"s", "l", "ll"};

// Mnemonics of one kind, and the suffixes ("" for none) that objdump spells
// each of them with.
struct Mnemonics {
    const Suffixes& suffixes;
    std::vector<const char*> names;
};

// The i486's instructions: the 8086's to the 386's, the i486's own
// (bswap, cmpxchg, xadd, invd, wbinvd, invlpg) and those of its FPU, the
// 387's set. Not on it although the assembler takes them for the i486:
// cpuid, which only the later i486 models have; rsm, only the SL models';
// ud0, ud1, ud2 (later names for invalid opcodes) and int1; pause, a hint of
// the Pentium 4.
const Mnemonics kI486Mnemonics[] = {
    // Arithmetic and logic.
    {kAnySize,
     {"add", "adc", "sub",  "sbb", "and",  "or",  "xor", "cmp", "test", "not", "neg", "inc",
      "dec", "mul", "imul", "div", "idiv", "rol", "ror", "rcl", "rcr",  "shl", "shr", "sar"}},
    {kBare, {"shld",  "shrd", "bsf",  "bsr",   "seto", "setno", "setb", "setae", "sete",  "setne",
             "setbe", "seta", "sets", "setns", "setp", "setnp", "setl", "setge", "setle", "setg",
             "aaa",   "aas",  "daa",  "das",   "aam",  "aad",   "cbtw", "cwtl",  "cwtd",  "cltd"}},
    {kWordOrLong, {"bt", "bts", "btr", "btc"}},
    // Moves.
    {kAnySize, {"mov"}},
    {kBare, {"movsbw", "movsbl", "movswl", "movzbw", "movzbl", "movzwl", "xchg", "bswap", "cmpxchg",
             "xadd",   "lea",    "lds",    "les",    "lfs",    "lgs",    "lss",  "lahf",  "sahf",
             "clc",    "stc",    "cmc",    "cld",    "std",    "cli",    "sti"}},
    // The stack.
    {kOr16Bit, {"push", "pop", "pusha", "popa", "pushf", "popf", "enter", "leave"}},
    // Branches.
    {kBare, {"jo",  "jno", "jb",  "jae", "je", "jne",   "jbe",  "ja",  "js",   "jns",  "jp",
             "jnp", "jl",  "jge", "jle", "jg", "jecxz", "jcxz", "int", "int3", "into", "bound"}},
    {kOr16Bit, {"loop", "loope", "loopne", "jmp", "ljmp", "call", "lcall", "ret", "lret", "iret"}},
    // Strings: with a register operand objdump needs no suffix.
    {kStringSize, {"movs", "cmps", "ins", "outs"}},
    {kBare, {"lods", "stos", "scas", "xlat"}},
    // Ports.
    {kBare, {"in", "out"}},
    // The system.
    {kLongOnly, {"lgdt", "sgdt", "lidt", "sidt"}},
    {kBare,
     {"lldt", "sldt", "ltr", "str", "lmsw", "smsw", "clts", "arpl", "lar", "lsl", "verr", "verw",
      "invd", "wbinvd", "invlpg", "hlt", "nop"}},
    // The FPU.
    {kAnyReal, {"fld", "fstp"}},
    {kReal, {"fst", "fadd", "fsub", "fsubr", "fmul", "fdiv", "fdivr", "fcom", "fcomp"}},
    {kAnyInteger, {"fild", "fistp"}},
    {kInteger, {"fist", "fiadd", "fisub", "fisubr", "fimul", "fidiv", "fidivr", "ficom", "ficomp"}},
    {kBare,
     {"fbld",   "fbstp",  "fxch",   "faddp",   "fsubp",   "fsubrp", "fmulp",  "fdivp",   "fdivrp",
      "fcompp", "fucom",  "fucomp", "fucompp", "ftst",    "fxam",   "fchs",   "fabs",    "fsqrt",
      "fscale", "fprem",  "fprem1", "frndint", "fxtract", "fsin",   "fcos",   "fsincos", "fptan",
      "fpatan", "f2xm1",  "fyl2x",  "fyl2xp1", "fld1",    "fldz",   "fldpi",  "fldl2e",  "fldl2t",
      "fldlg2", "fldln2", "ffree",  "fincstp", "fdecstp", "fnop",   "finit",  "fninit",  "fclex",
      "fnclex", "fstcw",  "fnstcw", "fldcw",   "fstsw",   "fnstsw", "fstenv", "fnstenv", "fldenv",
      "fsave",  "fnsave", "frstor", "fwait"}},
};

// The i486's registers as objdump names them: the general, segment and FPU
// registers, the no-index of a SIB byte (eiz, in padding), and the control,
// debug and test registers that it has (%cr4 came with the Pentium). MMX,
// SSE, AVX, mask and bound registers are not.
const std::set<std::string> kI486Registers = {
    "eax", "ecx",   "edx",   "ebx",   "esp",   "ebp",   "esi",   "edi",   "ax",    "cx",
    "dx",  "bx",    "sp",    "bp",    "si",    "di",    "al",    "cl",    "dl",    "bl",
    "ah",  "ch",    "dh",    "bh",    "es",    "cs",    "ss",    "ds",    "fs",    "gs",
    "st",  "st(0)", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)", "eiz",
    "cr0", "cr2",   "cr3",   "db0",   "db1",   "db2",   "db3",   "db4",   "db5",   "db6",
    "db7", "tr3",   "tr4",   "tr5",   "tr6",   "tr7"};

// Words that objdump prints ahead of a mnemonic for prefixes that the i486
// has (or ignores, as it does the branch-hint ones, notrack and bnd). Any
// other word there, xacquire for one, stands where a mnemonic does and is
// refused as one.
const std::set<std::string> kPrefixWords = {
    "lock",   "rep", "repz", "repnz", "repe", "repne", "data16", "data32",  "addr16",
    "addr32", "cs",  "ds",   "es",    "ss",   "fs",    "gs",     "notrack", "bnd"};

// Every spelling of every mnemonic of the list.
const std::set<std::string>& I486Spellings() {
    static const std::set<std::string> spellings = [] {
        std::set<std::string> all;
        for (const Mnemonics& kind : kI486Mnemonics) {
            for (const char* name : kind.names) {
                for (const char* suffix : kind.suffixes) {
                    all.insert(std::string(name) + suffix);
                }
            }
        }
        return all;
    }();
    return spellings;
}

// One instruction as objdump prints it (AT&T syntax), taken apart.
struct Instruction {
    std::string mnemonic;               // after the prefix words
    std::string operands;               // the rest of the line
    std::vector<std::string> registers; // named in the operands, without the %
};

Instruction Parse(const std::string& text) {
    static const std::regex registerName("%(st\\([0-9]\\)|[^,():\\s]*)");
    Instruction instruction;
    std::istringstream words(text);
    while (words >> instruction.mnemonic && kPrefixWords.count(instruction.mnemonic) != 0) {
    }
    std::getline(words, instruction.operands);
    for (std::sregex_iterator
             it(instruction.operands.begin(), instruction.operands.end(), registerName),
         end;
         it != end; ++it) {
        instruction.registers.push_back((*it)[1]);
    }
    return instruction;
}

// Whether one instruction, as objdump prints it, is not one the i486 has.
bool IsBeyondI486(const std::string& text) {
    const Instruction instruction = Parse(text);
    if (I486Spellings().count(instruction.mnemonic) == 0) {
        return true;
    }
    // A NOP with an operand is the long NOP of the Pentium Pro (0F 1F).
    if (instruction.mnemonic == "nop" &&
        instruction.operands.find_first_not_of(" \t") != std::string::npos) {
        return true;
    }
    for (const std::string& name : instruction.registers) {
        if (kI486Registers.count(name) == 0) {
            return true;
        }
    }
    return false;
}

// Addresses [begin, end) of data in a code section.
struct DataRange {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// The instructions beyond the i486 in the output of `objdump -d -w
// --no-show-raw-insn`, one "<address> <function>: <instruction>" each; lines
// in one of `data` are data, which objdump decodes like code.
std::vector<std::string> LaterInstructions(const std::string& disassembly,
                                           const std::vector<DataRange>& data = {}) {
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
            continue;
        }
        if (!std::regex_match(text, match, line)) {
            continue;
        }
        const uint64_t address = std::stoull(match[1], nullptr, 16);
        bool inData = false;
        for (const DataRange& range : data) {
            inData = inData || (address >= range.begin && address < range.end);
        }
        if (!inData && IsBeyondI486(match[2])) {
            found.push_back("0x" + match[1].str() + " <" + current + ">: " + match[2].str());
        }
    }
    return found;
}

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;

// The data at the end of a linked image's .text: GNU ld puts the lists of
// static constructors and destructors there, each a -1, the routines'
// addresses and a 0, and then pads with zeros. Found from the end and taken
// only when every entry points into the image's code; otherwise `error`
// says what is there.
std::optional<DataRange> ConstructorLists(const pe::Image& image, std::string& error) {
    const pe::Section* text = nullptr;
    for (const pe::Section& section : image.sections()) {
        if (section.name == ".text") {
            text = &section;
        }
    }
    if (text == nullptr || text->virtualSize % 4 != 0 || text->virtualSize > text->rawSize ||
        uint64_t(text->rawOffset) + text->rawSize > image.bytes().size()) {
        error = "no .text section with its bytes in the file";
        return std::nullopt;
    }
    const auto dword = [&](uint32_t offset) {
        const uint8_t* p = image.bytes().data() + text->rawOffset + offset;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    const auto inCode = [&](uint32_t address) {
        for (const pe::Section& section : image.sections()) {
            const uint64_t begin = uint64_t(image.headers().imageBase) + section.virtualAddress;
            if ((section.characteristics & (kSectionCode | kSectionExecute)) != 0 &&
                address >= begin && address < begin + section.virtualSize) {
                return true;
            }
        }
        return false;
    };
    int64_t offset = text->virtualSize;
    while (offset >= 4 && dword(uint32_t(offset - 4)) == 0) {
        offset -= 4;
    }
    // The destructors' list, then the constructors' before it; `offset` is
    // where the list's closing 0 must be.
    int64_t start = 0;
    for (const char* list : {"destructors", "constructors"}) {
        if (offset < 0 || offset + 4 > text->virtualSize || dword(uint32_t(offset)) != 0) {
            error = std::string("the list of ") + list + " has no closing 0";
            return std::nullopt;
        }
        start = offset;
        for (;;) {
            if (start < 4) {
                error = std::string("the list of ") + list + " has no opening -1";
                return std::nullopt;
            }
            start -= 4;
            const uint32_t entry = dword(uint32_t(start));
            if (entry == 0xFFFFFFFF) {
                break;
            }
            if (!inCode(entry)) {
                error = std::string("the list of ") + list + " holds " + std::to_string(entry) +
                        ", no address of code";
                return std::nullopt;
            }
        }
        offset = start - 4;
    }
    const uint64_t base = uint64_t(image.headers().imageBase) + text->virtualAddress;
    return DataRange{base + uint64_t(start), base + text->virtualSize};
}

windows::RunResult RunTool(const std::vector<std::string>& argv) {
    return windows::RunInEnvironment(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, "", "/", 120);
}

windows::RunResult Disassemble(const std::string& file) {
    return RunTool({MINGW_OBJDUMP, "-d", "-w", "--no-show-raw-insn", file});
}

// --- the check on text -----------------------------------------------------------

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
        // Spellings and operands of i486 mnemonics that are not the i486's.
        {"nop    %eax", true},
        {"movq   %mm0,%mm1", true},
        {"addq   $0x1,(%eax)", true},
        {"mov    %cr4,%eax", true},
        {"mov    %eax,%?", true},
        {"je,pt  0x10", true},
        {"xacquire lock addl $0x1,(%eax)", true},
        {"(bad)", true},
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
        {"call   0x401060 <.text+0x60>", false},
        {"movzbl %al,%eax", false},
        {"fstp   %st(1)", false},
        {"lea    0x0(%esi,%eiz,1),%esi", false},
        {"mov    %eax,%cr3", false},
    };
    for (const auto& [instruction, later] : cases) {
        EXPECT_EQ(IsBeyondI486(instruction), later) << instruction;
    }
    // Lines in data are passed over, however they decode; the function is
    // objdump's label, that of the section where the image has no symbols.
    const std::string disassembly = "\nDisassembly of section .text:\n\n"
                                    "00011000 <_Check@8>:\n"
                                    "   11000:\tpush   %ebp\n"
                                    "   11001:\tcmovb  %edx,%eax\n"
                                    "   11004:\tret    $0x8\n"
                                    "00011010 <_Other>:\n"
                                    "   11010:\tud2\n"
                                    "   11012:\t(bad)\n"
                                    "   11013:\t(bad)\n"
                                    "   11014:\t(bad)\n"
                                    "   11015:\tmovd   %eax,%mm0\n"
                                    "\t...\n"
                                    "Disassembly of section INIT:\n\n"
                                    "00012000 <.text>:\n"
                                    "   12000:\trdtsc\n";
    EXPECT_EQ(
        LaterInstructions(disassembly, {{0x11013, 0x11015}}),
        (std::vector<std::string>{"0x11001 <_Check@8>: cmovb  %edx,%eax", "0x11010 <_Other>: ud2",
                                  "0x11012 <_Other>: (bad)", "0x11015 <_Other>: movd   %eax,%mm0",
                                  "0x12000 <.text>: rdtsc"}));
}

// Each instruction that the check found when it worked from a list of what
// the i486 lacks, one row for each entry of that list, is refused still.
TEST(InstructionCheck, RefusesWhatTheFormerListsFound) {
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
        // Whole families.
        {"cmov", "cmovb  %edx,%eax"},
        {"fcmov", "fcmovnbe %st(1),%st"},
        // Each word ahead of a later instruction that nothing else in the
        // line gives away.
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
        // The vector registers in an operand.
        {"%mm", "movd   %eax,%mm0"},
        {"%xmm", "movaps %xmm0,(%esp)"},
        {"%ymm", "vmovaps %ymm0,(%esp)"},
        {"%zmm", "vmovaps %zmm0,(%esp)"},
    };
    for (const Row& row : mnemonics) {
        EXPECT_TRUE(IsBeyondI486(row.instruction)) << row.entry << ": " << row.instruction;
    }
    // A prefix word makes no i486 instruction a later one.
    for (const char* instruction : {"notrack jmp *%eax", "bnd jmp *%eax", "repz ret",
                                    "data16 xchg %ax,%ax", "lock incl (%eax)"}) {
        EXPECT_FALSE(IsBeyondI486(instruction)) << instruction;
    }
}

// --- the check on what the assembler makes ---------------------------------------

// What objdump prints for an object of the assembler.
struct Assembled {
    int exitCode = -1;
    std::string errors;
    std::string disassembly;
};

Assembled Assemble(const std::string& source, const std::string& arch,
                   const windows::TempFolder& folder) {
    const std::string object = folder.path() + "/" + (arch.empty() ? "default" : arch) + ".o";
    std::vector<std::string> argv = {MINGW_AS};
    if (!arch.empty()) {
        argv.push_back("-march=" + arch);
    }
    argv.insert(argv.end(), {"-o", object, source});
    const windows::RunResult assembled = RunTool(argv);
    Assembled result{assembled.exitCode, assembled.err, ""};
    if (assembled.exitCode == 0) {
        const windows::RunResult disassembled = Disassemble(object);
        EXPECT_EQ(disassembled.exitCode, 0) << disassembled.err;
        result.disassembly = disassembled.out;
    }
    return result;
}

// The i486's instructions as the assembler makes them for the i486, which
// it refuses to do for any other: every one of them passes, and every
// spelling and register of the check's lists is among them, so that the
// lists hold nothing that the i486 lacks.
TEST(InstructionCheck, PassesEveryI486InstructionAndNoOther) {
    windows::TempFolder folder("zellmark-isa");
    const Assembled i486 =
        Assemble(windows::SourcePath("tests/windows/i486_instructions.s"), "i486+387", folder);
    ASSERT_EQ(i486.exitCode, 0) << i486.errors;
    EXPECT_EQ(i486.errors, "");
    EXPECT_EQ(LaterInstructions(i486.disassembly), std::vector<std::string>{});

    static const std::regex line("^ *[0-9a-f]+:\t(.*)$");
    std::set<std::string> spellings;
    std::set<std::string> registers;
    std::istringstream lines(i486.disassembly);
    std::string text;
    std::smatch match;
    while (std::getline(lines, text)) {
        if (std::regex_match(text, match, line)) {
            const Instruction instruction = Parse(match[1]);
            spellings.insert(instruction.mnemonic);
            registers.insert(instruction.registers.begin(), instruction.registers.end());
        }
    }
    for (const std::string& spelling : I486Spellings()) {
        EXPECT_TRUE(spellings.count(spelling) != 0)
            << spelling << " is on the list, but not in the assembler's i486 code";
    }
    for (const std::string& name : kI486Registers) {
        EXPECT_TRUE(registers.count(name) != 0)
            << "%" << name << " is on the list, but not in the assembler's i486 code";
    }
}

// Instructions of later processors, as the assembler makes them with all its
// extensions: the check refuses each, and the assembler refuses each for the
// i486, which proves the row right.
TEST(InstructionCheck, RefusesEveryLaterInstruction) {
    // Where each of them came from.
    const struct {
        const char* processor;
        std::vector<const char*> instructions;
    } later[] = {
        {"The Pentium", {"rdtsc", "rdmsr", "wrmsr", "cmpxchg8b (%eax)", "lock cmpxchg8b (%esi)"}},
        {"Its MMX",
         {"emms", "movd %eax, %mm0", "movq %mm0, %mm1", "paddb %mm1, %mm0", "pxor %mm0, %mm0",
          "punpcklbw %mm1, %mm0", "pmaddwd (%eax), %mm0"}},
        {"The Pentium Pro and II",
         {"cmovb %edx, %eax", "cmove (%eax), %ecx", "cmovnew %dx, %ax", "cmovg %edx, %eax",
          "fcmovb %st(1), %st", "fcmovnbe %st(2), %st", "fcomi %st(1), %st", "fcomip %st(1), %st",
          "fucomi %st(1), %st", "fucomip %st(1), %st", "ffreep %st(1)", "rdpmc", "nopl (%eax)",
          "nopw 0x0(%eax,%eax,1)", "nop %eax", "sysenter", "sysexit", "fxsave (%eax)",
          "fxrstor (%eax)"}},
        {"AMD's K6 and 3DNow!",
         {"syscall", "sysret", "femms", "prefetch (%eax)", "prefetchw (%eax)", "pfadd %mm1, %mm0"}},
        {"SSE to SSE4.2",
         {"movaps %xmm0, (%esp)",
          "xorps %xmm1, %xmm1",
          "addss (%eax), %xmm0",
          "cvtsi2ss %eax, %xmm0",
          "ldmxcsr (%eax)",
          "stmxcsr (%eax)",
          "sfence",
          "prefetchnta (%eax)",
          "prefetcht0 (%eax)",
          "prefetcht1 (%eax)",
          "prefetcht2 (%eax)",
          "movntq %mm0, (%eax)",
          "pshufw $1, %mm1, %mm0",
          "lfence",
          "mfence",
          "clflush (%eax)",
          "movnti %eax, (%edx)",
          "movdqa %xmm0, (%eax)",
          "paddq %xmm1, %xmm0",
          "cvttsd2si %xmm0, %eax",
          "movq %xmm0, (%eax)",
          "fisttps (%eax)",
          "fisttpl (%eax)",
          "fisttpll (%eax)",
          "monitor",
          "mwait",
          "lddqu (%eax), %xmm0",
          "haddps %xmm1, %xmm0",
          "pshufb %xmm1, %xmm0",
          "palignr $4, %xmm1, %xmm0",
          "pminsb %xmm1, %xmm0",
          "ptest %xmm1, %xmm0",
          "pcmpestri $0, %xmm1, %xmm0",
          "popcnt %eax, %edx",
          "crc32b %al, %edx",
          "crc32l (%eax), %edx"}},
        {"AVX and AVX-512",
         {"vaddps %ymm1, %ymm2, %ymm3", "vmovaps %ymm0, (%esp)", "vfmadd231ps %xmm1, %xmm2, %xmm3",
          "vaddps %zmm1, %zmm2, %zmm3", "kmovw %k1, %k2", "vzeroupper"}},
        {"Bit manipulation and the other single instructions",
         {"lzcnt %eax, %edx",
          "tzcnt %eax, %edx",
          "andn %eax, %ebx, %ecx",
          "bextr %eax, %ebx, %ecx",
          "blsr %eax, %ebx",
          "bzhi %eax, %ebx, %ecx",
          "mulx %eax, %ebx, %ecx",
          "pdep %eax, %ebx, %ecx",
          "pext %eax, %ebx, %ecx",
          "rorx $3, %eax, %ebx",
          "shlx %eax, %ebx, %ecx",
          "adcx %eax, %ebx",
          "adox %eax, %ebx",
          "movbe (%eax), %edx",
          "movbe %edx, (%eax)",
          "rdrand %eax",
          "rdseed %eax",
          "rdtscp",
          "rdpid %eax",
          "xgetbv",
          "xsetbv",
          "xsave (%eax)",
          "xrstor (%eax)",
          "aesenc %xmm1, %xmm0",
          "pclmulqdq $0, %xmm1, %xmm0",
          "sha1rnds4 $1, %xmm1, %xmm0",
          "clflushopt (%eax)",
          "clwb (%eax)",
          "invpcid (%eax), %eax",
          "rdpkru",
          "wrpkru",
          "xbegin .",
          "xend",
          "xtest",
          "clac",
          "stac",
          "vmcall",
          "getsec",
          "serialize",
          "wbnoinvd",
          "ptwrite %eax",
          "tpause %eax",
          "movdiri %eax, (%ebx)"}},
        {"Bounds and shadow stacks",
         {"bndldx (%eax), %bnd0", "bndstx %bnd0, (%eax)", "bndmov %bnd0, %bnd1",
          "bndcl (%eax), %bnd0", "rdsspd %eax", "incsspd %eax", "setssbsy", "endbr32", "endbr64"}},
    };
    // The assembler takes these for the i486 too, but the i486 lacks them
    // or they mean nothing there.
    const char* const laterAlthoughTaken[] = {
        "cpuid",
        "rsm",
        "ud2",
        "ud0 (%eax), %eax",
        "ud1 (%eax), %eax",
        "int1",
        "pause",
        "mov %cr4, %eax",
        "mov %eax, %cr4",
        "xacquire lock addl $1, (%eax)",
        "xrelease lock addl $1, (%eax)",
    };

    // Each row behind a label of its own, on line 2 * row + 2.
    windows::TempFolder folder("zellmark-isa");
    const std::string source = folder.path() + "/later.s";
    std::vector<std::string> rows;
    std::vector<std::string> from;
    for (const auto& [processor, instructions] : later) {
        rows.insert(rows.end(), instructions.begin(), instructions.end());
        from.resize(rows.size(), processor);
    }
    const size_t takenFrom = rows.size();
    rows.insert(rows.end(), std::begin(laterAlthoughTaken), std::end(laterAlthoughTaken));
    from.resize(rows.size(), "taken for the i486");
    {
        std::ofstream out(source);
        for (size_t row = 0; row < rows.size(); ++row) {
            out << "row" << row << ":\n\t" << rows[row] << "\n";
        }
    }

    const Assembled all = Assemble(source, "", folder);
    ASSERT_EQ(all.exitCode, 0) << all.errors;
    std::set<std::string> refused;
    for (const std::string& found : LaterInstructions(all.disassembly)) {
        refused.insert(found.substr(found.find('<') + 1, found.find('>') - found.find('<') - 1));
    }
    for (size_t row = 0; row < rows.size(); ++row) {
        EXPECT_TRUE(refused.count("row" + std::to_string(row)) != 0)
            << rows[row] << " (" << from[row] << ") passes the check";
    }

    const Assembled i486 = Assemble(source, "i486+387", folder);
    for (size_t row = 0; row < takenFrom; ++row) {
        const std::string where = ":" + std::to_string(2 * row + 2) + ": Error: ";
        EXPECT_NE(i486.errors.find(where), std::string::npos)
            << rows[row] << " (" << from[row] << ") is one that the assembler makes for the i486";
    }
}

// --- the Windows binaries ------------------------------------------------------------

class ConstructorListsOfAnImage : public windows::WindowsBuildTest,
                                  public ::testing::WithParamInterface<const char*> {};

// The data that the check passes over is exactly the two lists as the link
// map places them: from __CTOR_LIST__ to the 0 that closes __DTOR_LIST__.
// Shown on the probes, whose lists hold entries of several priorities.
TEST_P(ConstructorListsOfAnImage, AreWhereTheLinkMapPutsThem) {
    const std::string name = GetParam();
    std::ifstream map(windows::WindowsBuildFile("maps/" + name.substr(0, name.find('.')) + ".map"));
    ASSERT_TRUE(map) << "no link map of " << name;
    static const std::regex listStart("^ +0x([0-9a-f]+) +__CTOR_LIST__ = \\.$");
    static const std::regex destructorsStart("^ +0x[0-9a-f]+ +__DTOR_LIST__ = \\.$");
    static const std::regex closingZero("^ +0x([0-9a-f]+) +0x4 LONG 0x0$");
    std::optional<DataRange> expected;
    bool inDestructors = false;
    std::string line;
    std::smatch match;
    while (std::getline(map, line)) {
        if (std::regex_match(line, match, listStart)) {
            expected = DataRange{std::stoull(match[1], nullptr, 16), 0};
        } else if (std::regex_match(line, destructorsStart)) {
            inDestructors = true;
        } else if (inDestructors && expected && expected->end == 0 &&
                   std::regex_match(line, match, closingZero)) {
            expected->end = std::stoull(match[1], nullptr, 16) + 4;
        }
    }
    ASSERT_TRUE(expected && expected->end != 0) << "no constructor lists in the map of " << name;
    std::string error;
    const std::optional<DataRange> found =
        ConstructorLists(pe::Image::Load(windows::WindowsBuildFile("tests/bin/" + name)), error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->begin, expected->begin) << std::hex << found->begin;
    EXPECT_EQ(found->end, expected->end) << std::hex << found->end;
}

INSTANTIATE_TEST_SUITE_P(Probes, ConstructorListsOfAnImage,
                         ::testing::Values("runtime_probe.exe", "runtime_probe_library.dll"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

class InstructionSet : public windows::WindowsBuildTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(InstructionSet, EveryInstructionIsAnI486One) {
    const std::string binary = GetParam();
    const std::string path = windows::WindowsBuildFile(binary);
    // A linked image holds the constructor lists in its .text; an archive's
    // objects hold them in sections of data.
    std::vector<DataRange> data;
    if (binary.substr(binary.size() - 2) != ".a") {
        std::string error;
        const std::optional<DataRange> lists = ConstructorLists(pe::Image::Load(path), error);
        ASSERT_TRUE(lists) << binary << ": " << error;
        data.push_back(*lists);
    }
    const windows::RunResult result = Disassemble(path);
    ASSERT_EQ(result.exitCode, 0) << MINGW_OBJDUMP << " failed on " << binary << ":\n"
                                  << result.err;
    ASSERT_NE(result.out.find("Disassembly of section"), std::string::npos)
        << "no code section in " << binary;
    std::string report;
    for (const std::string& found : LaterInstructions(result.out, data)) {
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
                      "lib/libzellmark_program_startup.a", "lib/libzellmark_library_startup.a",
                      "tests/testhal/hal.dll", "winekit/hal.dll", "tests/bin/protocol_client.exe",
                      "tests/bin/hal_probe.exe", "tests/bin/roundtrip_client.exe",
                      "tests/bin/testhal_probe.exe", "tests/bin/runtime_probe.exe",
                      "tests/bin/runtime_probe_library.dll"),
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
