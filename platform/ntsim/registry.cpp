// ntsim reg: the registry as reg.exe shows and changes it, through
// advapi32, and the machine's own requests for listing keys, export,
// import and write denials.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ntsim/text.h"
#include "tool.h"

namespace ntsim::tool {

namespace {

// Turns the words of one reg command into registry work and prints the outcome. RegCommand picks
// the handler; query, add and delete first pass through ParseRegOptions, whose RegOptions the
// handlers only read, while export, import, deny and allow take their arguments directly. Adding
// and deleting a single value use Reg* calls on an open key, and the other work goes out as
// protocol requests. Errors travel as DWORD codes, where zero means success, until a handler turns
// them into a message and an exit code. The handlers keep no state between them.
const std::map<std::string, DWORD> kValueTypes = {
    {"reg_sz", REG_SZ},
    {"reg_expand_sz", REG_EXPAND_SZ},
    {"reg_binary", REG_BINARY},
    {"reg_dword", REG_DWORD},
};

// The type number is the index into kNames, so the order must follow the Windows numbering from
// REG_NONE at 0 to REG_QWORD at 11. A number past the end is shown in hexadecimal, so 12 gives
// "0xc".
std::string TypeName(DWORD type) {
    static const char* const kNames[] = {"REG_NONE",
                                         "REG_SZ",
                                         "REG_EXPAND_SZ",
                                         "REG_BINARY",
                                         "REG_DWORD",
                                         "REG_DWORD_BIG_ENDIAN",
                                         "REG_LINK",
                                         "REG_MULTI_SZ",
                                         "REG_RESOURCE_LIST",
                                         "REG_FULL_RESOURCE_DESCRIPTOR",
                                         "REG_RESOURCE_REQUIREMENTS_LIST",
                                         "REG_QWORD"};
    if (type < sizeof(kNames) / sizeof(kNames[0])) {
        return kNames[type];
    }
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "0x%x", type);
    return buffer;
}

// Picks a display form by type and falls back to plain hex digits, so data whose size does not fit
// its type is still shown. A REG_DWORD of 4 bytes holding 16 prints as "0x10", but one of 2 bytes
// prints as four hex digits. Empty data of a string type also reaches the fallback and gives an
// empty string.
std::string ShowData(DWORD type, const std::vector<uint8_t>& data) {
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && !data.empty()) {
        return UnpackText(data);
    }
    if (type == REG_DWORD && data.size() == 4) {
        char buffer[16];
        std::snprintf(buffer, sizeof(buffer), "0x%x", UnpackDword(data.data()));
        return buffer;
    }
    if (type == REG_MULTI_SZ) {
        std::string text(data.begin(), data.end());
        // The closing terminators go first, or they would turn into trailing bars. The bytes
        // "a\0b\0\0" shrink to "a\0b" and print as "a|b".
        while (!text.empty() && text.back() == '\0') {
            text.pop_back();
        }
        for (char& c : text) {
            if (c == '\0') {
                c = '|';
            }
        }
        return text;
    }
    std::string hex;
    // Two digits and the terminating NUL need three of these bytes.
    char buffer[4];
    for (uint8_t byte : data) {
        std::snprintf(buffer, sizeof(buffer), "%02X", byte);
        hex += buffer;
    }
    return hex;
}

// The parsed form of query, add and delete. The has flags tell an option that was left out from
// one given with empty text.
struct RegOptions {
    std::string key;
    // Needed beside value because an empty name is itself valid: it means the key's default value.
    bool hasValue = false;
    std::string value;
    // Kept in lower case, as the keys of kValueTypes are.
    std::string type = "reg_sz";
    bool hasData = false;
    std::string data;
    bool force = false;
};

