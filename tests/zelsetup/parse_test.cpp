// The installer's command-line splitting, parameter syntax, error texts and
// top-level report, without a machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "errors.h"
#include "install.h"
#include "item_list.h"
#include "report.h"

namespace {

using zelsetup::CommandLine;
using zelsetup::ESyntaxError;

// Each case compares the whole vector of items, so an item too many or too few fails as surely as
// a wrong one.
TEST(SplitCommandLine, SeparatorsQuotesAndEmptyPairs) {
    struct Case {
        std::string line;
        std::vector<std::string> items;
    };
    // The literals with control codes are broken into pieces because a hexadecimal escape takes
    // every hex digit that follows: "\x01b" in one piece would be the single character 0x1B, not
    // 0x01 and then "b".
    const Case cases[] = {
        {"zelsetup isa 0 300 8", {"zelsetup", "isa", "0", "300", "8"}},
        {"  zelsetup   isa\t0  ", {"zelsetup", "isa", "0"}},
        // Every code from 1 to 32 separates.
        {"a\x01"
         "b\x1F"
         "c\x0D\x0A"
         "d e",
         {"a", "b", "c", "d", "e"}},
        // Quotes hold separators, and are not part of the item.
        {"p \" 3\" \"3 \" x\"y z\"w", {"p", " 3", "3 ", "xy zw"}},
        {"p \"a\x01"
         "b\"",
         {"p", "a\x01"
               "b"}},
        // A quoted stretch runs to the end of the line when it is not closed.
        {"p \"open to end", {"p", "open to end"}},
        // An empty pair where an item would begin is skipped with its separators.
        {"p isa \"\" 0 \"\"\"\" 300 8 \"\"", {"p", "isa", "0", "300", "8"}},
        {"p \"\"isa", {"p", "isa"}},
        // Inside an item an empty pair adds nothing, the item stays.
        {"p a\"\"b \"x\"\"\"", {"p", "ab", "x"}},
        // A lone quote begins an item, which is then empty.
        {"p \"", {"p", ""}},
        {"", {}},
        {" \t ", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Items(zelsetup::SplitCommandLine(c.line)), c.items) << c.line;
    }
}

// The outcome of one parse: the value, or the message of the syntax error it raised.
std::string Outcome(const zelsetup::Result<int32_t>& result) {
    // The value comes back in decimal whatever base it was parsed in, so the hexadecimal cases
    // expect "768" for 300.
    if (result.Succeeded()) {
        return std::to_string(result.Get());
    }
    const zelsetup::Status& status = result.GetStatus();
    // EXPECT and not ASSERT, since a fatal assertion can only return from a function without a
    // result.
    EXPECT_TRUE(status.Raised() && status.Error().IsSyntaxError());
    return std::string(status.Error().Message());
}

// Hands the text over as one ready item instead of passing it through SplitCommandLine, which
// would eat the blanks and drop empty text that the parser has to judge here. The prefix must come
// back in front of the unchanged parameter when it is refused.
std::string Number(const std::string& text, bool hexadecimal) {
    const CommandLine commandLine({text});
    return Outcome(zelsetup::ParseNumber(commandLine, 1, hexadecimal, "Bad x: "));
}

// Decimal numbers run from 0 to 2147483647. Leading spaces and then one sign are accepted, but no
// tab, no trailing space and no second sign. A minus sign is valid syntax only as far as the value
// stays in range: "-0" gives 0, "-1" is refused.
TEST(ParseNumber, DecimalSyntax) {
    const std::pair<std::string, std::string> cases[] = {
        {"0", "0"},
        {"8", "8"},
        {"+1", "1"},
        {"-0", "0"},
        {"000012", "12"},
        {"   3", "3"},
        {"2147483647", "2147483647"},
        {"-1", "Bad x: -1"},
        {"-2147483647", "Bad x: -2147483647"},
        {"-2147483648", "Bad x: -2147483648"},
        {"2147483648", "Bad x: 2147483648"},
        {"99999999999999999999", "Bad x: 99999999999999999999"},
        {"3 ", "Bad x: 3 "},
        {"\t3", "Bad x: \t3"},
        {" +", "Bad x:  +"},
        {"", "Bad x: "},
        {"+-1", "Bad x: +-1"},
        {"1e3", "Bad x: 1e3"},
        {"0x10", "Bad x: 0x10"},
    };
    // The quotes in the failure text make leading and trailing blanks visible.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Number(text, false), expected) << '"' << text << '"';
    }
}

