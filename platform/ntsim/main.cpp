// ntsim: the machine's tool. Its commands follow the Windows tools that
// users know (net, sc, reg, the event viewer, runas) and reach the machine
// through our Win32 libraries, or through the tool's own requests where
// Win32 has no call for the job (listing keys, the event log, the board).
// Every command is one entry of the table below: its name, the line of the
// tool's help that lists it, its own help and its handler.
#include <cstdio>
#include <string>

#include "ntsim/text.h"
#include "tool.h"

namespace ntsim::tool {

namespace {

// One row of kCommands. Each pointer refers to a string literal, so rows are never freed. Find
// compares names exactly and main lowercases the typed word first, so a name with a capital letter
// could not be reached.
struct Command {
    const char* name;
    const char* synopsis; // how the tool's help lists it
    const char* summary;  // what it does, in that list; "\n" continues the line
    // Written with fputs, which adds no line end, so the text must end in its own newline. It goes
    // to stdout for --help and to stderr when Usage rejects the words.
    const char* usage;    // `ntsim NAME --help`
    // Receives the words after the command name, so args[0] is the first option or operand. The
    // result becomes the exit code of the process.
    int (*handler)(const Args& args);
};

// The order of the rows is the order of the list in the general help. Find stops at the first
// match, so names must be unique.
const Command kCommands[] = {
    {"path", "path WINPATH", "the host path of a machine path",
     "usage: ntsim path WINPATH\n"
     "\n"
     "Prints the host path of a path of the machine. C:\\ is the folder drive_c of\n"
     "the machine folder; %SystemRoot% and \\SystemRoot are C:\\WINNT.\n"
     "Example: ntsim path %SystemRoot%\\system32\\drivers\\Zellmark.sys\n",
     PathCommand},
    {"net", "net start|stop NAME", "start or stop a driver service",
     "usage: ntsim net start NAME\n"
     "       ntsim net stop NAME\n"
     "\n"
     "Starts or stops the driver service NAME. Exits with 0 on success; otherwise\n"
     "prints the Win32 error with its text and exits with 1.\n",
     NetCommand},
    {"sc", "sc SUBCOMMAND ...",
     "the service database (create, config, qc, query, delete,\nstart, stop)",
     "usage: ntsim sc create NAME type= kernel start= demand binPath= PATH\n"
     "                [error= normal] [DisplayName= TEXT]\n"
     "       ntsim sc config NAME [start= boot|system|auto|demand|disabled]\n"
     "                [binPath= PATH] [error= ignore|normal|severe|critical]\n"
     "                [DisplayName= TEXT]\n"
     "       ntsim sc qc NAME       the service's configuration\n"
     "       ntsim sc query NAME    the service's state (RUNNING or STOPPED)\n"
     "       ntsim sc delete NAME   deletes the service (at once, or once no program\n"
     "                              holds it open and its driver has stopped)\n"
     "       ntsim sc start NAME\n"
     "       ntsim sc stop NAME\n"
     "\n"
     "Options are written as on Windows: the name with its '=' and the value as\n"
     "the next word (start= auto).\n",
     ScCommand},
    {"reg", "reg SUBCOMMAND ...", "the registry (query, add, delete, export, import, deny,\nallow)",
     "usage: ntsim reg query KEY [/v NAME | /ve]\n"
     "       ntsim reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n"
     "       ntsim reg delete KEY [/v NAME | /ve] /f\n"
     "       ntsim reg export FILE\n"
     "       ntsim reg import FILE\n"
     "       ntsim reg deny KEY\n"
     "       ntsim reg allow KEY\n"
     "\n"
     "KEY is written as HKLM\\SYSTEM\\... (or HKEY_LOCAL_MACHINE\\...).\n"
     "  query   shows the key's values and subkeys, or the one value NAME\n"
     "  add     creates the key, and sets the value NAME (/ve: the default value);\n"
     "          TYPE is REG_SZ (default), REG_EXPAND_SZ, REG_DWORD (decimal or 0x\n"
     "          hexadecimal) or REG_BINARY (hexadecimal digits); /f overwrites an\n"
     "          existing value\n"
     "  delete  deletes the value NAME, or the key with everything below it\n"
     "  export  writes the whole registry to FILE as REGEDIT4 text\n"
     "  import  merges the REGEDIT4 text of FILE into the registry\n"
     "  deny    makes the key and everything below it refuse writes (values set or\n"
     "          deleted, subkeys created or deleted) with error 5, for every user;\n"
     "          kept with the machine until `reg allow`\n"
     "  allow   lifts `reg deny` from the key\n",
     RegCommand},
    {"eventvwr", "eventvwr [--raw]", "the System event log, oldest first",
     "usage: ntsim eventvwr [--raw]\n"
     "\n"
     "Shows the System event log, oldest entry first: time, type, source, event ID\n"
     "(the low 16 bits of the code) with the full code, final status, and the text\n"
     "from the source's message files with the insertion strings filled in.\n"
     "--raw adds the bytes of each entry's error-log packet.\n",
     EventViewerCommand},
    {"hw", "hw [trace]",
     "buses, devices and resource claims of the board; or the\ntrace of port and register "
     "accesses, newest last",
     "usage: ntsim hw\n"
     "       ntsim hw trace\n"
     "\n"
     "Shows the board: its buses, devices and the resource claims of drivers, the\n"
     "loaded drivers and the objects of the namespace. `hw trace` shows the port\n"
     "and register accesses of drivers, newest last.\n",
     HardwareCommand},
    {"runas", "runas limited PROGRAM [ARGS...]",
     "run a program as a limited (non-administrator) user",
     "usage: ntsim runas limited PROGRAM [ARGS...]\n"
     "\n"
     "Runs PROGRAM as a limited user: it is refused the service control manager\n"
     "with full access and writes under HKLM, and may still open devices. So is\n"
     "every process it starts, also one that outlives it. None of them can see\n"
     "or signal the machine process or start a machine; they see the host's files\n"
     "read-only, and of the machine folder only C:\\, writable but for\n"
     "%SystemRoot%. Needs user namespaces. Returns once all of them have ended,\n"
     "with the program's exit code.\n",
     RunAsCommand},
    {"reboot", "reboot", "reset the machine: programs end, drivers restart",
     "usage: ntsim reboot\n"
     "\n"
     "Resets the machine: an entry goes to the System log, every program of the\n"
     "machine ends, drivers are unloaded and those with Start 0, 1 or 2 restart.\n",
     RebootCommand},
    {"shutdown", "shutdown", "stop the machine process",
     "usage: ntsim shutdown\n"
     "\n"
     "Stops the machine process: programs end, drivers are unloaded, the registry\n"
     "and event log are saved. The next program that needs the machine starts it.\n",
     ShutdownCommand},
};

// Column width for the synopsis in MainUsage. "net start|stop NAME" has 19 characters and is
// padded with 2 spaces, so its summary starts after 2 + 21 = 23 columns.
constexpr int kSynopsisWidth = 21;

// Exact, case-sensitive search from the top of the table. The pointer refers to the static table
// and stays valid for the whole run; an unlisted name gives nullptr, which both callers test.
const Command* Find(const std::string& name) {
    for (const auto& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

// The tool's own help, its list of commands taken from the table.
std::string MainUsage() {
    std::string text =
        "usage: ntsim COMMAND [ARGS...]\n"
        "\n"
        "The tool of the simulated NT machine in $NTSIM_MACHINE (default ~/.ntsim).\n"
        "\n"
        "Commands:\n";
    // Continuation lines start under the summaries: 2 leading spaces plus the column of 21.
    const std::string indent(2 + kSynopsisWidth, ' ');
    for (const auto& command : kCommands) {
        std::string synopsis = command.synopsis;
        text += "  " + synopsis;
        // Strictly less, so at least one space stands between synopsis and summary. The 31
        // characters of "runas limited PROGRAM [ARGS...]" do not fit, so its summary moves to a
        // line of its own.
        if (synopsis.size() < kSynopsisWidth) {
            text += std::string(kSynopsisWidth - synopsis.size(), ' ');
        } else {
            text += "\n" + indent;
        }
        // A newline inside a summary becomes a newline plus the indent, which keeps the second
        // line of entries such as sc and reg in the summary column.
        for (const char* c = command.summary; *c != '\0'; ++c) {
            text += *c == '\n' ? "\n" + indent : std::string(1, *c);
        }
        text += "\n";
    }
    text += "\n`ntsim COMMAND --help` explains each command.\n";
    return text;
}

// Looks at every word, whatever its position, and compares exactly: "-h" counts, "-H" does not.
bool WantsHelp(const Args& args) {
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            return true;
        }
    }
    return false;
}

} // namespace

// Rejects a command line: the command's own help, or the general help when the table lacks the
// name, goes to stderr. Returns the exit code so that a handler can write `return Usage(...)`.
int Usage(const std::string& name) {
    const Command* command = Find(name);
    // The temporary string from MainUsage lives until the end of this full expression, so its
    // c_str() is still valid while fputs reads it.
    std::fputs(command != nullptr ? command->usage : MainUsage().c_str(), stderr);
    return kExitUsage;
}

std::string ErrorText(DWORD error) {
    char buffer[512];
    // IGNORE_INSERTS leaves placeholders such as %1 in the text; expanding them would need
    // arguments, and none are passed here.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, buffer, sizeof(buffer), nullptr);
    // Built from the returned length, which is 0 on failure, so an unfilled buffer is never read
    // as text.
    std::string text(buffer, length);
    // System messages usually end in a line break, while callers place the text inside a line and
    // add their own.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.pop_back();
    }
    return text.empty() ? "(no text for this error)" : text;
}

