// The registry's REGEDIT4 text form: the whole hive written as text (keys
// as [HKEY_LOCAL_MACHINE\...], values as "name"=data), and text merged back
// into a hive, all of it or nothing.
#include "ntsim/regedit4.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include "names.h"
#include "ntsim/errors.h"

namespace ntsim {

namespace {

// Turns a registry into REGEDIT4 text and such text back into registry changes. Export walks the
// keys and appends one key line, its value lines and a blank line for each. Both readers of text
// wrap a Regedit4Reader in a callback that Registry::Apply pulls changes from, so parsing and
// applying advance together. Import gives the reader no list of skipped lines, so the first
// unreadable line ends it; salvage gives it one and collects a sentence for each problem. The
// value writer and ParseData mirror each other, so a change to one form of data needs both.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr char kHexDigits[] = "0123456789abcdef";

// A string that REGEDIT4 can show quoted: 8-bit text with exactly one zero,
// at its end, and no control characters.
bool IsQuotable(std::span<const uint8_t> data) {
    // Empty data is not the same as an empty string: a single zero byte is written as "", while no
    // bytes at all go out as "hex(1):" and come back as no bytes.
    if (data.empty() || data.back() != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        // This also refuses a zero before the end, which the quoted form would lose. Bytes from
        // 0x80 up pass, as the data is unsigned.
        if (data[i] < 0x20) {
            return false;
        }
    }
    return true;
}

// Quoted text: a backslash before a backslash or a quote. A name may hold
// any byte: its line feeds are written as \n, so that they cannot end the
// line (string data with a line feed is written as hex instead).
void AppendQuoted(std::string& out, std::string_view text, bool name = false) {
    out += '"';
    for (char c : text) {
        if (name && c == '\n') {
            out += "\\n";
            continue;
        }
        // Doubling the backslash keeps a name's own backslash followed by n apart from a line
        // feed: the first is written as \\n, the second as \n, and ParseQuoted tells them apart.
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
}

// "\Registry\Machine\X" as "HKEY_LOCAL_MACHINE\X" (as Win32PathFromRegistry).
void AppendWin32Path(std::string& out, std::string_view registryPath) {
    static const std::pair<std::string_view, std::string_view> kRoots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {"\\Registry\\User", "HKEY_USERS"}};
    for (const auto& [kernelRoot, win32Root] : kRoots) {
        // The root must end where a name ends, so "\Registry\MachineX" does not match and is
        // appended unchanged by the last line.
        if (StartsWithNoCase(registryPath, kernelRoot) &&
            (registryPath.size() == kernelRoot.size() || registryPath[kernelRoot.size()] == '\\')) {
            out += win32Root;
            out += registryPath.substr(kernelRoot.size());
            return;
        }
    }
    out += registryPath;
}

// A key line names its key as it is, or, when a name holds a line feed,
// quoted as a whole like a value's name.
void AppendKeyLine(std::string& out, std::string_view registryPath, std::string& scratch) {
    out += '[';
    if (registryPath.find('\n') != std::string_view::npos) {
        // The path is converted first and then escaped as one piece, which needs a buffer besides
        // `out`; the caller lends it, so that it is reused from key to key.
        scratch.clear();
        AppendWin32Path(scratch, registryPath);
        AppendQuoted(out, scratch, true);
    } else {
        AppendWin32Path(out, registryPath);
    }
    out += "]\r\n";
}

void AppendHexByte(std::string& out, uint8_t byte) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
}

void AppendValueLine(std::string& out, const RegistryValueView& value) {
    if (value.name.empty()) {
        out += '@';
    } else {
        AppendQuoted(out, value.name, true);
    }
    out += '=';
    // The short forms are taken only when they can hold the data exactly. A dword value of, say, 3
    // bytes falls through to "hex(4):", which keeps both its type and its odd length.
    if (value.type == kRegSz && IsQuotable(value.data)) {
        // The closing zero is left out here; ParseData adds it again.
        AppendQuoted(out, std::string_view(reinterpret_cast<const char*>(value.data.data()),
                                           value.data.size() - 1));
    } else if (value.type == kRegDword && value.data.size() == 4) {
        uint32_t number = UnpackDword(value.data.data());
        out += "dword:";
        // Eight digits, highest first: 0x1a2b becomes "dword:00001a2b".
        for (int shift = 28; shift >= 0; shift -= 4) {
            out += kHexDigits[(number >> shift) & 15];
        }
    } else {
        if (value.type == kRegBinary) {
            out += "hex:";
        } else {
            // The longest prefix is "hex(" with 8 digits and "):", 14 characters and the closing
            // zero, so 16 bytes are enough for any 32-bit type.
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
            out += buffer;
        }
        for (size_t i = 0; i < value.data.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            AppendHexByte(out, value.data[i]);
        }
    }
    out += "\r\n";
}

// The value of a hex digit in either case, or -1 for any other character; the parsers test for -1
// before they calculate with it.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = AsciiLower(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Strips spaces and tabs alone; NextLine removes the carriage return itself. The result is a view
// into `text`, empty when there is nothing but blanks.
std::string_view Trim(std::string_view text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Parses a quoted string at text[*at] (which is '"'); leaves *at after it.
// In a name, \n is a line feed.
bool ParseQuoted(std::string_view text, size_t* at, std::string* out, bool name = false) {
    // On failure `out` may hold part of the text, but *at stays where it was. For "a\"b" with its
    // outer quotes, `out` becomes a"b and *at moves on by 6, just past the closing quote.
    out->clear();
    size_t i = *at + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c == '\\') {
            // A backslash as the last character escapes nothing, so the string counts as not
            // closed.
            if (i + 1 >= text.size()) {
                return false;
            }
            // Whatever follows the backslash is taken literally, except n in a name; an escaped
            // quote therefore does not reach the test for the closing one.
            c = text[++i];
            if (name && c == 'n') {
                c = '\n';
            }
        }
        *out += c;
        ++i;
    }
    return false;
}