// Stricter than decimal: digits of either case and nothing else, so no sign, no leading space, no
// "0x" and no "h". 300 is 3 * 256 = 768. The limit is again 2147483647, so 80000000 is refused and
// does not turn negative.
TEST(ParseNumber, HexadecimalSyntax) {
    const std::pair<std::string, std::string> cases[] = {
        {"300", "768"},
        {"0000000300", "768"},
        {"7FFFFFFF", "2147483647"},
        {"7fffffff", "2147483647"},
        {"aBcD", "43981"},
        {"0", "0"},
        {"80000000", "Bad x: 80000000"},
        {"FFFFFFFF", "Bad x: FFFFFFFF"},
        {"100000000", "Bad x: 100000000"},
        {"0x300", "Bad x: 0x300"},
        {"300h", "Bad x: 300h"},
        {" 3", "Bad x:  3"},
        {"3 ", "Bad x: 3 "},
        {"+3", "Bad x: +3"},
        {"", "Bad x: "},
        {"G", "Bad x: G"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Number(text, true), expected) << '"' << text << '"';
    }
}

TEST(ParseNumber, AParameterBeyondTheBufferIsRefusedWhole) {
    // 255 characters still fit with the terminator; 256 do not, and a long run
    // of leading zeros must not be cut down to a valid number.
    const std::string fits = std::string(254, '0') + "7";
    // 256 characters. Cut to the 255 that fit, it would be all zeros and pass as a valid 0.
    const std::string tooLong = std::string(255, '0') + "7";
    EXPECT_EQ(Number(fits, false), "7");
    EXPECT_EQ(Number(fits, true), "7");
    EXPECT_EQ(Number(tooLong, false), "Bad x: " + tooLong);
    EXPECT_EQ(Number(tooLong, true), "Bad x: " + tooLong);
    // Leading spaces are allowed in a decimal number, so only the length of 301 characters can
    // refuse this one.
    const std::string spaces = std::string(300, ' ') + "1";
    EXPECT_EQ(Number(spaces, false), "Bad x: " + spaces);
}

// The whole name has to match, apart from case: "PCI" is not taken for "PCIBus", nor is a trailing
// space forgiven. The message repeats the parameter in the case it was typed in.
TEST(ParseBusType, ExactNamesInAnyCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"Internal", "0"},
        {"isa", "1"},
        {"ISA", "1"},
        {"Isa", "1"},
        {"eisa", "2"},
        {"microchannel", "3"},
        {"TURBOCHANNEL", "4"},
        {"PCIBus", "5"},
        {"pcibus", "5"},
        {"VMEBus", "6"},
        {"nubus", "7"},
        {"PCMCIABUS", "8"},
        {"cbus", "9"},
        {"MPIBus", "10"},
        {"mpsabus", "11"},
        {"PCI", "Unknown bus type: PCI"},
        {"isa ", "Unknown bus type: isa "},
        {"/?", "Unknown bus type: /?"},
        {"xYz", "Unknown bus type: xYz"},
        {"", "Unknown bus type: "},
    };
    for (const auto& [text, expected] : cases) {
        const CommandLine commandLine({text});
        EXPECT_EQ(Outcome(zelsetup::ParseBusType(commandLine)), expected) << '"' << text << '"';
    }
}