// Expects the subcommand in args[0] and the key in args[1], with flags from args[2] on. Returns
// false for an unknown flag, for a flag that lacks its operand, and for a second value name,
// whether by /v or /ve. A repeated /t or /d is accepted and the last one wins.
bool ParseRegOptions(const Args& args, RegOptions* options) {
    if (args.size() < 2) {
        return false;
    }
    options->key = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        std::string flag = AsciiLower(args[i]);
        bool last = i + 1 >= args.size();
        if (flag == "/v" && !last && !options->hasValue) {
            options->hasValue = true;
            // The increment consumes the operand, so the loop does not read it as a flag. Operands
            // are taken as they stand: "/d /f" stores "/f" as data and leaves force unset.
            options->value = args[++i];
        } else if (flag == "/ve" && !options->hasValue) {
            options->hasValue = true;
            options->value.clear();
        } else if (flag == "/t" && !last) {
            options->type = AsciiLower(args[++i]);
        } else if (flag == "/d" && !last) {
            options->hasData = true;
            options->data = args[++i];
        } else if (flag == "/f") {
            options->force = true;
        } else {
            return false;
        }
    }
    return true;
}

// "HKLM\X\Y" -> "X\Y" below HKEY_LOCAL_MACHINE; false for another root.
bool SplitKey(const std::string& key, std::string* subkey) {
    for (std::string_view root : {"hklm", "hkey_local_machine"}) {
        if (EqualsNoCase(key, root)) {
            subkey->clear();
            return true;
        }
        // The backslash must come right after the root name, so "HKLMX\Y" does not pass as a key
        // below HKLM.
        if (key.size() > root.size() && key[root.size()] == '\\' && StartsWithNoCase(key, root)) {
            *subkey = key.substr(root.size() + 1);
            // Trailing backslashes are dropped, so "HKLM\X\" gives "X" and "HKLM\" gives an empty
            // subkey, just like "HKLM" alone. RegAdd and RegDelete refuse an empty subkey and so
            // never act on the root itself.
            while (!subkey->empty() && subkey->back() == '\\') {
                subkey->pop_back();
            }
            return true;
        }
    }
    return false;
}

