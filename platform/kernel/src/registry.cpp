// The machine's registry hive: keys with typed values below "\Registry",
// case-insensitive names, and its REGEDIT4 text form.
#include "ntsim/registry.h"

#include <cstdio>
#include <memory>

namespace ntsim {

namespace {

// Keeps a tree of keys in memory behind one mutex and turns that tree into text and back. Public
// calls take the lock, walk from the root to a key by its path, and return copies or Win32 error
// codes, so no pointer into the tree leaves the lock. Changes made as a program are checked
// against a write-denied flag that a key inherits from its ancestors; imports skip that check.
// Successful changes to keys or values call the observer once the lock is released. An import
// first parses the whole text into a list of steps and then applies them under a single lock.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;

// The two types with a readable text form, a quoted string and a dword. Values of other types, and
// malformed data of these two, are written as hex bytes.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;

// Folds ASCII letters alone, whatever the locale; bytes from 0x80 up have to match exactly.
char Fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folding maps one byte to one byte, so names of different length can never be equal.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool StartsWithFolded(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

// A node of the tree. It owns its subkeys, so destroying a key destroys everything below it.
struct Key {
    std::string name;
    // Not owning, and null for the unnamed root alone. It stays valid because a parent outlives
    // its subkeys and is never moved in memory.
    Key* parent = nullptr;
    // Held by pointer so that growing the vector moves the pointers and not the keys; parent links
    // and Key pointers survive an insertion.
    std::vector<std::unique_ptr<Key>> subkeys;
    std::vector<RegistryValue> values;
    // This key's own flag. Checks go through Denied(), which also looks at the ancestors.
    bool writeDenied = false;

    Key* Child(const std::string& childName) const {
        for (const auto& subkey : subkeys) {
            if (SameName(subkey->name, childName)) {
                return subkey.get();
            }
        }
        return nullptr;
    }

    // The pointer leads into the vector itself, so adding or erasing a value of this key makes it
    // invalid.
    RegistryValue* Value(const std::string& valueName) {
        for (RegistryValue& value : values) {
            if (SameName(value.name, valueName)) {
                return &value;
            }
        }
        return nullptr;
    }

    // Walks from this key up to the root; one flag on the way is enough. With \Registry\Machine\A
    // flagged, \Registry\Machine\A\B is denied as well.
    bool Denied() const {
        for (const Key* key = this; key != nullptr; key = key->parent) {
            if (key->writeDenied) {
                return true;
            }
        }
        return false;
    }

    // Built from the root down by recursion. The root gives an empty string, so its child Registry
    // becomes "\Registry". Names appear in the spelling they were created with.
    std::string Path() const {
        if (parent == nullptr) {
            return "";
        }
        return parent->Path() + "\\" + name;
    }
};

// Splits "\A\B\C" into its names; false for a path that is not absolute or
// has an empty name in it. One trailing backslash is tolerated.
bool SplitPath(const std::string& path, std::vector<std::string>* names) {
    if (path.empty() || path[0] != '\\') {
        return false;
    }
    names->clear();
    size_t at = 1;
    while (at < path.size()) {
        size_t end = path.find('\\', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        // Two backslashes in a row, as in "\A\\B", put the next separator right at the start of a
        // name. A single one at the end never gets here, because at then equals the size and the
        // loop is over. The path "\" passes with no names and stands for the root.
        if (end == at) {
            return false;
        }
        names->push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

} // namespace

// The functions of this struct do not lock. Whoever calls them holds the mutex, except for the
// constructor, when no one else can reach the state yet.
struct Registry::State {
    mutable std::mutex mutex;
    Key root;
    std::function<void()> observer;

    // Null both for a missing key and for a malformed path, so callers report the two alike as not
    // found.
    Key* Find(const std::string& path) const {
        std::vector<std::string> names;
        if (!SplitPath(path, &names)) {
            return nullptr;
        }
        const Key* key = &root;
        for (const std::string& name : names) {
            key = key->Child(name);
            if (key == nullptr) {
                return nullptr;
            }
        }
        // The walk is const so that const members of Registry can use it too; callers that change
        // the key through the result must hold the mutex.
        return const_cast<Key*>(key);
    }

    // Creates the key and its parents; `honourDenial` false for the machine's
    // own imports.
    uint32_t Create(const std::string& path, bool honourDenial, bool* created) {
        std::vector<std::string> names;
        if (!SplitPath(path, &names) || names.empty()) {
            return kErrorInvalidParameter;
        }
        Key* key = &root;
        bool madeOne = false;
        for (const std::string& name : names) {
            Key* child = key->Child(name);
            if (child == nullptr) {
                // Checked only when a key has to be made, so opening an existing key below a
                // denied one succeeds. A refusal leaves nothing half made: it can only strike at
                // the first missing name, since keys made after that carry no flag and hang below
                // a parent that has just passed.
                if (honourDenial && key->Denied()) {
                    return kErrorAccessDenied;
                }
                auto fresh = std::make_unique<Key>();
                fresh->name = name;
                fresh->parent = key;
                child = fresh.get();
                key->subkeys.push_back(std::move(fresh));
                madeOne = true;
            }
            key = child;
        }
        if (created != nullptr) {
            *created = madeOne;
        }
        return kErrorSuccess;
    }

    // Destroys the key with its whole subtree, so the pointer is dead afterwards. The key must
    // have a parent: DeleteKey and DeleteTree make sure of it with IsRootKey, the import by
    // demanding at least three names in a path.
    static void Remove(Key* key) {
        Key* parent = key->parent;
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (it->get() == key) {
                parent->subkeys.erase(it);
                return;
            }
        }
    }

    // Replacing a value keeps its place and the spelling of its first name; setting "PATH" over
    // "Path" still lists "Path".
    static void SetValueOf(Key* key, const RegistryValue& value) {
        if (RegistryValue* existing = key->Value(value.name)) {
            existing->type = value.type;
            existing->data = value.data;
        } else {
            key->values.push_back(value);
        }
    }
};

Registry::Registry() : state_(std::make_shared<State>()) {
    // Creates "\Registry" on the way, as the missing parent.
    state_->Create("\\Registry\\Machine", false, nullptr);
    state_->Create("\\Registry\\User", false, nullptr);
}

namespace {

// Keys that no one deletes: "\Registry" and its roots.
bool IsRootKey(const Key* key) {
    // True for the unnamed root, for "\Registry" and for any key directly below it.
    // "\Registry\Machine\Software" is the first level that can be deleted and exported.
    return key->parent == nullptr || key->parent->parent == nullptr ||
           key->parent->parent->parent == nullptr;
}

// The denial binds programs alone; other writers pass even where the key is denied.
bool Refused(const Key* key, RegistryWriter writer) {
    return writer == RegistryWriter::Program && key->Denied();
}

} // namespace

// An existing key is a success with *created false. The flag is also set to false when the call
// fails.
uint32_t Registry::CreateKey(const std::string& path, bool* created, RegistryWriter writer) {
    uint32_t result;
    bool made = false;
    {
        std::lock_guard lock(state_->mutex);
        result = state_->Create(path, writer == RegistryWriter::Program, &made);
    }
    if (created != nullptr) {
        *created = made;
    }
    // The observer runs after the lock is released, here and in the other changing calls: the
    // mutex is not recursive, so an observer that reads the registry would otherwise deadlock.
    // Opening a key that was already there is no change and is not announced.
    if (result == kErrorSuccess && made && state_->observer) {
        state_->observer();
    }
    return result;
}

bool Registry::KeyExists(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    return state_->Find(path) != nullptr;
}

uint32_t Registry::DeleteKey(const std::string& path, RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        // A key with subkeys is refused for every writer; DeleteTree is the call that takes them
        // along.
        if (IsRootKey(key) || !key->subkeys.empty() || Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        State::Remove(key);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

uint32_t Registry::DeleteTree(const std::string& path, RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(path);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (IsRootKey(key) || Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        // A denied key anywhere below protects the whole tree from programs.
        std::vector<const Key*> pending{key};
        // Refused() has looked from the key upwards, this loop looks downwards, with a list of
        // keys still to visit in place of recursion. For other writers the condition fails at
        // once. Nothing has been removed yet, so a refusal leaves the tree whole.
        while (writer == RegistryWriter::Program && !pending.empty()) {
            const Key* next = pending.back();
            pending.pop_back();
            if (next->writeDenied) {
                return kErrorAccessDenied;
            }
            for (const auto& subkey : next->subkeys) {
                pending.push_back(subkey.get());
            }
        }
        State::Remove(key);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

// Does not create a missing key. The observer is called even when the new data equals the old.
uint32_t Registry::SetValue(const std::string& keyPath, const RegistryValue& value,
                            RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(keyPath);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        if (Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        State::SetValueOf(key, value);
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

// Returns a copy, taken under the lock, because a pointer into the key could die with the next
// change. A missing key and a missing value look the same to the caller.
std::optional<RegistryValue> Registry::QueryValue(const std::string& keyPath,
                                                  const std::string& name) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(keyPath);
    if (key == nullptr) {
        return std::nullopt;
    }
    if (RegistryValue* value = key->Value(name)) {
        return *value;
    }
    return std::nullopt;
}

uint32_t Registry::DeleteValue(const std::string& keyPath, const std::string& name,
                               RegistryWriter writer) {
    {
        std::lock_guard lock(state_->mutex);
        Key* key = state_->Find(keyPath);
        if (key == nullptr) {
            return kErrorFileNotFound;
        }
        // Comes before the search, so a program gets access denied on a protected key whether or
        // not the value exists.
        if (Refused(key, writer)) {
            return kErrorAccessDenied;
        }
        bool found = false;
        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
            if (SameName(it->name, name)) {
                key->values.erase(it);
                found = true;
                break;
            }
        }
        if (!found) {
            return kErrorFileNotFound;
        }
    }
    if (state_->observer) {
        state_->observer();
    }
    return kErrorSuccess;
}

// An empty result means either a key without values or no such key; KeyExists tells them apart.
std::vector<RegistryValue> Registry::Values(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(keyPath);
    return key != nullptr ? key->values : std::vector<RegistryValue>{};
}

std::vector<std::string> Registry::Subkeys(const std::string& keyPath) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> names;
    if (Key* key = state_->Find(keyPath)) {
        for (const auto& subkey : key->subkeys) {
            names.push_back(subkey->name);
        }
    }
    return names;
}

// Changes the flag of this key alone and does not call the observer. Clearing it does not free a
// key whose ancestor is still denied.
uint32_t Registry::SetWriteDenied(const std::string& path, bool denied) {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    if (key == nullptr) {
        return kErrorFileNotFound;
    }
    key->writeDenied = denied;
    return kErrorSuccess;
}

// Gives the effective state, ancestors included, so it can be true for a key whose own flag was
// never set.
bool Registry::IsWriteDenied(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    Key* key = state_->Find(path);
    return key != nullptr && key->Denied();
}

void Registry::SetChangeObserver(std::function<void()> observer) {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

std::optional<std::string> RegistryPathFromWin32(const std::string& win32Path) {
    static const char* const kRoots[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
    for (const char* root : kRoots) {
        std::string prefix = root;
        if (SameName(win32Path, prefix)) {
            return std::string("\\Registry\\Machine");
        }
        // The backslash belongs to the comparison so that "HKLMX" does not match, but it is kept
        // in the result: "HKLM\Software" loses four characters and becomes
        // "\Registry\Machine\Software".
        if (StartsWithFolded(win32Path, prefix + "\\")) {
            return "\\Registry\\Machine" + win32Path.substr(prefix.size());
        }
    }
    return std::nullopt;
}

// Always gives the long root name, so a path that came in as "HKLM\A" goes out as
// "HKEY_LOCAL_MACHINE\A". A path below neither root comes back unchanged.
std::string Win32PathFromRegistry(const std::string& registryPath) {
    static const std::pair<const char*, const char*> kRoots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"}, {"\\Registry\\User", "HKEY_USERS"}};
    for (const auto& [kernelRoot, win32Root] : kRoots) {
        std::string prefix = kernelRoot;
        if (SameName(registryPath, prefix) || StartsWithFolded(registryPath, prefix + "\\")) {
            return win32Root + registryPath.substr(prefix.size());
        }
    }
    return registryPath;
}

// ---------------------------------------------------------------------------
// REGEDIT4 text.

namespace {

// A string that REGEDIT4 can show quoted: 8-bit text with exactly one zero,
// at its end, and no control characters.
bool IsQuotable(const std::vector<uint8_t>& data) {
    if (data.empty() || data.back() != 0) {
        return false;
    }
    // Stops before the final zero, so an inner zero counts as a control character and fails. The
    // bytes 61 62 00 pass, and so does a lone 00, the empty string; the bytes are unsigned, so
    // those from 0x80 up pass too.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] < 0x20) {
            return false;
        }
    }
    return true;
}

// Puts a backslash before each backslash and quote, which ParseQuoted takes off again: C:\a
// becomes "C:\\a".
std::string Quote(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

std::string ValueLine(const RegistryValue& value) {
    // An empty name is the key's default value, written as @ without quotes.
    std::string line = value.name.empty() ? "@" : Quote(value.name);
    line += '=';
    char buffer[16];
    if (value.type == kRegSz && IsQuotable(value.data)) {
        // Leaves out the final zero; ParseData puts it back.
        line += Quote(std::string(value.data.begin(), value.data.end() - 1));
    } else if (value.type == kRegDword && value.data.size() == 4) {
        // The lowest byte comes first, so 1f 00 00 00 gives dword:0000001f. The top byte is cast
        // before its shift because a byte of 0x80 or more, shifted by 24, does not fit a signed
        // int.
        uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                          (static_cast<uint32_t>(value.data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        line += buffer;
    } else {
        // Type 3 has the short form; others carry their type number in hex, so type 7 gives
        // hex(7):. A string that is not quotable comes here as hex(1):, a dword of the wrong size
        // as hex(4):, and so both keep type and bytes.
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

void ExportKey(const Key& key, std::string* text) {
    // "\Registry" and its roots are not keys of the text; their subkeys are.
    if (!IsRootKey(&key)) {
        *text += "[" + Win32PathFromRegistry(key.Path()) + "]\r\n";
        for (const RegistryValue& value : key.values) {
            *text += ValueLine(value) + "\r\n";
        }
        *text += "\r\n";
    }
    // Subkeys follow their parent in the order they were created, each under a header with its
    // full path.
    for (const auto& subkey : key.subkeys) {
        ExportKey(*subkey, text);
    }
}

// One change that an imported text asks for.
struct ImportStep {
    // The two delete kinds need less than the whole step: DeleteKey uses the path alone,
    // DeleteValue the path and the name in value.
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    std::string keyPath;
    RegistryValue value;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = Fold(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Parses a quoted string at text[*at] (which is '"'); leaves *at after it.
bool ParseQuoted(const std::string& text, size_t* at, std::string* out) {
    out->clear();
    size_t i = *at + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *at = i + 1;
            return true;
        }
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the string. A backslash as the very last character has nothing to escape and fails.
        if (c == '\\') {
            if (i + 1 >= text.size()) {
                return false;
            }
            c = text[++i];
        }
        *out += c;
        ++i;
    }
    return false;
}

std::string Trim(const std::string& text);

bool ParseHexList(const std::string& text, std::vector<uint8_t>* data) {
    data->clear();
    // Nothing after the colon is valid and means a value with no data, as ValueLine writes it.
    if (Trim(text).empty()) {
        return true;
    }
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        // Each byte needs exactly two digits: "1,2" fails, and so does "01," followed by blanks
        // alone.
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
            // A comma promises another byte, so a list that ends in one is rejected here; the
            // outer loop would otherwise accept it.
            if (i == text.size()) {
                return false;
            }
        }
    }
    return true;
}

// Expects text that is already trimmed. Sets type and data and leaves the name alone; for "-" it
// sets just *remove.
bool ParseData(const std::string& text, RegistryValue* value, bool* remove) {
    *remove = false;
    if (text == "-") {
        *remove = true;
        return true;
    }
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string content;
        // The closing quote must be the last character, so text behind the string is an error and
        // is not dropped silently.
        if (!ParseQuoted(text, &at, &content) || at != text.size()) {
            return false;
        }
        value->type = kRegSz;
        value->data.assign(content.begin(), content.end());
        value->data.push_back(0);
        return true;
    }
    if (StartsWithFolded(text, "dword:")) {
        std::string digits = text.substr(6);
        // Eight digits fill 32 bits exactly; a ninth would push the first one out. Fewer are fine:
        // dword:1f is 31 and is stored as 1f 00 00 00.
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
    if (StartsWithFolded(text, "hex:")) {
        value->type = 3;
        return ParseHexList(text.substr(4), &value->data);
    }
    if (StartsWithFolded(text, "hex(")) {
        size_t close = text.find("):");
        // The digits start at index 4, so a close of 4 means there are none and a close of 12
        // means eight, the most that fit in 32 bits. For "hex(7):00" close is 5, the type is 7 and
        // the data starts at index 7.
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
    // The end may be equal to the size so that an empty text, or one that ends in a newline, still
    // gives a last empty line; the break below ends the loop.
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
        // A joined line is reported under the number of its first physical line, so errors point
        // to where the value starts.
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
    // Reached when the text stops right after a continuation backslash; what was gathered is still
    // handed to the parser.
    if (!pending.empty()) {
        lines.push_back({pendingLine, pending});
    }
    return lines;
}

// Changes nothing in the registry. On failure the steps gathered so far remain in the list, and
// the caller must not apply them. The error pointer may be null.
bool ParseRegedit4(const std::string& text, std::vector<ImportStep>* steps, std::string* error) {
    auto fail = [&](int line, const std::string& why) {
        if (error != nullptr) {
            *error = "line " + std::to_string(line) + ": " + why;
        }
        return false;
    };
    bool sawHeader = false;
    bool inKey = false;
    std::string keyPath;
    for (const auto& [number, line] : LogicalLines(text)) {
        if (line.empty() || line[0] == ';') {
            continue;
        }
        if (!sawHeader) {
            if (line != "REGEDIT4") {
                return fail(number, "the text does not begin with REGEDIT4");
            }
            sawHeader = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                return fail(number, "a key line does not end in ]");
            }
            bool remove = line.size() > 1 && line[1] == '-';
            // Cuts off the brackets and, for a removal, the minus: "[-HKLM\A]" has nine
            // characters, and six from index 2 on give "HKLM\A".
            std::string win32 = line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2));
            std::optional<std::string> path = RegistryPathFromWin32(win32);
            std::vector<std::string> names;
            // Three names are the least for a key below the root: "HKLM\A" becomes Registry,
            // Machine, A. "HKLM" alone gives two and is refused, which also keeps an import from
            // removing the root keys.
            if (!path || !SplitPath(*path, &names) || names.size() < 3) {
                return fail(number, "the key \"" + win32 + "\" is not below HKEY_LOCAL_MACHINE");
            }
            if (remove) {
                steps->push_back({ImportStep::DeleteKey, *path, {}});
                // Values need a key to go to, so any that follow a removal line are an error until
                // the next key line.
                inKey = false;
            } else {
                steps->push_back({ImportStep::CreateKey, *path, {}});
                inKey = true;
                keyPath = *path;
            }
            continue;
        }
        if (!inKey) {
            return fail(number, "a value stands outside a key");
        }
        RegistryValue value;
        size_t at = 0;
        // Leaves the name empty, which is how the default value is stored.
        if (line[0] == '@') {
            at = 1;
        } else if (line[0] == '"') {
            if (!ParseQuoted(line, &at, &value.name)) {
                return fail(number, "a value name is not closed");
            }
        } else {
            return fail(number, "a line is neither a key nor a value");
        }
        std::string rest = Trim(line.substr(at));
        if (rest.empty() || rest[0] != '=') {
            return fail(number, "a value has no =");
        }
        bool remove = false;
        if (!ParseData(Trim(rest.substr(1)), &value, &remove)) {
            return fail(number, "the data of a value cannot be read");
        }
        steps->push_back({remove ? ImportStep::DeleteValue : ImportStep::SetValue, keyPath, value});
    }
    if (!sawHeader) {
        return fail(0, "the text does not begin with REGEDIT4");
    }
    return true;
}

} // namespace

// Holds the lock throughout, so the text shows the tree at a single moment.
std::string Registry::ExportRegedit4() const {
    std::lock_guard lock(state_->mutex);
    std::string text = "REGEDIT4\r\n\r\n";
    ExportKey(state_->root, &text);
    return text;
}

bool Registry::ImportRegedit4(const std::string& text, std::string* error) {
    std::vector<ImportStep> steps;
    // The whole text is parsed before the first change, so a syntax error on the last line leaves
    // the registry untouched.
    if (!ParseRegedit4(text, &steps, error)) {
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        for (const ImportStep& step : steps) {
            switch (step.kind) {
                case ImportStep::CreateKey:
                    // Passes false because imports ignore the write denial. The result can be
                    // dropped: the parser has already checked the path, and that is the only other
                    // reason to fail.
                    state_->Create(step.keyPath, false, nullptr);
                    break;
                case ImportStep::DeleteKey:
                    // Unlike DeleteKey this takes the subkeys along. A key that is not there is
                    // skipped without an error, and so is a missing value further down.
                    if (Key* key = state_->Find(step.keyPath)) {
                        State::Remove(key);
                    }
                    break;
                case ImportStep::SetValue:
                    if (Key* key = state_->Find(step.keyPath)) {
                        State::SetValueOf(key, step.value);
                    }
                    break;
                case ImportStep::DeleteValue:
                    if (Key* key = state_->Find(step.keyPath)) {
                        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
                            if (SameName(it->name, step.value.name)) {
                                key->values.erase(it);
                                break;
                            }
                        }
                    }
                    break;
            }
        }
    }
    // One call for the whole import, after the last step, so the observer never sees a
    // half-applied text from this call. It also comes when the steps changed nothing.
    if (state_->observer) {
        state_->observer();
    }
    return true;
}

} // namespace ntsim