TEST(Errors, TypesCarryTheirNameMessageAndContext) {
    const zelsetup::ERegistryError registry("Access is denied", 5, 0x1234);
    // Read through the base class, the object must still report its own type name and kind.
    const zelsetup::Exception& general = registry;
    EXPECT_STREQ(general.TypeName(), "ERegistryError");
    EXPECT_EQ(general.Message(), "Access is denied");
    EXPECT_EQ(general.Context(), 5);
    EXPECT_EQ(general.Location(), 0x1234u);
    EXPECT_STREQ(ESyntaxError("x").TypeName(), "ESyntaxError");
    EXPECT_STREQ(zelsetup::Exception("x").TypeName(), "Exception");
    EXPECT_EQ(zelsetup::Exception("x").Context(), 0);
    EXPECT_TRUE(general.IsRegistryError());
    EXPECT_FALSE(general.IsSyntaxError());
    // Handed on as a Status, the error keeps its type and everything it carries.
    const zelsetup::Status raised = zelsetup::Status::Raise(registry);
    EXPECT_TRUE(raised.Raised());
    EXPECT_STREQ(raised.Error().TypeName(), "ERegistryError");
    EXPECT_EQ(raised.Error().Message(), "Access is denied");
    EXPECT_EQ(raised.Error().Context(), 5);
    EXPECT_EQ(raised.Error().Location(), 0x1234u);
    // An exit status carries a plain exit code and needs no error object.
    EXPECT_EQ(zelsetup::Status::Exit(2).ExitCode(), 2);
    EXPECT_TRUE(zelsetup::Status::Success().Succeeded());
}

TEST(Text, GrowsKeepsItsBytesAndFormatsNumbers) {
    zelsetup::Text text;
    EXPECT_STREQ(text.CString(), "");
    std::string expected;
    // 200 rounds of 4 bytes make 800, with a zero byte after each "abc", so the length must be
    // kept apart from the terminator: a text measured by its first zero would end after 3 bytes.
    for (int round = 0; round < 200; ++round) {
        text += "abc";
        text += '\0';
        expected += std::string("abc") + '\0';
    }
    EXPECT_EQ(std::string(text.View()), expected);
    // Taken before the move, the copy must keep its bytes once the source has been emptied into
    // another text.
    const zelsetup::Text copy = text;
    zelsetup::Text moved = std::move(text);
    EXPECT_EQ(std::string(copy.View()), expected);
    EXPECT_EQ(std::string(moved.View()), expected);
    moved = zelsetup::Text("x");
    EXPECT_EQ(moved.View(), "x");
    // -2147483648 is the edge case, as its positive counterpart does not fit in an int32_t and a
    // plain negation would overflow.
    const std::pair<int32_t, const char*> decimals[] = {
        {0, "0"}, {5, "5"}, {-5, "-5"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
    for (const auto& [value, digits] : decimals) {
        EXPECT_EQ(zelsetup::DecimalText(value).View(), digits);
    }
    // Always eight upper-case digits, padded with zeros in front.
    EXPECT_EQ(zelsetup::HexadecimalText(0x0040123A).View(), "0040123A");
    EXPECT_EQ(zelsetup::HexadecimalText(0xFFFFFFFF).View(), "FFFFFFFF");
}

TEST(ErrorReport, OneTextWithABareLineFeedAndAFullStop) {
    EXPECT_EQ(zelsetup::FormatErrorReport("Exception", "zelsetup.exe", 0x0040123A,
                                          "The specified service has been marked for deletion")
                  .View(),
              "Exception Exception in module zelsetup.exe at 0040123A.\n"
              "The specified service has been marked for deletion.\r\n");
    // A message that already ends in a full stop gets no second one, and the empty message below
    // gets none at all.
    EXPECT_EQ(zelsetup::FormatErrorReport("Exception", "z.exe", 0x1F, "Done.").View(),
              "Exception Exception in module z.exe at 0000001F.\nDone.\r\n");
    EXPECT_EQ(zelsetup::FormatErrorReport("Exception", "z.exe", 0xFFFFFFFF, "").View(),
              "Exception Exception in module z.exe at FFFFFFFF.\n\r\n");
}

TEST(SystemErrorText, TrailingControlsSpacesAndFullStopsGo) {
    EXPECT_EQ(zelsetup::TrimMessageEnd("Access is denied.\r\n").View(), "Access is denied");
    // Controls, spaces and full stops are removed in any mixture, back to the last other
    // character, here the "d".
    EXPECT_EQ(zelsetup::TrimMessageEnd("Odd . . \t\x01.").View(), "Odd");
    EXPECT_EQ(zelsetup::TrimMessageEnd("v1.2 ok").View(), "v1.2 ok");
    // Nothing but trimmed characters leaves an empty text, so the trimming has to stop at the
    // start.
    EXPECT_EQ(zelsetup::TrimMessageEnd(". \r\n").View(), "");
    EXPECT_EQ(zelsetup::TrimMessageEnd("").View(), "");
}

} // namespace
