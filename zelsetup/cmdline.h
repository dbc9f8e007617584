/*
 * The installer's command line and its four parameters: splitting, the
 * banner and syntax help, and the checks of bus type, bus number, start
 * address and length.
 */
#ifndef ZELSETUP_CMDLINE_H
#define ZELSETUP_CMDLINE_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string_view>

#include "errors.h"
#include "text.h"

namespace zelsetup {

// One parameter is held in a buffer of this many characters, terminator
// included; a longer parameter is refused as a bad value of its kind.
inline constexpr size_t kParameterBufferSize = 256;

// The items of a command line, in order, each ended by a zero in one text.
class ItemList {
public:
    ItemList() = default;
    ItemList(std::initializer_list<std::string_view> items);

    void Add(std::string_view item);
    size_t Count() const { return count_; }
    // 0-based; an index beyond the list gives an empty item.
    std::string_view Item(size_t index) const;

private:
    Text items_;
    size_t count_ = 0;
};

// Splits a whole command line into its items; item 0 is the program itself.
ItemList SplitCommandLine(std::string_view line);

// The bus type table, indexed by the platform's interface-type number.
inline constexpr const char* kBusTypeNames[] = {
    "Internal", "Isa",   "Eisa",      "MicroChannel", "TurboChannel", "PCIBus",
    "VMEBus",   "NuBus", "PCMCIABus", "CBus",         "MPIBus",       "MPSABus",
};

struct RangeParameters {
    int32_t busType;
    int32_t busNr;
    int32_t base;
    int32_t length;
};

// The parameters after the program's own name.
class CommandLine {
public:
    // `first` is the index of parameter 1 among the items.
    explicit CommandLine(ItemList items, size_t first = 0)
        : items_(std::move(items)), first_(first) {}
    // From GetCommandLineA.
    static CommandLine FromProcess();

    size_t Count() const { return items_.Count() > first_ ? items_.Count() - first_ : 0; }
    // 1-based, like the parameters' numbers in the messages.
    std::string_view Parameter(size_t number) const { return items_.Item(first_ + number - 1); }

private:
    ItemList items_;
    size_t first_;
};

void ShowBanner();
void ShowSyntax();

// Bus type number 0 to 11 of parameter 1, or a raised ESyntaxError.
Result<int32_t> ParseBusType(const CommandLine& commandLine);
// Parameter `number` as 0 to 2147483647, or a raised ESyntaxError with `prefix`.
Result<int32_t> ParseNumber(const CommandLine& commandLine, size_t number, bool hexadecimal,
                            std::string_view prefix);

// The four parameters, checked; on a wrong count or a bad parameter it shows
// the help or the error line and ends the run with exit code 1.
Result<RangeParameters> CheckParams(const CommandLine& commandLine);

} // namespace zelsetup

#endif
