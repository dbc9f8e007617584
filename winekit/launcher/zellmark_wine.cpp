// zellmark-wine: runs Wine with the I/O privilege that the kit's port HAL
// needs to reach real ports, and installs the kit into a Wine prefix.
//
//   zellmark-wine [--prefix DIR] PROGRAM [ARGUMENTS...]
//   zellmark-wine [--prefix DIR] --install
//
// Running: takes iopl(3), which needs root or CAP_SYS_RAWIO and opens every
// port to this process and to every process that descends from it, then
// gives up root (to the user who ran sudo, or the real user of a set-user-ID
// or capability-carrying copy), leaves a copy of the host's /proc/ioports in
// the prefix for the HAL (the kernel shows its addresses only to root), and
// executes `wine PROGRAM ARGUMENTS...` in its place. The privilege reaches
// the drivers only when this is the Wine process that starts the prefix's
// session (its services.exe and, below it, the driver hosts).
//
// Installing: copies the port HAL into the prefix's system32 in place of
// Wine's hal.dll, the driver into system32\drivers and the programs and
// libraries into system32, sets the DLL override "hal"=native, and ends the
// prefix's Wine session so that the next one loads the new HAL. It takes no
// privilege.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char kUsage[] =
    "usage: zellmark-wine [--prefix DIR] PROGRAM [ARGUMENTS...]\n"
    "       zellmark-wine [--prefix DIR] --install\n"
    "\n"
    "Runs `wine PROGRAM ARGUMENTS...` with the I/O privilege (iopl 3), which the\n"
    "kit's port HAL needs to reach real ports; it needs root (sudo) or\n"
    "CAP_SYS_RAWIO, and Wine then runs as the user who called sudo. Start the\n"
    "prefix's Wine session through it (the first Wine command, which starts the\n"
    "services and so the drivers): every process of that session may then use\n"
    "every port, and the HAL keeps each driver to the ports it has claimed.\n"
    "\n"
    "--install puts the kit into the prefix: hal.dll in place of Wine's, with the\n"
    "override \"hal\"=native, Zellmark.sys, zelsetup.exe and the other programs and\n"
    "libraries; it ends the prefix's Wine session and needs no privilege.\n"
    "\n"
    "The prefix is DIR, else $WINEPREFIX, else ~/.wine of the user Wine runs as.\n";

// What the kit installs, from its windows/ folder, and where in system32.
struct KitFile {
    const char* name;
    const char* target; // relative to system32
};
const KitFile kKitFiles[] = {
    {"hal.dll", "hal.dll"},           {"Zellmark.sys", "drivers/Zellmark.sys"},
    {"zelsetup.exe", "zelsetup.exe"}, {"ZELPAX.dll", "ZELPAX.dll"},
    {"korvane.dll", "korvane.dll"},   {"wdogdemo.exe", "wdogdemo.exe"},
    {"portio.exe", "portio.exe"},
};

void Fail(const std::string& message) {
    std::fprintf(stderr, "zellmark-wine: %s\n", message.c_str());
    std::exit(1);
}

// The account Wine is to run as.
struct Account {
    uid_t uid;
    gid_t gid;
    std::string name;
    std::string home;
};

std::optional<Account> AccountOf(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return Account{uid, entry->pw_gid, entry->pw_name, entry->pw_dir};
}

// Root that came through sudo runs Wine as the user who called it; a copy
// that is set-user-ID root or carries the capability runs it as the real
// user; root itself stays root.
Account TargetAccount() {
    uid_t uid = getuid();
    if (uid == 0) {
        if (const char* sudoUid = std::getenv("SUDO_UID")) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(sudoUid, &end, 10);
            if (*sudoUid != '\0' && *end == '\0') {
                uid = static_cast<uid_t>(value);
            }
        }
    }
    std::optional<Account> account = AccountOf(uid);
    if (!account) {
        Fail("user " + std::to_string(uid) + " has no entry in the password database");
    }
    return *account;
}

// Gives up root for good: groups, then group, then user, each for real,
// effective and saved IDs; the capabilities go with the user ID.
void BecomeAccount(const Account& account) {
    if (geteuid() != account.uid || getuid() != account.uid) {
        if (geteuid() == 0 && initgroups(account.name.c_str(), account.gid) != 0) {
            Fail(std::string("cannot take the groups of ") + account.name + ": " +
                 std::strerror(errno));
        }
        if (setresgid(account.gid, account.gid, account.gid) != 0 ||
            setresuid(account.uid, account.uid, account.uid) != 0) {
            Fail(std::string("cannot become ") + account.name + ": " + std::strerror(errno));
        }
        if (account.uid != 0 && setuid(0) == 0) {
            Fail("root could not be given up");
        }
        setenv("HOME", account.home.c_str(), 1);
        setenv("USER", account.name.c_str(), 1);
        setenv("LOGNAME", account.name.c_str(), 1);
    }
    // Nothing that Wine starts gains privileges through set-user-ID files.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

std::string PrefixOf(const std::optional<std::string>& option, const Account& account) {
    if (option) {
        return fs::absolute(*option).lexically_normal().string();
    }
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
        return fs::absolute(prefix).lexically_normal().string();
    }
    return account.home + "/.wine";
}