// Reads byte pairs parted by commas, with blanks allowed around each: "0a, FF" gives 10 and 255.
// An empty list is valid and gives empty data, as AppendValueLine writes it for a value without
// bytes.
bool ParseHexList(std::string_view text, std::vector<uint8_t>* data) {
    data->clear();
    if (Trim(text).empty()) {
        return true;
    }
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        if (i + 1 >= text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) {
            return false;
        }
        data->push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
        i += 2;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        if (i < text.size()) {
            if (text[i] != ',') {
                return false;
            }
            ++i;
            // A comma promises another byte, so "01," is refused. When blanks follow the comma,
            // the test for two digits at the top of the loop refuses it instead.
            if (i == text.size()) {
                return false;
            }
        }
    }
    return true;
}

// Expects trimmed text and picks the form by its beginning. On failure `value` may be half
// changed, so the caller must not use it.
bool ParseData(std::string_view text, RegistryValue* value, bool* remove, std::string* scratch) {
    *remove = false;
    if (text == "-") {
        *remove = true;
        value->type = 0;
        value->data.clear();
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        // Nothing may follow the closing quote, hence the comparison with the full size.
        if (!ParseQuoted(text, &at, scratch) || at != text.size()) {
            return false;
        }
        value->type = kRegSz;
        value->data.assign(scratch->begin(), scratch->end());
        value->data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(text, "dword:")) {
        std::string_view digits = text.substr(6);
        // Up to 8 digits fit into 32 bits, so the calculation below cannot overflow; fewer are
        // read as if zeros stood before them.
        if (digits.empty() || digits.size() > 8) {
            return false;
        }
        uint32_t number = 0;
        for (char c : digits) {
            if (HexDigit(c) < 0) {
                return false;
            }
            number = number * 16 + HexDigit(c);
        }
        value->type = kRegDword;
        // Lowest byte first, whatever the host's byte order: "dword:00000102" is stored as 02 01
        // 00 00.
        value->data.assign({static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number >> 16),
                            static_cast<uint8_t>(number >> 24)});
        return true;
    }
    if (StartsWithNoCase(text, "hex:")) {
        value->type = kRegBinary;
        return ParseHexList(text.substr(4), &value->data);
    }
    if (StartsWithNoCase(text, "hex(")) {
        size_t close = text.find("):");
        // The type starts at index 4, so a `close` of 4 means no digits and one above 12 means
        // more than 8. In "hex(7):00" `close` is 5, the type is 7 and the data starts at index 7.
        if (close == std::string_view::npos || close == 4 || close > 12) {
            return false;
        }
        uint32_t type = 0;
        for (size_t i = 4; i < close; ++i) {
            if (HexDigit(text[i]) < 0) {
                return false;
            }
            type = type * 16 + HexDigit(text[i]);
        }
        value->type = type;
        return ParseHexList(text.substr(close + 2), &value->data);
    }
    return false;
}

