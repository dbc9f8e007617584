// A temporary Wine prefix; see wine_prefix.h.
#include "wine_prefix.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace windows {

namespace {

// Where Debian installs Wine's programs; a prefix needs nothing else of the
// user's environment.
constexpr const char* kSearchPath = "/usr/bin:/bin";

// True for a regular file, links followed. The error_code overload turns a failed lookup into
// false instead of an exception.
bool Executable(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// The UTF-16 text of a .reg file as 8-bit text; everything reg.exe writes
// for our keys is ASCII, anything else becomes '?'.
bool Utf16ToAscii(const std::string& bytes, std::string& text, std::string& error) {
    // FF FE marks low byte first, the order in which the loop below joins each pair. The size test
    // comes first so that both indexes are valid.
    if (bytes.size() < 2 || uint8_t(bytes[0]) != 0xFF || uint8_t(bytes[1]) != 0xFE) {
        error = "the exported .reg file is not UTF-16 with a byte-order mark";
        return false;
    }
    // Starts behind the mark; an odd last byte is dropped. The bytes 41 00 become the unit 0x0041
    // and so 'A'.
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
        const unsigned unit = uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8;
        text.push_back(unit < 0x80 ? char(unit) : '?');
    }
    return true;
}

// Appends one byte for each item, so "01,00,ff" gives three. An empty list succeeds with no data,
// and a comma at the very end adds no item, but an empty item in the middle fails.
bool ParseHexBytes(const std::string& list, std::vector<uint8_t>& data) {
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        // One or two hex digits and nothing else: std::stoul then cannot throw and the number fits
        // a byte. Spaces fail too, which is why ParseRegFile strips the indentation of
        // continuation lines.
        if (item.empty() || item.size() > 2 ||
            item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        data.push_back(uint8_t(std::stoul(item, nullptr, 16)));
    }
    return true;
}

// One value line of a .reg file: "name"=<data>.
bool ParseValue(const std::string& line, std::string& name, RegistryValue& value) {
    if (line.size() < 3 || line[0] != '"') {
        return false;
    }
    size_t at = 1;
    // A backslash makes the next character literal, so an escaped quote does not end the name. The
    // loop leaves `at` on the closing quote, or at the line's end when there is none, which the
    // next test rejects.
    for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            ++at;
        }
        name.push_back(line[at]);
    }
    if (at + 2 > line.size() || line[at + 1] != '=') {
        return false;
    }
    const std::string data = line.substr(at + 2);
    // Six characters of prefix and eight digits make 14. The number is stored low byte first:
    // dword:0000012c becomes 2c 01 00 00.
    if (data.rfind("dword:", 0) == 0 && data.size() == 14) {
        const uint32_t number = uint32_t(std::stoul(data.substr(6), nullptr, 16));
        value.type = 4;
        for (int i = 0; i < 4; ++i) {
            value.data.push_back(uint8_t(number >> (8 * i)));
        }
        return true;
    }
    if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
        std::string text;
        for (size_t c = 1; c + 1 < data.size(); ++c) {
            // The bound keeps an escape from taking in the closing quote, which is the last
            // character and no part of the text.
            if (data[c] == '\\' && c + 2 < data.size()) {
                ++c;
            }
            text.push_back(data[c]);
        }
        value.type = 1;
        // Back to UTF-16 with its terminator, so that a string value holds the same bytes that
        // RegistryString gives for an expected text.
        value.data = RegistryString(text);
        return true;
    }
    if (data.rfind("hex:", 0) == 0) {
        value.type = 3;
        return ParseHexBytes(data.substr(4), value.data);
    }
    // The type stands in the parentheses, in hex. For hex(2):41,00 `close` is 5, the type is the
    // one character at 4, and the bytes start at 7.
    if (data.rfind("hex(", 0) == 0) {
        const size_t close = data.find("):");
        if (close == std::string::npos) {
            return false;
        }
        value.type = uint32_t(std::stoul(data.substr(4, close - 4), nullptr, 16));
        return ParseHexBytes(data.substr(close + 2), value.data);
    }
    return false;
}

} // namespace

