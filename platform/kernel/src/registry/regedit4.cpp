// The registry's REGEDIT4 text form: the whole hive written as text (keys
// as [HKEY_LOCAL_MACHINE\...], values as "name"=data), and text merged back
// into a hive, all of it or nothing.
#include "ntsim/regedit4.h"

#include <algorithm>
#include <cstdio>

#include "names.h"
#include "ntsim/errors.h"

namespace ntsim {

namespace {

using registry_names::SplitPath;

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;

// A string that REGEDIT4 can show quoted: 8-bit text with exactly one zero,
// at its end, and no control characters.
bool IsQuotable(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] < 0x20) {
            return false;
        }
    }
    return true;
}

// Quoted text: a backslash before a backslash or a quote. A name may hold
// any byte: its line feeds are written as \n, so that they cannot end the
// line (string data with a line feed is written as hex instead).
std::string Quote(const std::string& text, bool name = false) {
    std::string quoted = "\"";
    for (char c : text) {
        if (name && c == '\n') {
            quoted += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

// A key line names its key as it is, or, when a name holds a line feed,
// quoted as a whole like a value's name.
std::string KeyLine(const std::string& registryPath) {
    std::string path = Win32PathFromRegistry(registryPath);
    if (path.find('\n') != std::string::npos) {
        return "[" + Quote(path, true) + "]";
    }
    return "[" + path + "]";
}

std::string ValueLine(const RegistryValue& value) {
    std::string line = value.name.empty() ? "@" : Quote(value.name, true);
    line += '=';
    char buffer[16];
    if (value.type == kRegSz && IsQuotable(value.data)) {
        line += Quote(std::string(value.data.begin(), value.data.end() - 1));
    } else if (value.type == kRegDword && value.data.size() == 4) {
        uint32_t number = UnpackDword(value.data.data());
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        line += buffer;
    } else {
        if (value.type == 3) {
            line += "hex:";
        } else {
            std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
            line += buffer;
        }
        for (size_t i = 0; i < value.data.size(); ++i) {
            std::snprintf(buffer, sizeof buffer, i == 0 ? "%02x" : ",%02x", value.data[i]);
            line += buffer;
        }
    }
    return line;
}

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

// Parses a quoted string at text[*at] (which is '"'); leaves *at after it.
// In a name, \n is a line feed.
bool ParseQuoted(const std::string& text, size_t* at, std::string* out, bool name = false) {
    out->clear();
    size_t i = *at + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                return false;
            }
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

std::string Trim(const std::string& text);

bool ParseHexList(const std::string& text, std::vector<uint8_t>* data) {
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
            if (i == text.size()) {
                return false;
            }
        }
    }
    return true;
}

bool ParseData(const std::string& text, RegistryValue* value, bool* remove) {
    *remove = false;
    if (text == "-") {
        *remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string content;
        if (!ParseQuoted(text, &at, &content) || at != text.size()) {
            return false;
        }
        value->type = kRegSz;
        value->data.assign(content.begin(), content.end());
        value->data.push_back(0);
        return true;
    }
    if (StartsWithNoCase(text, "dword:")) {
        std::string digits = text.substr(6);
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
        value->data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                       static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
        return true;
    }
    if (StartsWithNoCase(text, "hex:")) {
        value->type = 3;
        return ParseHexList(text.substr(4), &value->data);
    }
    if (StartsWithNoCase(text, "hex(")) {
        size_t close = text.find("):");
        if (close == std::string::npos || close == 4 || close > 12) {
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

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits the text into logical lines: CR LF or LF ends a line, and a line
// that ends in a backslash outside quotes (long hex data) goes on in the next.
std::vector<std::pair<int, std::string>> LogicalLines(const std::string& text) {
    std::vector<std::pair<int, std::string>> lines;
    std::string pending;
    int pendingLine = 0;
    int number = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ++number;
        if (pending.empty()) {
            pendingLine = number;
        }
        line = Trim(line);
        bool endsInBackslash = !line.empty() && line.back() == '\\';
        bool hexValue =
            !pending.empty() || (line[0] != '[' && line.find("=hex") != std::string::npos);
        bool continues = endsInBackslash && hexValue;
        if (continues) {
            line.pop_back();
            pending += line;
        } else {
            pending += line;
            lines.push_back({pendingLine, pending});
            pending.clear();
        }
        if (end == text.size()) {
            break;
        }
        at = end + 1;
    }
    if (!pending.empty()) {
        lines.push_back({pendingLine, pending});
    }
    return lines;
}

// `lines` gets the line number of each step.
// With `skipped`, a line that cannot be read is left out (a key line with
// the values below it) and told there, instead of failing the whole text.
bool ParseRegedit4(const std::string& text, std::vector<RegistryChange>* steps,
                   std::vector<int>* lines, std::string* error,
                   std::vector<std::string>* skipped = nullptr) {
    bool sawHeader = false;
    bool inKey = false;
    bool skippingKey = false;
    std::string keyPath;
    // true: the whole text fails; false: the line is left out.
    auto bad = [&](int line, const std::string& why) {
        std::string where = "line " + std::to_string(line) + ": " + why;
        if (skipped == nullptr) {
            if (error != nullptr) {
                *error = where;
            }
            return true;
        }
        skipped->push_back(where);
        return false;
    };
    auto fail = [&](int line, const std::string& why) {
        if (bad(line, why)) {
            return false;
        }
        return true;
    };
    for (const auto& [number, line] : LogicalLines(text)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (!sawHeader) {
            sawHeader = true;
            if (line == "REGEDIT4") {
                continue;
            }
            if (bad(number, "the text does not begin with REGEDIT4")) {
                return false;
            }
        }
        if (line[0] == '[') {
            // Until the key line is read, what follows belongs to no key.
            inKey = false;
            skippingKey = true;
            if (line.back() != ']') {
                if (!fail(number, "a key line does not end in ]")) {
                    return false;
                }
                continue;
            }
            bool remove = line.size() > 1 && line[1] == '-';
            std::string win32 = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
            if (!win32.empty() && win32[0] == '"') {
                size_t end = 0;
                std::string quoted = win32;
                if (!ParseQuoted(quoted, &end, &win32, true) || end != quoted.size()) {
                    if (!fail(number, "a quoted key name is not closed")) {
                        return false;
                    }
                    continue;
                }
            }
            std::optional<std::string> path = RegistryPathFromWin32(win32);
            std::vector<std::string> names;
            if (!path || !SplitPath(*path, &names) || names.size() < 3) {
                if (!fail(number, "the key \"" + win32 + "\" is not below HKEY_LOCAL_MACHINE")) {
                    return false;
                }
                continue;
            }
            if (registry_names::TooDeep(names)) {
                if (!fail(number, "a key lies deeper than " +
                                      std::to_string(registry_names::kMaxKeyLevels) + " levels")) {
                    return false;
                }
                continue;
            }
            skippingKey = false;
            if (remove) {
                steps->push_back({RegistryChange::DeleteKey, *path, {}});
                lines->push_back(number);
                inKey = false;
            } else {
                steps->push_back({RegistryChange::CreateKey, *path, {}});
                lines->push_back(number);
                inKey = true;
                keyPath = *path;
            }
            continue;
        }
        if (!inKey) {
            if (skippingKey && skipped != nullptr) {
                continue; // a value of a key that was left out
            }
            if (!fail(number, "a value stands outside a key")) {
                return false;
            }
            continue;
        }
        RegistryValue value;
        size_t at = 0;
        if (line[0] == '@') {
            at = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, &at, &value.name, true)) {
                if (!fail(number, "a value name is not closed")) {
                    return false;
                }
                continue;
            }
        } else {
            if (!fail(number, "a line is neither a key nor a value")) {
                return false;
            }
            continue;
        }
        std::string rest = Trim(line.substr(at));
        if (rest.empty() || rest[0] != '=') {
            if (!fail(number, "a value has no =")) {
                return false;
            }
            continue;
        }
        bool remove = false;
        if (!ParseData(Trim(rest.substr(1)), &value, &remove)) {
            if (!fail(number, "the data of a value cannot be read")) {
                return false;
            }
            continue;
        }
        steps->push_back(
            {remove ? RegistryChange::DeleteValue : RegistryChange::SetValue, keyPath, value});
        lines->push_back(number);
    }
    if (!sawHeader) {
        return fail(0, "the text does not begin with REGEDIT4") && skipped != nullptr;
    }
    return true;
}

} // namespace

