// ntsim runas limited: a program run as the machine's limited user, with
// everything it starts. The limitation is a boundary of the host, not a
// promise of the program:
//  - a PID namespace of its own, below the machine's: the machine process
//    and every process outside cannot be seen or signalled from inside, and
//    the machine takes each connection from inside for a limited one;
//  - a mount namespace in which the host's file system is read-only, and
//    the machine folder is its view of it: the machine's second socket,
//    whose every connection is limited, and C:\, writable but for
//    %SystemRoot%; the registry's and the event log's files are not there,
//    and no machine can be started from there;
//  - no privileges: for a user other than root the same user in a user
//    namespace of its own, without capabilities; for root the unprivileged
//    user 65534; either way no new ones through set-user-ID programs, and
//    no typing into the terminal that it shares with its administrator.
// Where the host allows no user namespace, no limited program runs at all.
//
// The processes: this one asks the machine, and then waits. Its child makes
// the namespaces and waits in them for the machine's answer; the child's
// child is the first process of the PID namespace: it makes the view, then
// starts the program without privileges and reaps every process of the
// namespace until none is left.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/mount.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ntsim/paths.h"
#include "ntsim/text.h"
#include "tool.h"

namespace ntsim::tool {

namespace {

const char* const kNoUserNamespace =
    "this host allows no user namespace, without which a limited program could get out of "
    "its limitation";

// --- Small steps -------------------------------------------------------------

bool WriteProcFile(pid_t pid, const char* file, const std::string& text) {
    int fd = open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

// The user and group of this process stay themselves in the user namespace
// of `child`.
bool MapIdentity(pid_t child, uid_t uid, gid_t gid) {
    return WriteProcFile(child, "setgroups", "deny") &&
           WriteProcFile(child, "uid_map",
                         std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           WriteProcFile(child, "gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

void Reap(pid_t child) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int ExitCodeOf(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "ntsim runas: %s\n", what.c_str());
    _exit(kExitFailure);
}

std::string Reason(const std::string& step) {
    return "cannot make the limited program's view of the machine (" + step +
           "): " + std::strerror(errno);
}

// The folder of a file.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The folder of the machine's programs and of our libraries.
std::vector<std::string> ProgramFolders() {
    std::vector<std::string> folders;
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        folders.push_back(FolderOf(std::string(self, static_cast<size_t>(length))));
    }
    Dl_info library{};
    char resolved[PATH_MAX];
    if (dladdr(reinterpret_cast<void*>(&client::MachineFolder), &library) != 0 &&
        library.dli_fname != nullptr && realpath(library.dli_fname, resolved) != nullptr &&
        (folders.empty() || FolderOf(resolved) != folders.front())) {
        folders.push_back(FolderOf(resolved));
    }
    return folders;
}

// --- The view of the file system ---------------------------------------------

int SetMountAttributes(const std::string& path, uint64_t set, uint64_t clear, bool recursive) {
    mount_attr attributes{};
    attributes.attr_set = set;
    attributes.attr_clr = clear;
    return static_cast<int>(syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(),
                                    recursive ? AT_RECURSIVE : 0, &attributes, sizeof(attributes)));
}

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Makes `path` reachable for a user that may search only what others may:
// each folder above it that is closed to others is covered by an empty one
// (mode 0755) in which the way to `path` is made anew. Returns whether
// `path` had to be made anew, an empty folder now; `covered` collects the
// folders that were covered.
bool OpenWayTo(const std::string& path, std::vector<std::string>* covered) {
    bool made = false;
    size_t position = 1;
    while (position <= path.size()) {
        size_t next = path.find('/', position);
        if (next == std::string::npos) {
            next = path.size();
        }
        const std::string prefix = path.substr(0, next);
        position = next + 1;
        struct stat info;
        if (stat(prefix.c_str(), &info) != 0) {
            // Only below a folder covered here, on the way to `path`.
            if (mkdir(prefix.c_str(), 0755) != 0) {
                Fail(Reason("a way to " + path));
            }
            made = prefix == path;
        } else if (prefix != path && (info.st_mode & S_IXOTH) == 0) {
            if (mount("tmpfs", prefix.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                Fail(Reason("a way to " + path));
            }
            covered->push_back(prefix);
        }
    }
    return made;
}

// The file system as the limited program sees it.
void MakeView(bool otherUser) {
    const std::string named = paths::MachineFolder();
    char resolved[PATH_MAX];
    if (realpath(named.c_str(), resolved) == nullptr) {
        Fail(Reason(named));
    }
    const std::string folder = resolved;
    const std::string view = folder + "/" + protocol::kLimitedViewName;
    const std::string drive = folder + "/drive_c";
    const std::string systemRoot = paths::SystemRootFolder(folder);
    // Mounts made here stay here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Fail(Reason("a mount namespace of its own"));
    }
    // What is mounted below is taken from what these name now.
    std::vector<std::string> programs = ProgramFolders();
    std::vector<int> programFds;
    for (const auto& program : programs) {
        programFds.push_back(open(program.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    int viewFd = open(view.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int driveFd = open(drive.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int systemRootFd = open(systemRoot.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (viewFd < 0 || driveFd < 0 || systemRootFd < 0) {
        Fail(Reason(viewFd < 0 ? view : driveFd < 0 ? drive : systemRoot));
    }
    if (SetMountAttributes("/", MOUNT_ATTR_RDONLY, 0, true) != 0) {
        Fail(Reason("the host read-only"));
    }
    std::vector<std::string> covered;
    if (otherUser) {
        for (size_t i = 0; i < programs.size(); ++i) {
            if (OpenWayTo(programs[i], &covered) &&
                mount(FdPath(programFds[i]).c_str(), programs[i].c_str(), nullptr, MS_BIND | MS_REC,
                      nullptr) != 0) {
                Fail(Reason(programs[i]));
            }
        }
        OpenWayTo(folder, &covered);
    }
    // The view in the place of the machine folder, read-only; C:\ on its
    // drive_c, writable; %SystemRoot% in it, read-only. Each is a mount
    // point, which cannot be moved or removed from inside.
    if (mount(FdPath(viewFd).c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(FdPath(driveFd).c_str(), drive.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        SetMountAttributes(drive, 0, MOUNT_ATTR_RDONLY, false) != 0 ||
        mount(FdPath(systemRootFd).c_str(), systemRoot.c_str(), nullptr, MS_BIND | MS_REC,
              nullptr) != 0) {
        Fail(Reason(folder));
    }
    for (const auto& made : covered) {
        SetMountAttributes(made, MOUNT_ATTR_RDONLY, 0, false);
    }
    // Its own processes, and no others, in /proc.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Fail(Reason("/proc"));
    }
    close_range(3, ~0u, 0);
}

// --- Privileges --------------------------------------------------------------

// No typing into a terminal (TIOCSTI, TIOCLINUX), which the limited program
// may share with its administrator's shell; system calls of another
// architecture's table, which could get around it, fail.
bool KeepOffTheTerminal() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
    constexpr uint32_t kForeignCalls = 0x40000000; // the x32 table
#else
    constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
    constexpr uint32_t kForeignCalls = 0xFFFFFFFF;
#endif
    constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kRefuse),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kForeignCalls, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, kRefuse),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The request's low 32 bits, which are what the terminal compares.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, kRefuse),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#else
    return true;
#endif
}

// Gives up every privilege, for good: the capabilities of its user
// namespace (and the right to get any back from a program), and as root
// root itself.
void DropPrivileges(bool otherUser) {
    for (int capability = 0; capability <= 63; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability) != 0 && errno == EINVAL) {
            break;
        }
    }
    if (otherUser) {
        const uid_t limited = protocol::kLimitedUid;
        if (setgroups(0, nullptr) != 0 || setresgid(limited, limited, limited) != 0 ||
            setresuid(limited, limited, limited) != 0) {
            Fail("cannot become the limited user (uid " + std::to_string(limited) +
                 "): " + std::strerror(errno));
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (syscall(SYS_capset, &header, none) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !KeepOffTheTerminal()) {
        Fail(std::string("cannot give up the privileges of the limited program: ") +
             std::strerror(errno));
    }
}

// --- The processes of the limitation -----------------------------------------

// The first process of the PID namespace: the view, then the program
// without privileges, and every process of the namespace reaped; its exit
// code is the program's.
[[noreturn]] void RunFirstProcess(const Args& args, bool otherUser) {
    MakeView(otherUser);
    DropPrivileges(otherUser);
    std::fflush(nullptr);
    pid_t program = fork();
    if (program < 0) {
        Fail(std::string("cannot start ") + args[1] + ": " + std::strerror(errno));
    }
    if (program == 0) {
        std::vector<char*> argv;
        for (size_t i = 1; i < args.size(); ++i) {
            argv.push_back(const_cast<char*>(args[i].c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "ntsim runas: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    // It holds nothing of the program's: its end is the end of the last process.
    close_range(0, ~0u, 0);
    int code = kExitFailure;
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(-1, &status, 0);
        if (ended == program) {
            code = ExitCodeOf(status);
        } else if (ended < 0 && errno != EINTR) {
            _exit(code);
        }
    }
}

// This process's child: it makes the namespaces, says whether it could
// (the errno, or 0), and waits for the word to go on (a byte) before it
// starts the first process and passes on its exit code.
pid_t StartLimitation(const Args& args, bool otherUser, int* gate, int* made) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    if (pipe2(go, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
        int flags = CLONE_NEWNS | CLONE_NEWPID | (otherUser ? 0 : CLONE_NEWUSER);
        int error = unshare(flags) == 0 ? 0 : errno;
        char byte = 0;
        if (write(ready[1], &error, sizeof(error)) != sizeof(error) || error != 0 ||
            read(go[0], &byte, 1) != 1) {
            _exit(kExitFailure);
        }
        close(ready[1]);
        close(go[0]);
        pid_t first = fork();
        if (first == 0) {
            RunFirstProcess(args, otherUser);
        }
        if (first < 0) {
            Fail(std::string("cannot start ") + args[1] + ": " + std::strerror(errno));
        }
        close_range(0, ~0u, 0);
        int status = 0;
        while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(ExitCodeOf(status));
    }
    close(ready[1]);
    close(go[0]);
    if (child < 0 || read(ready[0], made, sizeof(*made)) != sizeof(*made)) {
        *made = child < 0 ? errno : EPERM;
    }
    close(ready[0]);
    *gate = go[1];
    return child;
}

} // namespace

int RunAsCommand(const Args& args) {
    if (args.size() < 2 || AsciiLower(args[0]) != "limited") {
        return Usage("runas");
    }
    // Root's limited programs run as another user; anyone else's as the same
    // user in a user namespace of its own, without which none runs.
    const bool otherUser = geteuid() == 0;
    int gate = -1;
    int made = 0;
    pid_t child = StartLimitation(args, otherUser, &gate, &made);
    auto giveUp = [&] {
        if (child > 0) {
            close(gate);
            Reap(child);
        }
    };
    if (child < 0 || made != 0) {
        giveUp();
        if (!otherUser && child > 0 &&
            (made == EPERM || made == ENOSPC || made == EINVAL || made == EUSERS)) {
            std::fprintf(stderr, "ntsim runas: %s\n", kNoUserNamespace);
        } else {
            std::fprintf(stderr,
                         "ntsim runas: cannot make the namespaces of a limited program: %s\n",
                         std::strerror(made != 0 ? made : errno));
        }
        return kExitFailure;
    }
    if (!otherUser && !MapIdentity(child, getuid(), getgid())) {
        giveUp();
        std::fprintf(stderr, "ntsim runas: %s\n", kNoUserNamespace);
        return kExitFailure;
    }
    // The machine runs (its view is there to be mounted), and this process
    // is not limited itself; then it is no program of the machine any more.
    client::ProcessInfo process;
    if (DWORD error = client::QueryProcess(&process)) {
        giveUp();
        return Failed("runas", error);
    }
    if (process.limited) {
        giveUp();
        return Failed("runas", ERROR_ACCESS_DENIED);
    }
    client::LeaveMachine();
    char go = 1;
    bool started = write(gate, &go, 1) == 1;
    close(gate);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return started ? ExitCodeOf(status) : kExitFailure;
}

} // namespace ntsim::tool