// "HKLM\X" or "HKEY_LOCAL_MACHINE\X" as "\Registry\Machine\X" (as
// RegistryPathFromWin32), into `path`.
bool MachinePathFromWin32(std::string_view win32, std::string* path) {
    // Only the machine root is known here, so a key under another root is refused by ReadKeyLine.
    // As in AppendWin32Path, the root must be a whole name: "HKLM\X" matches, "HKLMX" does not.
    static const std::string_view kRoots[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
    for (std::string_view root : kRoots) {
        if (StartsWithNoCase(win32, root) &&
            (win32.size() == root.size() || win32[root.size()] == '\\')) {
            path->assign("\\Registry\\Machine");
            path->append(win32.substr(root.size()));
            return true;
        }
    }
    return false;
}

// Reads REGEDIT4 text one change at a time, without copying its lines.
// A logical line ends in CR LF or LF, and a line that ends in a backslash
// outside quotes (long hex data) goes on in the next. With `skipped`, a
// line that cannot be read is left out (a key line with the values below
// it) and told there, instead of failing the whole text.
class Regedit4Reader {
public:
    // Keeps a view of `text` and the bare pointer `skipped`, so both must outlive the reader.
    Regedit4Reader(std::string_view text, std::vector<std::string>* skipped)
        : text_(text), skipped_(skipped) {}

    // Skips blank lines, comments and left-out lines until one gives a change. Failure is lasting:
    // once failed_ is set, each later call returns Fail without reading on.
    Registry::Next Next(RegistryChange* change) {
        std::string_view line;
        int number = 0;
        while (!failed_ && NextLine(&line, &number)) {
            if (Read(line, number, change)) {
                // Set for changes alone, so that line() still names the last change after Next has
                // run on to the end of the text.
                line_ = number;
                return Registry::Next::Change;
            }
        }
        // Reached with sawHeader_ unset when the text has only blank lines and comments. ended_
        // keeps a further call from reporting this again.
        if (!failed_ && !ended_) {
            ended_ = true;
            if (!sawHeader_) {
                Bad(0, "the text does not begin with REGEDIT4");
            }
        }
        return failed_ ? Registry::Next::Fail : Registry::Next::End;
    }

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    int line() const { return line_; } // of the last change

private:
    // The next logical line, trimmed.
    bool NextLine(std::string_view* line, int* number) {
        if (done_) {
            return false;
        }
        pending_.clear();
        bool continued = false;
        // A continued line is reported under the number of its first physical line, where the
        // value's name stands.
        int first = physical_ + 1;
        for (;;) {
            size_t end = text_.find('\n', at_);
            bool last = end == std::string_view::npos;
            if (last) {
                end = text_.size();
            }
            std::string_view physical = text_.substr(at_, end - at_);
            if (!physical.empty() && physical.back() == '\r') {
                physical.remove_suffix(1);
            }
            ++physical_;
            physical = Trim(physical);
            bool endsInBackslash = !physical.empty() && physical.back() == '\\';
            // Only hex data can go on in the next line; a key line that ends in a backslash is
            // left for ReadKeyLine to refuse. Reading physical[0] is fine because endsInBackslash
            // implies that the line is not empty.
            bool hexValue = continued || (endsInBackslash && physical[0] != '[' &&
                                          physical.find("=hex") != std::string_view::npos);
            at_ = end + 1;
            // After the last line at_ lies one past the end of the text, where substr would throw;
            // done_ stops the next call, and the break below this one.
            done_ = last;
            if (endsInBackslash && hexValue) {
                // The backslash goes and the next line comes already trimmed, so "hex:01,\"
                // followed by "  02" is joined to "hex:01,02".
                physical.remove_suffix(1);
                pending_.append(physical);
                continued = true;
                if (last) {
                    break;
                }
                continue;
            }
            if (continued) {
                pending_.append(physical);
                *line = pending_;
            } else {
                *line = physical;
            }
            *number = first;
            return true;
        }
        *line = pending_;
        *number = first;
        return true;
    }

    // true: the whole text fails; false: the line is left out.
    bool Bad(int line, const std::string& why) {
        std::string where = "line " + std::to_string(line) + ": " + why;
        if (skipped_ == nullptr) {
            error_ = where;
            failed_ = true;
            return true;
        }
        skipped_->push_back(where);
        return false;
    }

    // Whether the line made a change.
    bool Read(std::string_view line, int number, RegistryChange* change) {
        if (line.empty() || line[0] == ';') {
            return false;
        }
        if (!sawHeader_) {
            // Set before the check, so that a missing header is told once. When lines may be
            // skipped, Bad returns false and this same line is still read as a key or a value.
            sawHeader_ = true;
            if (line == "REGEDIT4") {
                return false;
            }
            if (Bad(number, "the text does not begin with REGEDIT4")) {
                return false;
            }
        }
        if (line[0] == '[') {
            return ReadKeyLine(line, number, change);
        }
        if (!inKey_) {
            // The values below an unreadable key line stay silent, as the key line itself was told
            // already. A value below a deleted key is reported, because ReadKeyLine clears
            // skippingKey_ there.
            if (!(skippingKey_ && skipped_ != nullptr)) {
                Bad(number, "a value stands outside a key"); // else a value of a key left out
            }
            return false;
        }
        RegistryValue& value = change->value;
        size_t at = 0;
        if (line[0] == '@') {
            value.name.clear();
            at = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, &at, &value.name, true)) {
                Bad(number, "a value name is not closed");
                return false;
            }
        } else {
            Bad(number, "a line is neither a key nor a value");
            return false;
        }
        std::string_view rest = Trim(line.substr(at));
        if (rest.empty() || rest[0] != '=') {
            Bad(number, "a value has no =");
            return false;
        }
        bool remove = false;
        if (!ParseData(Trim(rest.substr(1)), &value, &remove, &scratch_)) {
            Bad(number, "the data of a value cannot be read");
            return false;
        }
        change->kind = remove ? RegistryChange::DeleteValue : RegistryChange::SetValue;
        // Taken from the reader's own copy, as the caller may pass a different change each time
        // and a refused key line may have overwritten the path in it.
        change->keyPath = keyPath_;
        return true;
    }

    bool ReadKeyLine(std::string_view line, int number, RegistryChange* change) {
        // Until the key line is read, what follows belongs to no key.
        inKey_ = false;
        skippingKey_ = true;
        if (line.back() != ']') {
            Bad(number, "a key line does not end in ]");
            return false;
        }
        bool remove = line.size() > 1 && line[1] == '-';
        // Cuts the brackets and, for a deletion, the minus sign: "[-HKLM\X]" gives "HKLM\X". The
        // lengths cannot go below zero: a lone "[" was refused above, and "[]" and "[-]" give an
        // empty name.
        std::string_view win32 = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
        if (!win32.empty() && win32[0] == '"') {
            size_t end = 0;
            if (!ParseQuoted(win32, &end, &scratch_, true) || end != win32.size()) {
                Bad(number, "a quoted key name is not closed");
                return false;
            }
            // From here win32 is a view into scratch_, which must stay untouched until the path
            // and any message have been built from it.
            win32 = scratch_;
        }
        size_t names = 0;
        // The root has two names, so at least three are needed: HKEY_LOCAL_MACHINE itself can be
        // neither created nor deleted through a key line.
        if (!MachinePathFromWin32(win32, &change->keyPath) ||
            !registry_names::CountNames(change->keyPath, &names) || names < 3) {
            Bad(number, "the key \"" + std::string(win32) + "\" is not below HKEY_LOCAL_MACHINE");
            return false;
        }
        if (names > registry_names::kMaxKeyLevels + 2) {
            Bad(number, "a key lies deeper than " + std::to_string(registry_names::kMaxKeyLevels) +
                            " levels");
            return false;
        }
        skippingKey_ = false;
        // The caller may reuse one change for the whole text, so what an earlier value left in it
        // is cleared.
        change->value.name.clear();
        change->value.type = 0;
        change->value.data.clear();
        if (remove) {
            change->kind = RegistryChange::DeleteKey;
        } else {
            change->kind = RegistryChange::CreateKey;
            // Only a created key takes values; after a deletion inKey_ stays false.
            inKey_ = true;
            keyPath_ = change->keyPath;
        }
        return true;
    }

    std::string_view text_;
    std::vector<std::string>* skipped_;
    size_t at_ = 0;
    int physical_ = 0;
    bool done_ = false;
    bool ended_ = false;
    // NextLine hands out views into this buffer, valid until its next call clears it.
    std::string pending_; // a line continued over several
    std::string scratch_;
    bool sawHeader_ = false;
    bool inKey_ = false;
    bool skippingKey_ = false;
    std::string keyPath_;
    bool failed_ = false;
    std::string error_;
    int line_ = 0;
};

} // namespace