// The key's listing: its values and subkeys, or its one value `value`.
DWORD ListKey(const RegOptions& options, protocol::KeyListing* listing) {
    protocol::RegListKeyRequest request;
    request.path = options.key;
    // Sent apart from the name, because an empty name with oneValue set asks for the default value
    // and not for the whole key.
    request.oneValue = options.hasValue ? 1 : 0;
    request.value = options.value;
    std::string bytes;
    if (DWORD error = CallForText(request, &bytes)) {
        return error;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // A reply that does not decode is reported as an error code, so RegQuery handles it like a
    // failed call.
    return wire::Decode(data, bytes.size(), *listing) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

std::string ValueName(const std::string& name) {
    return name.empty() ? "(Default)" : name;
}

// Prints the path from the listing rather than the one typed, and puts it before each subkey name
// to give full paths.
int RegQuery(const RegOptions& options) {
    protocol::KeyListing listing;
    if (DWORD error = ListKey(options, &listing)) {
        return Failed("reg query", error);
    }
    std::printf("\n%s\n", listing.path.c_str());
    for (const auto& value : listing.values) {
        std::printf("    %s    %s    %s\n", ValueName(value.name).c_str(),
                    TypeName(value.type).c_str(), ShowData(value.type, value.data).c_str());
    }
    if (!listing.subkeys.empty()) {
        std::printf("\n");
    }
    for (const auto& subkey : listing.subkeys) {
        std::printf("%s\\%s\n", listing.path.c_str(), subkey.c_str());
    }
    return 0;
}

// Converts the text of /d into the bytes to store, after looking up the type. On failure it has
// already printed the reason, so the caller only returns an exit code.
bool EncodeData(const RegOptions& options, DWORD* type, std::vector<BYTE>* data) {
    if (!LookUp(kValueTypes, options.type, type)) {
        std::fprintf(stderr, "ntsim reg add: %s is not a type this command writes\n",
                     options.type.c_str());
        return false;
    }
    const std::string& text = options.data;
    switch (*type) {
        case REG_DWORD: {
            const char* start = text.c_str();
            char* end = nullptr;
            errno = 0;
            // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, and "010"
            // gives 8.
            unsigned long long number = std::strtoull(start, &end, 0);
            // errno was cleared above because strtoull sets it on overflow but does not reset it
            // on success. The minus sign needs its own test since strtoull negates in unsigned
            // arithmetic: "-18446744073709551615" would come back as 1 and pass the range check.
            if (text.empty() || *end != '\0' || errno != 0 || number > 0xFFFFFFFFull ||
                text[0] == '-') {
                std::fprintf(stderr, "ntsim reg add: %s is not a 32-bit number\n", text.c_str());
                return false;
            }
            *data = PackDword(static_cast<uint32_t>(number));
            return true;
        }
        case REG_BINARY: {
            if (text.size() % 2 != 0) {
                std::fprintf(stderr, "ntsim reg add: %s is not a series of hexadecimal bytes\n",
                             text.c_str());
                return false;
            }
            data->clear();
            for (size_t i = 0; i < text.size(); i += 2) {
                char pair[3] = {text[i], text[i + 1], '\0'};
                char* end = nullptr;
                unsigned long byte = std::strtoul(pair, &end, 16);
                // strtoul skips leading blanks and accepts a sign, so " 5" or "+5" would parse to
                // the end; testing the first character rejects them. A bad second digit, as in
                // "1g", leaves end on the "g".
                if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) {
                    std::fprintf(stderr, "ntsim reg add: %s is not a series of hexadecimal bytes\n",
                                 text.c_str());
                    return false;
                }
                data->push_back(static_cast<BYTE>(byte));
            }
            return true;
        }
        default:
            // Only REG_SZ and REG_EXPAND_SZ get here, since kValueTypes holds no other types. The
            // terminating NUL is part of the stored data, so "ab" becomes 3 bytes, and a missing
            // /d stores an empty string of 1 byte.
            data->assign(text.begin(), text.end());
            data->push_back(0);
            return true;
    }
}

// The data is encoded before the key is created, so text that does not fit the type leaves the
// registry untouched. Without a value name, only the key is created, or opened if it exists.
int RegAdd(const RegOptions& options) {
    std::string subkey;
    if (!SplitKey(options.key, &subkey) || subkey.empty()) {
        return Failed("reg add", ERROR_INVALID_PARAMETER);
    }
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
    if (options.hasValue && !EncodeData(options, &type, &data)) {
        return kExitUsage;
    }
    HKEY key = nullptr;
    LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) {
        return Failed("reg add", static_cast<DWORD>(result));
    }
    if (options.hasValue) {
        DWORD size = 0;
        // Passing no data buffer makes this a test for existence: success means that the value is
        // there, whatever its type or size.
        if (!options.force && RegQueryValueExA(key, options.value.c_str(), nullptr, nullptr,
                                               nullptr, &size) == ERROR_SUCCESS) {
            RegCloseKey(key);
            std::fprintf(stderr, "ntsim reg add: the value %s exists; add /f to overwrite it\n",
                         ValueName(options.value).c_str());
            return kExitFailure;
        }
        result = RegSetValueExA(key, options.value.c_str(), 0, type, data.data(),
                                static_cast<DWORD>(data.size()));
    }
    // Reached whether or not the write succeeded; result keeps the write's error for the check
    // after the key is closed.
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) {
        return Failed("reg add", static_cast<DWORD>(result));
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

// Deletes a key with its subkeys, all of them or none: the machine refuses
// the whole tree when one of its keys may not go.
DWORD DeleteTree(const std::string& key) {
    protocol::RegDeleteTreeRequest request;
    request.path = key;
    protocol::Empty reply;
    return client::Call(request, &reply);
}

// There is no prompt, so /f is required as the confirmation. With a value name only that value
// goes; without one the whole key goes.
int RegDelete(const RegOptions& options) {
    if (!options.force || options.hasData) {
        return Usage("reg");
    }
    std::string subkey;
    // Run for both kinds of delete, although the tree request below takes the full key with its
    // root and uses subkey only for this check.
    if (!SplitKey(options.key, &subkey) || subkey.empty()) {
        return Failed("reg delete", ERROR_INVALID_PARAMETER);
    }
    DWORD error = ERROR_SUCCESS;
    if (options.hasValue) {
        HKEY key = nullptr;
        error = static_cast<DWORD>(
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_SET_VALUE, &key));
        if (error == ERROR_SUCCESS) {
            error = static_cast<DWORD>(RegDeleteValueA(key, options.value.c_str()));
            RegCloseKey(key);
        }
    } else {
        error = DeleteTree(options.key);
    }
    if (error != ERROR_SUCCESS) {
        return Failed("reg delete", error);
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

int RegExport(const Args& args) {
    if (args.size() != 2) {
        return Usage("reg");
    }
    std::string text;
    if (DWORD error = CallForText(protocol::RegExportRequest{}, &text)) {
        return Failed("reg export", error);
    }
    // Opened only once the text has arrived, because trunc empties an existing file and a failed
    // request would otherwise destroy an earlier export.
    std::ofstream file(args[1], std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffered text, so the test that follows also catches write errors that
    // show up only then.
    file.close();
    if (!file) {
        std::fprintf(stderr, "ntsim reg export: cannot write %s\n", args[1].c_str());
        return kExitFailure;
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

int RegImport(const Args& args) {
    if (args.size() != 2) {
        return Usage("reg");
    }
    std::ifstream file(args[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "ntsim reg import: cannot read %s\n", args[1].c_str());
        return kExitFailure;
    }
    std::stringstream text;
    text << file.rdbuf();
    // In pieces below the frame limit; the machine imports after the last.
    const std::string whole = text.str();
    protocol::TextReply reply;
    DWORD error = ERROR_SUCCESS;
    size_t at = 0;
    // The body runs at least once, so an empty file still sends one request, with empty text and
    // more at 0. A file of exactly two pages takes two requests: after the second, at equals the
    // size and more is 0, so no empty piece follows.
    do {
        protocol::RegImportRequest request;
        request.text = whole.substr(at, protocol::kTextPageSize);
        at += request.text.size();
        request.more = at < whole.size() ? 1 : 0;
        error = client::Call(request, &reply);
    } while (error == ERROR_SUCCESS && at < whole.size());
    // With ERROR_INVALID_DATA the reply's text is printed as the whole explanation. Other errors
    // that come with text also get their number and message, and those without text go to Failed.
    if (error == ERROR_INVALID_DATA && !reply.text.empty()) {
        std::fprintf(stderr, "ntsim reg import: %s: %s\n", args[1].c_str(), reply.text.c_str());
        return kExitFailure;
    }
    if (error != ERROR_SUCCESS && !reply.text.empty()) {
        std::fprintf(stderr, "ntsim reg import: %s: %s: error %u: %s\n", args[1].c_str(),
                     reply.text.c_str(), error, ErrorText(error).c_str());
        return kExitFailure;
    }
    if (error != ERROR_SUCCESS) {
        return Failed("reg import", error);
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

// Serves both deny and allow, which differ only in the flag sent and in the name shown on failure.
int RegDeny(const Args& args, bool denied) {
    if (args.size() != 2) {
        return Usage("reg");
    }
    protocol::RegSetWriteDeniedRequest request;
    request.path = args[1];
    request.denied = denied ? 1 : 0;
    protocol::Empty reply;
    if (DWORD error = client::Call(request, &reply)) {
        return Failed(denied ? "reg deny" : "reg allow", error);
    }
    std::printf("%s\n", ErrorText(ERROR_SUCCESS).c_str());
    return 0;
}

} // namespace

int RegCommand(const Args& args) {
    if (args.empty()) {
        return Usage("reg");
    }
    std::string sub = AsciiLower(args[0]);
    // These subcommands are handled before ParseRegOptions, because their second argument need not
    // be a key and they take no flags.
    if (sub == "export") {
        return RegExport(args);
    }
    if (sub == "import") {
        return RegImport(args);
    }
    if (sub == "deny" || sub == "allow") {
        return RegDeny(args, sub == "deny");
    }
    RegOptions options;
    if (!ParseRegOptions(args, &options)) {
        return Usage("reg");
    }
    // A query refuses options that only make sense for changes. RegOptions does not record whether
    // /t was given, so the test is whether type still holds its default.
    if (sub == "query" && !options.hasData && !options.force && options.type == "reg_sz") {
        return RegQuery(options);
    }
    if (sub == "add") {
        return RegAdd(options);
    }
    if (sub == "delete") {
        return RegDelete(options);
    }
    return Usage("reg");
}

} // namespace ntsim::tool