// Wine refuses a prefix of another user; say so before it does, in words
// that name the launcher's part.
void CheckPrefixOwner(const std::string& prefix, const Account& account) {
    struct stat info {};
    if (stat(prefix.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            Fail("cannot reach the prefix " + prefix + " as " + account.name + ": " +
                 std::strerror(errno));
        }
        return;
    }
    if (info.st_uid != account.uid) {
        Fail("the prefix " + prefix + " is not owned by " + account.name +
             ", the user Wine runs as");
    }
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// The HAL reads the host's /proc/ioports through Wine's drive Z:, where an
// ordinary user sees no addresses; the copy is read from a file opened as
// root, which shows them, and written as the user.
void LeaveHostPortsCopy(int ioports, const std::string& prefix) {
    if (ioports < 0) {
        return;
    }
    const std::string windows = prefix + "/drive_c/windows";
    const std::string text = ReadAll(ioports);
    close(ioports);
    std::error_code error;
    if (!fs::is_directory(windows, error)) {
        return;
    }
    const std::string path = windows + "/zellmark-host-ports.txt";
    FILE* copy = std::fopen(path.c_str(), "w");
    if (copy == nullptr || std::fwrite(text.data(), 1, text.size(), copy) != text.size() ||
        std::fclose(copy) != 0) {
        std::fprintf(stderr, "zellmark-wine: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
    }
}

int RunWaiting(const std::vector<std::string>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "zellmark-wine: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KitFolder() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        Fail("cannot find the kit's folder: " + error.message());
    }
    return self.parent_path().string();
}

int Install(const std::string& prefix) {
    const std::string kit = KitFolder() + "/windows";
    const std::string system = prefix + "/drive_c/windows/system32";
    std::error_code missing;
    if (!fs::is_directory(system, missing)) {
        Fail("no Wine prefix at " + prefix + ": make one first (WINEPREFIX=" + prefix +
             " wineboot -i)");
    }
    for (const KitFile& file : kKitFiles) {
        const std::string from = kit + "/" + file.name;
        const std::string to = system + "/" + file.target;
        std::error_code error;
        fs::create_directories(fs::path(to).parent_path(), error);
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
        if (error) {
            Fail("cannot copy " + from + " to " + to + ": " + error.message());
        }
        std::printf("%s -> %s\n", from.c_str(), to.c_str());
    }
    // The override lives in the user's registry, which Wine writes; the
    // session that this starts has no I/O privilege and is ended at once,
    // so that the next one, started through zellmark-wine, has it.
    if (RunWaiting({"wine", "reg", "add", "HKCU\\Software\\Wine\\DllOverrides", "/v", "hal", "/t",
                    "REG_SZ", "/d", "native", "/f"}) != 0) {
        Fail("cannot set the DLL override \"hal\"=native");
    }
    RunWaiting({"wineserver", "-k"});
    std::printf("\"hal\"=native set in HKCU\\Software\\Wine\\DllOverrides\n"
                "The kit is installed. Next, with your range:\n"
                "  zellmark-wine zelsetup.exe isa 0 300 8\n"
                "  zellmark-wine net start zellmark\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> prefixOption;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--prefix" && first + 1 < argc) {
            prefixOption = argv[++first];
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool install = std::string(argv[first]) == "--install";
    if (install && first + 1 != argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!install && argv[first][0] == '-') {
        std::fprintf(stderr, "zellmark-wine: unknown option %s\n%s", argv[first], kUsage);
        return 2;
    }

    const Account account = TargetAccount();
    int ioports = -1;
    if (!install) {
        // Every port, for this process and all it starts: what the HAL
        // then keeps each driver to is its claims.
        if (iopl(3) != 0) {
            const int cause = errno;
            Fail(std::string("iopl(3) failed: ") + std::strerror(cause) +
                 (cause == EPERM ? ": run it as root (sudo zellmark-wine ...) or give it "
                                   "CAP_SYS_RAWIO (setcap cap_sys_rawio+ep zellmark-wine)"
                                 : ""));
        }
        ioports = open("/proc/ioports", O_RDONLY | O_CLOEXEC);
    }
    BecomeAccount(account);
    const std::string prefix = PrefixOf(prefixOption, account);
    CheckPrefixOwner(prefix, account);
    setenv("WINEPREFIX", prefix.c_str(), 1);
    if (install) {
        return Install(prefix);
    }
    LeaveHostPortsCopy(ioports, prefix);

    std::vector<char*> args = {const_cast<char*>("wine")};
    for (int i = first; i < argc; ++i) {
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    execvp("wine", args.data());
    Fail(std::string("cannot run wine: ") + std::strerror(errno));
}