// Reports a Win32 error on stderr and returns the exit code for the handler to pass on.
// Failed("reboot", 5) prints "ntsim reboot: error 5: " and the system's text.
int Failed(const std::string& what, DWORD error) {
    std::fprintf(stderr, "ntsim %s: error %u: %s\n", what.c_str(), error, ErrorText(error).c_str());
    return kExitFailure;
}

// The word is lowercased before the search, so table keys must be lower case. On a miss *value is
// left alone, and a default set by the caller survives.
bool LookUp(const std::map<std::string, DWORD>& table, const std::string& word, DWORD* value) {
    auto found = table.find(AsciiLower(word));
    if (found == table.end()) {
        return false;
    }
    *value = found->second;
    return true;
}

} // namespace ntsim::tool

int main(int argc, char** argv) {
    using namespace ntsim::tool;
    if (argc < 2) {
        // Running the tool with no command is a usage error: the help goes to stderr, unlike the
        // requested help below, which goes to stdout with exit code 0.
        return Usage("");
    }
    // Makes command names case-insensitive; the remaining words keep their case for the handlers.
    std::string name = ntsim::AsciiLower(argv[1]);
    // argc is at least 2 here, so the range is valid; with exactly 2 it is empty.
    Args args(argv + 2, argv + argc);
    if (name == "--help" || name == "-h" || name == "help" || name == "/?") {
        std::fputs(MainUsage().c_str(), stdout);
        return 0;
    }
    const Command* command = Find(name);
    if (command == nullptr) {
        // Shows the word as it was typed, not the lowercased copy.
        std::fprintf(stderr, "ntsim: %s is not a command\n", argv[1]);
        return Usage("");
    }
    // runas passes everything after the program on to it.
    if (name != "runas" ? WantsHelp(args) : (args.size() <= 1 && WantsHelp(args))) {
        // For runas, help counts only while at most one word follows it. `runas --help` ends here,
        // but `runas limited prog --help` has three words and hands --help to prog.
        std::fputs(command->usage, stdout);
        return 0;
    }
    return command->handler(args);
}