// The blank line after each key is for the reader's eye; Regedit4Reader skips it.
std::string ExportRegedit4(const Registry& registry) {
    std::string text = "REGEDIT4\r\n\r\n";
    std::string scratch;
    registry.ForEachKey([&](std::string_view path, std::span<const RegistryValueView> values) {
        AppendKeyLine(text, path, scratch);
        for (const RegistryValueView& value : values) {
            AppendValueLine(text, value);
        }
        text += "\r\n";
    });
    return text;
}

// Applies what can be read and returns a sentence for each thing that was not, in line order; an
// empty list means that all of it was read, taken and kept.
std::vector<std::string> SalvageRegedit4(Registry& registry, const std::string& text) {
    std::vector<std::string> problems;
    Regedit4Reader reader(text, &problems);
    // The line and key of each change that is refused: the change the
    // source is handed back is the one last made, and `refused` says
    // whether it was left out.
    std::vector<size_t> refused;
    std::vector<std::pair<int, std::string>> beyond;
    int line = 0;
    std::string lastKey;
    auto noteRefusal = [&] {
        // Runs before the next change is fetched, while `line` and `lastKey` still describe the
        // one just judged. Comparing the two sizes records each refusal once.
        if (refused.size() > beyond.size()) {
            beyond.push_back({line, lastKey});
        }
    };
    uint32_t applied = registry.Apply(
        [&](RegistryChange* change) {
            noteRefusal();
            Registry::Next next = reader.Next(change);
            if (next == Registry::Next::Change) {
                line = reader.line();
                lastKey.assign(change->keyPath);
            }
            return next;
        },
        RegistryWriter::System, nullptr, &refused);
    // Catches a refusal of the last change if no further one was asked for; otherwise it adds
    // nothing.
    noteRefusal();
    for (const auto& [number, keyPath] : beyond) {
        problems.push_back("line " + std::to_string(number) + ": the key \"" +
                           Win32PathFromRegistry(keyPath) +
                           "\" or its value lies beyond the registry's bounds");
    }
    // Unreadable lines and refused changes were gathered apart. The number after "line " is
    // compared as a number, since as text 10 would come before 9.
    std::sort(problems.begin(), problems.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
    });
    // Added after sorting, because this sentence has no line number and std::stoi would throw on
    // it.
    if (applied != 0) {
        problems.push_back("what was read cannot be kept (error " + std::to_string(applied) + ")");
    }
    return problems;
}

