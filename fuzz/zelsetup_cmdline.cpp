// Fuzz target: the installer's command line. An input is a whole command
// line. It is split and checked as zelsetup does it, and the outcome is
// compared with a small reference of the syntax written for this target:
// which parameters are accepted, their values and the error message of a
// refusal. Every accepted parameter set is written back as a command line
// and must give the same values again; the split items, quoted again, must
// split into the same items. Any difference aborts.
#include <unistd.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline.h"
#include "errors.h"

namespace {

using zelsetup::CommandLine;
using zelsetup::RangeParameters;

// Prints the input with every byte outside plain printable ASCII as \xHH, so that the failing line
// can be rebuilt from the log. Quotes and backslashes are escaped too, a quote as \x22, or they
// would blur with the frame. The abort is what libFuzzer records as a crash.
[[noreturn]] void Finding(const std::string& what, std::string_view line) {
    std::fprintf(stderr, "zelsetup fuzz finding: %s; command line of %zu bytes: \"", what.c_str(),
                 line.size());
    for (unsigned char c : line) {
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02X", c);
        }
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

// --- The reference ---------------------------------------------------------

constexpr size_t kLongestParameter = 255; // a buffer of 256 with its terminator

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The index in the list is the bus type's number: "isa" gives 1, "PCIBus" gives 5. Only the input
// is folded to upper case, so the names here must stay in capitals. A part of a name, such as
// "PCI", is refused.
std::optional<int32_t> ReferenceBusType(const std::string& text) {
    static const char* const names[] = {"INTERNAL",     "ISA",    "EISA",   "MICROCHANNEL",
                                        "TURBOCHANNEL", "PCIBUS", "VMEBUS", "NUBUS",
                                        "PCMCIABUS",    "CBUS",   "MPIBUS", "MPSABUS"};
    for (int32_t number = 0; number < 12; ++number) {
        std::string_view name = names[number];
        // Equal lengths are needed before the loop below, which indexes both texts with the same
        // i.
        if (name.size() != text.size()) {
            continue;
        }
        bool same = true;
        for (size_t i = 0; i < name.size(); ++i) {
            same = same && AsciiUpper(text[i]) == name[i];
        }
        if (same) {
            return number;
        }
    }
    return std::nullopt;
}

// Spaces, an optional sign, digits; the value 0 to 2147483647 ("-0" is 0).
std::optional<int32_t> ReferenceDecimal(const std::string& text) {
    // The limit counts the whole text, leading spaces and sign included: 250 spaces and 6 digits
    // make 256 characters and are refused.
    if (text.size() > kLongestParameter) {
        return std::nullopt;
    }
    // Only the space character is skipped; a tab reaches the digit loop and is refused. An empty
    // text and one of spaces alone both end here.
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') {
        negative = text[at] == '-';
        ++at;
    }
    // A sign with nothing behind it is no number.
    if (at == text.size()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        if (!IsAsciiDigit(text[at])) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Testing after each digit keeps the product small: the value is at most 2147483647 before
        // the next step, so 64 bits cannot overflow however many digits follow.
        if (value > 2147483647) {
            return std::nullopt;
        }
    }
    // The sign is judged once the whole number is known, so "-00" passes and "-1" does not.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Hexadecimal digits only; the value 0 to 7FFFFFFF.
std::optional<int32_t> ReferenceHexadecimal(const std::string& text) {
    if (text.empty() || text.size() > kLongestParameter) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        char upper = AsciiUpper(c);
        // Worked example: "1f" gives 1, then 1 * 16 + 15 = 31. Spaces, signs and the x of a "0x"
        // prefix have no digit value and refuse the text.
        int digit = IsAsciiDigit(c)                ? c - '0'
                    : upper >= 'A' && upper <= 'F' ? upper - 'A' + 10
                                                   : -1;
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0x7FFFFFFF) {
            return std::nullopt;
        }
    }
    return static_cast<int32_t>(value);
}

// What the syntax demands for one parameter list. The values count only when accepted is true.
struct ReferenceOutcome {
    bool accepted;
    RangeParameters values;
    std::string message; // the text after "Error: " of a refusal; empty for the help
};

