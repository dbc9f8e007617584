/*
 * The installer's command line and its four parameters: splitting, the
 * banner and syntax help, and the checks of bus type, bus number, start
 * address and length.
 */
#ifndef ZELSETUP_CMDLINE_H
#define ZELSETUP_CMDLINE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace zelsetup {

// One parameter is held in a buffer of this many characters, terminator
// included; a longer parameter is refused as a bad value of its kind.
inline constexpr size_t kParameterBufferSize = 256;

// Splits a whole command line into its items; item 0 is the program itself.
std::vector<std::string> SplitCommandLine(std::string_view line);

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
    explicit CommandLine(std::vector<std::string> parameters)
        : parameters_(std::move(parameters)) {}
    // From GetCommandLineA.
    static CommandLine FromProcess();

    size_t Count() const { return parameters_.size(); }
    // 1-based, like the parameters' numbers in the messages.
    const std::string& Parameter(size_t number) const { return parameters_.at(number - 1); }

private:
    std::vector<std::string> parameters_;
};

void ShowBanner();
void ShowSyntax();

// Bus type number 0 to 11 of parameter 1; raises ESyntaxError.
int32_t ParseBusType(const CommandLine& commandLine);
// Parameter `number` as 0 to 2147483647; raises ESyntaxError with `prefix`.
int32_t ParseNumber(const CommandLine& commandLine, size_t number, bool hexadecimal,
                    std::string_view prefix);

// The four parameters, checked; on a wrong count or a bad parameter it shows
// the help or the error line and raises ProgramExit with code 1.
RangeParameters CheckParams(const CommandLine& commandLine);

} // namespace zelsetup

#endif