// Each byte becomes the low half of a unit with a zero high half: "A" gives 41 00 00 00, and an
// empty text just the two zero bytes.
std::vector<uint8_t> RegistryString(const std::string& text) {
    std::vector<uint8_t> data;
    for (unsigned char c : text) {
        data.push_back(c);
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

// Works in three steps: decode the whole file, join continued lines, then take each full line as a
// key header or a value of the latest header. `keys` is not cleared first, and after a failure it
// keeps what was read up to the bad line.
bool ParseRegFile(const std::string& utf16File, std::map<std::string, RegistryKey>& keys,
                  std::string& error) {
    std::string text;
    if (!Utf16ToAscii(utf16File, text, error)) {
        return false;
    }
    // A value's hex data may continue over lines: "...,\" then "  ...".
    std::istringstream lines(text);
    std::string line, current, key;
    while (std::getline(lines, line)) {
        // std::getline leaves the carriage return of a CRLF ending; it would hide the closing
        // backslash or bracket tested below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!current.empty()) {
            const size_t start = line.find_first_not_of(' ');
            line = start == std::string::npos ? "" : line.substr(start);
        }
        if (!line.empty() && line.back() == '\\') {
            current += line.substr(0, line.size() - 1);
            continue;
        }
        line = current + line;
        current.clear();
        if (line.empty() || line.rfind("Windows Registry Editor", 0) == 0) {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            key = line.substr(1, line.size() - 2);
            // Makes an entry even for a key without values, so that ReadKey can tell an empty key
            // from an absent one.
            keys[key];
            continue;
        }
        std::string name;
        RegistryValue value;
        if (key.empty() || !ParseValue(line, name, value)) {
            error = "cannot read the .reg line: " + line;
            return false;
        }
        // A name that occurs twice in a key keeps its last value.
        keys[key][name] = value;
    }
    return true;
}

std::unique_ptr<WinePrefix> WinePrefix::Create(std::string& error) {
    for (const char* program : {"/usr/bin/wine", "/usr/bin/wineboot", "/usr/bin/wineserver"}) {
        if (!Executable(program)) {
            error = std::string(program) +
                    " is missing: install Debian's wine and wine32 (scripts/setup.sh)";
            return nullptr;
        }
    }
    // The constructor is private, out of reach of std::make_unique. From here on each early return
    // destroys the prefix, and so stops its wineserver.
    std::unique_ptr<WinePrefix> prefix(
        new WinePrefix(std::make_unique<TempFolder>("zellmark-wine")));
    // Environment() names these two folders as HOME and TMPDIR, so they are made before the first
    // Wine program runs.
    std::filesystem::create_directories(prefix->root_->path() + "/home");
    std::filesystem::create_directories(prefix->root_->path() + "/tmp");
    const RunResult boot = RunInEnvironment(
        {"/usr/bin/wineboot", "-i"}, prefix->Environment("-all"), "", prefix->root_->path(), 180);
    if (boot.timedOut || boot.exitCode != 0 ||
        !std::filesystem::exists(prefix->root_->path() + "/prefix/drive_c/windows/system32")) {
        error = "wineboot -i failed (exit code " + std::to_string(boot.exitCode) +
                (boot.timedOut ? ", timed out" : "") + "): " + boot.err;
        return nullptr;
    }
    // wineboot returns before the set-up it started has finished; a service
    // created meanwhile can be lost. Wait until the prefix is idle.
    const RunResult settle = RunInEnvironment(
        {"/usr/bin/wineserver", "-w"}, prefix->Environment("-all"), "", prefix->root_->path(), 180);
    if (settle.timedOut) {
        error = "the new Wine prefix did not settle within three minutes";
        return nullptr;
    }
    return prefix;
}

WinePrefix::WinePrefix(std::unique_ptr<TempFolder> root) : root_(std::move(root)) {}

WinePrefix::~WinePrefix() {
    // The folder goes only after this prefix's wineserver is gone.
    Stop();
}

// The first call kills the server, the second waits until it has gone. The prefix is found through
// WINEPREFIX, and the results are ignored, so having no server to stop is no error.
void WinePrefix::Stop() {
    RunInEnvironment({"/usr/bin/wineserver", "-k"}, Environment("-all"), "", root_->path(), 30);
    RunInEnvironment({"/usr/bin/wineserver", "-w"}, Environment("-all"), "", root_->path(), 30);
}

void WinePrefix::KeepServerRunning() {
    RunInEnvironment({"/usr/bin/wineserver", "-p"}, Environment("-all"), "", root_->path(), 30);
}

// The argument after the script is the shell's $0, so the quoted log path needs no escaping. The
// command itself does nothing: starting it is what brings up the session.
void WinePrefix::StartSession(const std::string& logFile) {
    // The shell hands its files to Wine, which hands them on to the
    // services it starts; no pipe of ours stays open behind them.
    RunInEnvironment(
        {"/bin/sh", "-c", "exec /usr/bin/wine cmd /c exit </dev/null >>\"$0\" 2>&1", logFile},
        Environment("-all"), "", root_->path(), 120);
}

std::string WinePrefix::Path() const {
    return root_->path() + "/prefix";
}

std::string WinePrefix::SystemFolder() const {
    return root_->path() + "/prefix/drive_c/windows/system32";
}

std::vector<std::string> WinePrefix::Environment(const std::string& debugChannels) const {
    // Only what Wine needs: its own prefix, home and temporary folder (where
    // the wineserver leaves the folder of its socket), a 32-bit prefix, no
    // display (message boxes then return at once), no Mono or Gecko set-up
    // and no desktop menu entries.
    std::vector<std::string> environment = {
        std::string("PATH=") + kSearchPath,
        "HOME=" + root_->path() + "/home",
        "TMPDIR=" + root_->path() + "/tmp",
        "WINEPREFIX=" + root_->path() + "/prefix",
        "WINEARCH=win32",
        "WINEDEBUG=" + debugChannels,
        "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
        "LANG=C",
        "LC_ALL=C",
    };
    // std::getenv returns null for an unset variable, from which no std::string may be built.
    if (const char* user = std::getenv("USER")) {
        environment.push_back(std::string("USER=") + user);
    }
    return environment;
}

// An existing folder is returned with its contents, so tests may share one by name. "home", "tmp"
// and "prefix" are already taken under the root.
std::string WinePrefix::Folder(const std::string& name) const {
    const std::string path = root_->path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
}

// Only reads root_ and otherwise works on locals; tests call it from several threads at once.
RunResult WinePrefix::Run(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& input, const std::string& workingDirectory,
                          double timeoutSeconds, const std::string& debugChannels) {
    std::vector<std::string> argv = {"/usr/bin/wine", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunInEnvironment(argv, Environment(debugChannels), input,
                            workingDirectory.empty() ? root_->path() : workingDirectory,
                            timeoutSeconds);
}

std::unique_ptr<HeldProgram> WinePrefix::Hold(const std::string& program,
                                              const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/wine", program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    HeldOptions options;
    options.environment = Environment("-all");
    options.exactEnvironment = true;
    options.workingDirectory = root_->path();
    options.ownSession = true;
    options.discardErrors = true;
    // Wine takes its time to end a program.
    options.grace = std::chrono::seconds(10);
    return std::make_unique<HeldProgram>(argv, options);
}

bool WinePrefix::ReadKey(const std::string& machineKey, RegistryKey& values, std::string& error) {
    // reg.exe would take a Unix path for a switch: it writes into its
    // working folder, the group's root.
    const std::string file = root_->path() + "/export.reg";
    // An export left by an earlier call must not pass for this one's. The file name is fixed, so
    // calls on one prefix must not overlap.
    std::filesystem::remove(file);
    const RunResult exported = Run("reg", {"export", "HKLM\\" + machineKey, "export.reg", "/y"});
    if (exported.exitCode != 0) {
        error = "reg export HKLM\\" + machineKey + " failed: " + exported.out + exported.err;
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, RegistryKey> keys;
    if (!ParseRegFile(bytes, keys, error)) {
        return false;
    }
    // The command takes the short HKLM, but the file spells the root key out. An export also holds
    // the subkeys, so the exact path is looked up, in the letter case of the file.
    const auto found = keys.find("HKEY_LOCAL_MACHINE\\" + machineKey);
    if (found == keys.end()) {
        error = "the export of HKLM\\" + machineKey + " lacks the key itself";
        return false;
    }
    values = found->second;
    return true;
}

} // namespace windows