// Checks the parameters from left to right and stops at the first bad one, so the message names
// that one even if later ones are bad too. "ISA 0 120 2" gives bus type 1, bus 0, base 0x120 and
// length 2.
ReferenceOutcome Reference(const std::vector<std::string>& parameters) {
    ReferenceOutcome outcome{false, {}, ""};
    // A wrong number of parameters asks for the help: refused, with an empty message.
    if (parameters.size() != 4) {
        return outcome;
    }
    std::optional<int32_t> busType = ReferenceBusType(parameters[0]);
    if (!busType) {
        outcome.message = "Unknown bus type: " + parameters[0];
        return outcome;
    }
    std::optional<int32_t> busNr = ReferenceDecimal(parameters[1]);
    if (!busNr) {
        outcome.message = "Bad bus number: " + parameters[1];
        return outcome;
    }
    std::optional<int32_t> base = ReferenceHexadecimal(parameters[2]);
    if (!base) {
        outcome.message = "Bad start address: " + parameters[2];
        return outcome;
    }
    std::optional<int32_t> length = ReferenceDecimal(parameters[3]);
    if (!length) {
        outcome.message = "Bad length: " + parameters[3];
        return outcome;
    }
    // Zero is a well-formed decimal, so it passes the parser and needs its own test and its own
    // message.
    if (*length == 0) {
        outcome.message = "Parameter \"length\" must be greater than 0";
        return outcome;
    }
    outcome.accepted = true;
    outcome.values = {*busType, *busNr, *base, *length};
    return outcome;
}

// --- The installer's own code ----------------------------------------------

std::vector<std::string> Items(std::string_view line) {
    // Copies each item into a string of its own, so that the result outlives the list and can be
    // compared with ==.
    zelsetup::ItemList list = zelsetup::SplitCommandLine(line);
    std::vector<std::string> items;
    for (size_t i = 0; i < list.Count(); ++i) {
        items.emplace_back(list.Item(i));
    }
    return items;
}

// The items after the program's name.
std::vector<std::string> Parameters(const std::vector<std::string>& items) {
    // Without any item there is no program name to skip, and begin() + 1 would run past the end.
    return items.empty() ? items : std::vector<std::string>(items.begin() + 1, items.end());
}

// Builds the list item by item, without the splitter, so a parameter with spaces stays one item.
// The program's name is not among them: parameter 1 is the bus type.
CommandLine MakeCommandLine(const std::vector<std::string>& parameters) {
    zelsetup::ItemList list;
    for (const std::string& parameter : parameters) {
        list.Add(parameter);
    }
    return CommandLine(std::move(list));
}

// CheckParams' values, or the exit code of the run it ends.
std::optional<RangeParameters> Check(const std::vector<std::string>& parameters, int* exitCode,
                                     std::string_view line) {
    zelsetup::Result<RangeParameters> result = zelsetup::CheckParams(MakeCommandLine(parameters));
    if (result.Succeeded()) {
        return result.Get();
    }
    // A status that is neither a success nor an exit is a finding in itself, since a bad command
    // line must end the run and not raise.
    if (!result.GetStatus().Exited()) {
        Finding("the check raises an error instead of ending the run", line);
    }
    *exitCode = result.GetStatus().ExitCode();
    return std::nullopt;
}

// The message of the first refused parameter, from the parsing routines.
std::string FirstError(const std::vector<std::string>& parameters) {
    // CheckParams hands back only an exit code, so the parsing routines run again here, in the
    // order of Reference, to get the text of the first refusal.
    CommandLine commandLine = MakeCommandLine(parameters);
    auto message = [](const zelsetup::Status& status) {
        // Any other outcome gives a text that equals no message of the reference, and so surfaces
        // as a difference.
        return status.Raised() && status.Error().IsSyntaxError()
                   ? std::string(status.Error().Message())
                   : std::string("(not a syntax error)");
    };
    zelsetup::Result<int32_t> busType = zelsetup::ParseBusType(commandLine);
    if (!busType.Succeeded()) {
        return message(busType.GetStatus());
    }
    // Indexed by the parameter's number minus 2, because parameter 1 is the bus type. Parameter 3,
    // the start address, is the one read as hexadecimal.
    const char* const prefixes[] = {"Bad bus number: ", "Bad start address: ", "Bad length: "};
    for (size_t number = 2; number <= 4; ++number) {
        zelsetup::Result<int32_t> value =
            zelsetup::ParseNumber(commandLine, number, number == 3, prefixes[number - 2]);
        if (!value.Succeeded()) {
            return message(value.GetStatus());
        }
        // This text must stay equal to the one in Reference, or each zero length would be
        // reported.
        if (number == 4 && value.Get() == 0) {
            return "Parameter \"length\" must be greater than 0";
        }
    }
    // Reached when no parameter is refused. The reference has a message for each refusal of four
    // parameters, so the empty text then counts as a difference.
    return "";
}