std::string ExportRegedit4(const Registry& registry) {
    std::string text = "REGEDIT4\r\n\r\n";
    for (const RegistryKeyContents& key : registry.Keys()) {
        text += KeyLine(key.path) + "\r\n";
        for (const RegistryValue& value : key.values) {
            text += ValueLine(value) + "\r\n";
        }
        text += "\r\n";
    }
    return text;
}

std::vector<std::string> SalvageRegedit4(Registry& registry, const std::string& text) {
    std::vector<RegistryChange> changes;
    std::vector<int> lines;
    std::vector<std::string> problems;
    ParseRegedit4(text, &changes, &lines, nullptr, &problems);
    std::vector<size_t> refused;
    uint32_t applied = registry.Apply(changes, RegistryWriter::System, nullptr, &refused);
    for (size_t index : refused) {
        problems.push_back("line " + std::to_string(lines[index]) + ": the key \"" +
                           Win32PathFromRegistry(changes[index].keyPath) +
                           "\" or its value lies beyond the registry's bounds");
    }
    std::sort(problems.begin(), problems.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
    });
    if (applied != 0) {
        problems.push_back("what was read cannot be kept (error " + std::to_string(applied) + ")");
    }
    return problems;
}

bool ImportRegedit4(Registry& registry, const std::string& text, std::string* error,
                    RegistryWriter writer, uint32_t* result) {
    std::vector<RegistryChange> changes;
    std::vector<int> lines;
    if (!ParseRegedit4(text, &changes, &lines, error)) {
        if (result != nullptr) {
            *result = kErrorInvalidData;
        }
        return false;
    }
    size_t refused = 0;
    uint32_t applied = registry.Apply(changes, writer, &refused);
    if (result != nullptr) {
        *result = applied;
    }
    if (applied == 0) {
        return true;
    }
    if (error != nullptr) {
        if (refused < changes.size()) {
            const RegistryChange& change = changes[refused];
            *error =
                "line " + std::to_string(lines[refused]) + ": the key \"" +
                Win32PathFromRegistry(change.keyPath) + "\" " +
                (applied == kErrorAccessDenied ? "may not be changed"
                                               : "or its value is beyond the registry's bounds");
        } else {
            *error = "the registry cannot be saved";
        }
    }
    return false;
}

} // namespace ntsim
