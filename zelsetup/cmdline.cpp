/*
 * Command line, banner, syntax help and parameter checks of the installer.
 */
#include "cmdline.h"

#include <windows.h>

#include <iterator>

#include "console.h"
#include "errors.h"

namespace zelsetup {

namespace {

// Turns the raw command line into four checked numbers, or into console output and an exit Status
// with code 1. SplitCommandLine cuts the line into an ItemList, and CommandLine hides the
// program's name and numbers the rest from 1. CheckParams tests the count first, then has the
// parameters parsed in order, stopping at the first bad one. The parsers print nothing themselves:
// they raise an ESyntaxError, which CheckParams turns into the error line.
bool IsSeparator(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 1 && code <= 32;
}

bool IsDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for a character that is no hex digit, which cannot clash with the values 0 to 15.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Leading spaces, an optional sign, one or more digits and nothing else; the
// magnitude at most 2147483647.
bool ReadDecimal(std::string_view text, int64_t* value) {
    size_t pos = 0;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Refuses empty text, spaces alone and a sign without digits, which the loop below would
    // otherwise accept as 0.
    if (pos == text.size()) {
        return false;
    }
    int64_t magnitude = 0;
    for (; pos < text.size(); ++pos) {
        if (!IsDecimalDigit(text[pos])) {
            return false;
        }
        magnitude = magnitude * 10 + (text[pos] - '0');
        // Testing after each digit keeps the magnitude below 2^31 before the next multiplication,
        // so 64 bits cannot overflow however many digits follow.
        if (magnitude > 2147483647) {
            return false;
        }
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}

// One or more hexadecimal digits and nothing else; the value within 32 bits,
// taken as a signed 32-bit number.
bool ReadHexadecimal(std::string_view text, int64_t* value) {
    if (text.empty()) {
        return false;
    }
    uint64_t magnitude = 0;
    for (char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return false;
        }
        // For "378" the magnitude goes 3, 55, 888.
        magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
        if (magnitude > 0xFFFFFFFFu) {
            return false;
        }
    }
    *value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    return true;
}

} // namespace

ItemList::ItemList(std::initializer_list<std::string_view> items) {
    for (const std::string_view item : items) {
        Add(item);
    }
}

void ItemList::Add(std::string_view item) {
    items_ += item;
    // The zero marks the item's end for Item(), so an item must not contain one itself. An empty
    // item still adds its zero and counts.
    items_ += '\0';
    ++count_;
}

std::string_view ItemList::Item(size_t index) const {
    if (index >= count_) {
        return std::string_view();
    }
    std::string_view rest = items_.View();
    // Each pass drops one item and its zero: with "ab", "c" stored as ab0c0 (0 being the zero
    // byte), index 1 removes three characters and leaves "c" in front. The result is a view into
    // the list's text, not a copy, so it must not outlive the list.
    for (; index > 0; --index) {
        const size_t end = rest.find('\0');
        if (end == std::string_view::npos) {
            return std::string_view();
        }
        rest.remove_prefix(end + 1);
    }
    const size_t end = rest.find('\0');
    return std::string_view(rest.data(), end == std::string_view::npos ? rest.size() : end);
}

ItemList SplitCommandLine(std::string_view line) {
    ItemList items;
    size_t pos = 0;
    for (;;) {
        // Separators, and empty quoted pairs where an item would begin.
        for (;;) {
            while (pos < line.size() && IsSeparator(line[pos])) {
                ++pos;
            }
            // Both quotes are skipped and the separator scan starts again, so "" standing alone
            // yields no item and does not raise the parameter count.
            if (pos + 1 < line.size() && line[pos] == '"' && line[pos + 1] == '"') {
                pos += 2;
                continue;
            }
            break;
        }
        if (pos >= line.size() || line[pos] == '\0') {
            return items;
        }
        Text item;
        // Quotes may open and close anywhere in an item. They are dropped, while separators
        // between them are kept: PCI"Bus 1"x becomes PCIBus 1x. A quote that is never closed runs
        // to the end of the line.
        while (pos < line.size() && line[pos] != '\0' && !IsSeparator(line[pos])) {
            if (line[pos] == '"') {
                ++pos;
                while (pos < line.size() && line[pos] != '\0' && line[pos] != '"') {
                    item += line[pos++];
                }
                if (pos < line.size() && line[pos] == '"') {
                    ++pos;
                }
            } else {
                item += line[pos++];
            }
        }
        items.Add(item.View());
    }
}

// With `first` as 1, Parameter(1) is item 1, and Count() is 0 when the line holds nothing but the
// program.
CommandLine CommandLine::FromProcess() {
    // Item 0 is the program itself.
    return CommandLine(SplitCommandLine(GetCommandLineA()), 1);
}
void ShowBanner() {
    WriteText("\r\n"
              "ZELSETUP  -  installation program for Zellmark NT Driver\r\n"
              "\r\n"
              "Version 1.2\r\n"
              "\r\n");
}

void ShowSyntax() {
    // The bell goes out on its own, ahead of the text, so that the console beeps at once.
    WriteText("\a");
    WriteText("Syntax:\r\n"
              "ZELSETUP BusType BusNumber StartAddress Length\r\n"
              "\r\n"
              "BusType     = bus where port(s) reside(s), one of the following:\r\n"
              "              Internal, ISA, EISA, MicroChannel, TurboChannel, PCIBus,\r\n"
              "              VMEBus, NuBus, PCMCIABus, CBus, MPIBus, MPSABus\r\n"
              "BusNumber   = 0-based number of the bus of the above type (decimal)\r\n"
              "StartAddress= first port address to be accessed (hex)\r\n"
              "Length      = number of consecutive port addresses to be accessed (decimal)\r\n"
              "\r\n");
}

Result<int32_t> ParseBusType(const CommandLine& commandLine) {
    const std::string_view parameter = commandLine.Parameter(1);
    // A name too long for the buffer skips the search and ends in the same error as an unknown
    // one.
    if (parameter.size() < kParameterBufferSize) {
        const Text wanted = UpperCase(parameter);
        for (int32_t number = 0; number < static_cast<int32_t>(std::size(kBusTypeNames));
             ++number) {
            // Both sides are upper-cased, so "pcibus" matches "PCIBus" and returns its index, 5.
            // The order of the table therefore decides the result.
            if (UpperCase(kBusTypeNames[number]) == wanted.View()) {
                return number;
            }
        }
    }
    Text message("Unknown bus type: ");
    message += parameter;
    return Status::Raise(ESyntaxError(std::move(message), 0, CodeLocation(&ParseBusType)));
}

Result<int32_t> ParseNumber(const CommandLine& commandLine, size_t number, bool hexadecimal,
                            std::string_view prefix) {
    const std::string_view parameter = commandLine.Parameter(number);
    int64_t value = 0;
    // A parameter that does not fit the buffer is refused whole, never cut
    // down to a shorter text that might read as a different valid number.
    const bool valid =
        parameter.size() < kParameterBufferSize &&
        (hexadecimal ? ReadHexadecimal(parameter, &value) : ReadDecimal(parameter, &value));
    // Negative values arise in two ways: a decimal such as "-5", and hex from 80000000 up, which
    // ReadHexadecimal wraps to a negative 32-bit number. Both are refused, so the highest start
    // address accepted is 7FFFFFFF and the cast below loses nothing.
    if (!valid || value < 0) {
        Text message(prefix);
        message += parameter;
        return Status::Raise(ESyntaxError(std::move(message), 0, CodeLocation(&ParseNumber)));
    }
    return static_cast<int32_t>(value);
}

namespace {

// Steps 1 to 4 of the check: the first bad parameter raises ESyntaxError.
Result<RangeParameters> ParseParams(const CommandLine& commandLine) {
    RangeParameters range{};
    const Result<int32_t> busType = ParseBusType(commandLine);
    // The failed Status is taken out and wrapped anew, since a Result<int32_t> is not a
    // Result<RangeParameters>. The later parameters are not looked at, so the user sees one error
    // at a time.
    if (!busType.Succeeded()) {
        return busType.GetStatus();
    }
    range.busType = busType.Get();
    const Result<int32_t> busNr = ParseNumber(commandLine, 2, false, "Bad bus number: ");
    if (!busNr.Succeeded()) {
        return busNr.GetStatus();
    }
    range.busNr = busNr.Get();
    const Result<int32_t> base = ParseNumber(commandLine, 3, true, "Bad start address: ");
    if (!base.Succeeded()) {
        return base.GetStatus();
    }
    range.base = base.Get();
    const Result<int32_t> length = ParseNumber(commandLine, 4, false, "Bad length: ");
    if (!length.Succeeded()) {
        return length.GetStatus();
    }
    range.length = length.Get();
    // ParseNumber has already refused negative lengths, so zero is the one value left to exclude.
    if (range.length == 0) {
        return Status::Raise(ESyntaxError("Parameter \"length\" must be greater than 0", 0,
                                          CodeLocation(&CheckParams)));
    }
    return range;
}

} // namespace

Result<RangeParameters> CheckParams(const CommandLine& commandLine) {
    // A lone "/?" has a count of 1 and so gets the syntax help here, without a test of its own.
    if (commandLine.Count() != 4) {
        ShowSyntax();
        return Status::Exit(1);
    }
    const Result<RangeParameters> range = ParseParams(commandLine);
    const Status& status = range.GetStatus();
    // Success, and a raised error of another type, pass through to the caller unchanged.
    if (status.Raised() && status.Error().IsSyntaxError()) {
        Text line("Error: ");
        line += status.Error().Message();
        line += "  -  type ";
        line += "ZELSETUP";
        line += " /? for help.";
        WriteLine(line.View());
        // The message is already on the console, so the outcome becomes an exit instead of a
        // raised error that would be reported again.
        return Status::Exit(1);
    }
    return range;
}

} // namespace zelsetup