bool Same(const RangeParameters& a, const RangeParameters& b) {
    return a.busType == b.busType && a.busNr == b.busNr && a.base == b.base && a.length == b.length;
}

// Checks what the splitter promises about its items, then sends them through it once more: the
// items a b and c become "a b" "c" and must come back as the same two.
void CheckSplitting(std::string_view line, const std::vector<std::string>& items) {
    std::string quoted;
    std::vector<std::string> nonEmpty;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        // Items free of quotes can be put in quotes below without any escaping.
        if (item.find('"') != std::string::npos || item.find('\0') != std::string::npos) {
            Finding("an item holds a quote or a NUL", line);
        }
        // Only a quote that opens at the very end gives an empty item.
        if (item.empty()) {
            if (i + 1 != items.size()) {
                Finding("an empty item before the last", line);
            }
            // An empty last item is left out of both the new line and the expected list, so the
            // two still match.
            continue;
        }
        nonEmpty.push_back(item);
        quoted += "\"" + item + "\" ";
    }
    if (Items(quoted) != nonEmpty) {
        Finding("the items, quoted again, split differently", line);
    }
}

} // namespace

// libFuzzer calls this once, before the first input. Only standard output is redirected; findings
// go to standard error and stay visible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The help and the error lines go to standard output; nobody reads them here.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

// The bytes have no terminator and may hold NULs, so the line is carried as a view with its
// length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> items = Items(line);
    CheckSplitting(line, items);

    std::vector<std::string> parameters = Parameters(items);
    ReferenceOutcome expected = Reference(parameters);
    int exitCode = 0;
    std::optional<RangeParameters> checked = Check(parameters, &exitCode, line);
    // Both sides must agree on acceptance first: the steps below use expected.values only for
    // accepted lines and expected.message only for refused ones.
    if (checked.has_value() != expected.accepted) {
        Finding(checked ? "accepted where the syntax refuses" : "refused where the syntax accepts",
                line);
    }
    if (!checked) {
        // The help and the error messages share this exit code.
        if (exitCode != 1) {
            Finding("a refusal ends with exit code " + std::to_string(exitCode), line);
        }
        // Other counts lead to the help, which has no parameter message to compare.
        if (parameters.size() == 4) {
            const std::string message = FirstError(parameters);
            if (message != expected.message) {
                Finding("the message \"" + message + "\", not \"" + expected.message + "\"", line);
            }
        }
        return 0;
    }
    // This also proves the bus type to be 0 to 11 before it indexes kBusTypeNames below.
    if (!Same(*checked, expected.values)) {
        Finding("values other than the syntax gives", line);
    }

    // Written back as a command line, the values come back the same.
    char base[16];
    // At most 8 digits and the terminator, so 16 bytes are enough. There is no 0x in front, since
    // the syntax takes bare digits: 0x120 is written as 120.
    std::snprintf(base, sizeof base, "%X", static_cast<unsigned>(checked->base));
    // The first word stands for the program's name, which Parameters drops again.
    std::string again = std::string("ZELSETUP ") + zelsetup::kBusTypeNames[checked->busType] + " " +
                        std::to_string(checked->busNr) + " " + base + " " +
                        std::to_string(checked->length);
    std::optional<RangeParameters> reread = Check(Parameters(Items(again)), &exitCode, line);
    if (!reread || !Same(*reread, *checked)) {
        Finding("the accepted values, written back as \"" + again + "\", read differently", line);
    }
    return 0;
}