// Both `error` and `result` may be null. Malformed text yields kErrorInvalidData and the reader's
// message, even when a change before the bad line was refused first.
bool ImportRegedit4(Registry& registry, const std::string& text, std::string* error,
                    RegistryWriter writer, uint32_t* result) {
    Regedit4Reader reader(text, nullptr);
    size_t made = 0;
    size_t refused = 0;
    std::string lastKey; // of the last change made
    uint32_t applied = registry.Apply(
        [&](RegistryChange* change) {
            Registry::Next next = reader.Next(change);
            if (next == Registry::Next::Change) {
                ++made;
                lastKey.assign(change->keyPath);
            }
            return next;
        },
        writer, &refused);
    if (applied == 0) {
        if (result != nullptr) {
            *result = 0;
        }
        return true;
    }
    // A change refused on the way: the rest of the text is read all the
    // same, as malformed text fails before any change is looked at.
    int refusedLine = reader.line();
    if (!reader.failed()) {
        RegistryChange rest;
        while (reader.Next(&rest) == Registry::Next::Change) {
        }
    }
    if (reader.failed()) {
        if (error != nullptr) {
            *error = reader.error();
        }
        if (result != nullptr) {
            *result = kErrorInvalidData;
        }
        return false;
    }
    if (result != nullptr) {
        *result = applied;
    }
    if (error != nullptr) {
        // An index below the number of changes handed out means that a change was refused, and
        // lastKey names the last one handed out; any other index is told as a failure to save.
        if (refused < made) {
            *error =
                "line " + std::to_string(refusedLine) + ": the key \"" +
                Win32PathFromRegistry(lastKey) + "\" " +
                (applied == kErrorAccessDenied ? "may not be changed"
                                               : "or its value is beyond the registry's bounds");
        } else {
            *error = "the registry cannot be saved";
        }
    }
    return false;
}

} // namespace ntsim
