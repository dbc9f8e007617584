// Message boxes on the program's terminal.
//
// MessageBoxA shows its caption, text and buttons on the controlling
// terminal (/dev/tty) and waits there for a key: the first letter of a
// button chooses it, Enter the default button, a lone Esc Cancel (or OK in
// a box that has only OK). Keys typed before the box appeared are not taken
// as its answer: a box takes no input meant for the program's console, so
// they are set aside while the box waits and given back to the terminal
// afterwards, in the order they were typed.
//
// A program without a terminal, or one started with NTSIM_MSGBOX_ANSWERS
// set, takes its answers from that variable instead: a comma-separated list
// such as "IDNO,IDYES" (or the numbers 1 to 7), one answer per box in the
// order the boxes appear. Such a box is written to standard error with the
// answer it got. With no answer left, an answer that is not one of the box's
// buttons, or neither a terminal nor answers, no box can be shown: the call
// fails and returns 0.
//
// With NTSIM_MSGBOX_LOG naming a file, every box appends one line to it:
// style (hexadecimal), answer (decimal, 0 when the call failed), caption and
// text, separated by tabs, with backslash, tab, CR and LF in caption and text
// written as \\, \t, \r and \n.
#include <windows.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ntsim/text.h"

namespace {

constexpr UINT kButtonsMask = 0x0000000Fu;
constexpr UINT kDefaultButtonMask = 0x00000F00u;
constexpr UINT kAbortRetryIgnore = 0x00000002u;
constexpr UINT kRetryCancel = 0x00000005u;
constexpr int kEscapeWaitMs = 25;

struct Button {
    int id;
    const char* label; // the first letter is the key that chooses it
};

bool ButtonsOf(UINT type, std::vector<Button>* buttons) {
    switch (type & kButtonsMask) {
        case MB_OK:
            *buttons = {{IDOK, "OK"}};
            return true;
        case MB_OKCANCEL:
            *buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
            return true;
        case kAbortRetryIgnore:
            *buttons = {{IDABORT, "Abort"}, {IDRETRY, "Retry"}, {IDIGNORE, "Ignore"}};
            return true;
        case MB_YESNOCANCEL:
            *buttons = {{IDYES, "Yes"}, {IDNO, "No"}, {IDCANCEL, "Cancel"}};
            return true;
        case MB_YESNO:
            *buttons = {{IDYES, "Yes"}, {IDNO, "No"}};
            return true;
        case kRetryCancel:
            *buttons = {{IDRETRY, "Retry"}, {IDCANCEL, "Cancel"}};
            return true;
        default:
            return false;
    }
}

bool HasButton(const std::vector<Button>& buttons, int id) {
    for (const Button& button : buttons) {
        if (button.id == id) {
            return true;
        }
    }
    return false;
}

const char* AnswerName(int id) {
    switch (id) {
        case IDOK:
            return "IDOK";
        case IDCANCEL:
            return "IDCANCEL";
        case IDABORT:
            return "IDABORT";
        case IDRETRY:
            return "IDRETRY";
        case IDIGNORE:
            return "IDIGNORE";
        case IDYES:
            return "IDYES";
        case IDNO:
            return "IDNO";
        default:
            return "0";
    }
}

// "IDYES" or "6" -> 6; 0 when the word names no answer.
int ParseAnswer(const std::string& word) {
    for (int id = IDOK; id <= IDNO; ++id) {
        if (word == AnswerName(id) || word == std::to_string(id)) {
            return id;
        }
    }
    return 0;
}

// The box as it is shown: caption, text, buttons; lines end in CR LF so
// that they show the same on a terminal in any output mode.
std::string Layout(const char* caption, const char* text, const std::vector<Button>& buttons) {
    std::string shown = "\r\n+-- ";
    shown += caption;
    shown += "\r\n| ";
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '\n') {
            shown += "\r\n| ";
        } else if (*c != '\r') {
            shown += *c;
        }
    }
    shown += "\r\n+-- ";
    for (size_t i = 0; i < buttons.size(); ++i) {
        shown += i == 0 ? "[" : "  [";
        shown += buttons[i].label[0];
        shown += "]";
        shown += buttons[i].label + 1;
    }
    shown += " ? ";
    return shown;
}

void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

std::string Escaped(const char* text) {
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        switch (*c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += *c;
                break;
        }
    }
    return out;
}

void LogBox(const char* caption, const char* text, UINT type, int answer) {
    const char* path = std::getenv("NTSIM_MSGBOX_LOG");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::string line = ntsim::HexWord(type) + "\t" + std::to_string(answer) + "\t" +
                       Escaped(caption) + "\t" + Escaped(text) + "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        WriteAll(fd, line); // one write per box: boxes of several processes do not mix
        close(fd);
    }
}

// --- scripted answers -------------------------------------------------------

std::mutex scriptLock;
size_t answersUsed = 0;

// The next scripted answer as written, or "" when none is left.
std::string NextScriptedAnswer(const char* script) {
    std::lock_guard guard(scriptLock);
    std::vector<std::string> words;
    std::string word;
    for (const char* c = script;; ++c) {
        if (*c == ',' || *c == '\0') {
            words.push_back(word);
            word.clear();
            if (*c == '\0') {
                break;
            }
        } else if (!std::isspace(static_cast<unsigned char>(*c))) {
            word += ntsim::AsciiUpper(*c);
        }
    }
    if (script[0] == '\0' || answersUsed >= words.size()) {
        return "";
    }
    return words[answersUsed++];
}

int ScriptedBox(const char* script, const char* caption, const char* text,
                const std::vector<Button>& buttons) {
    std::string shown = Layout(caption, text, buttons);
    std::string word = NextScriptedAnswer(script);
    int answer = ParseAnswer(word);
    if (word.empty()) {
        shown += "(no scripted answer left)\r\n";
    } else if (answer == 0 || !HasButton(buttons, answer)) {
        shown += "(scripted answer " + word + " is not a button of this box)\r\n";
        answer = 0;
    } else {
        shown += std::string(AnswerName(answer)) + " (scripted)\r\n";
    }
    std::fflush(stderr);
    WriteAll(STDERR_FILENO, shown);
    return answer;
}

// --- the terminal -----------------------------------------------------------

int DefaultButton(UINT type, const std::vector<Button>& buttons) {
    size_t index = (type & kDefaultButtonMask) >> 8;
    return buttons[index < buttons.size() ? index : 0].id;
}

// Whether more bytes follow at once (an escape sequence rather than Esc).
bool MoreBytesFollow(int fd) {
    struct pollfd waiting {
        fd, POLLIN, 0
    };
    return poll(&waiting, 1, kEscapeWaitMs) > 0;
}

// Reads the rest of an escape sequence after its ESC: a cursor or function
// key, which answers nothing.
void SkipEscapeSequence(int fd) {
    unsigned char byte = 0;
    if (read(fd, &byte, 1) != 1) {
        return;
    }
    if (byte == 'O') {
        if (MoreBytesFollow(fd)) {
            read(fd, &byte, 1);
        }
        return;
    }
    if (byte != '[') {
        return; // Alt and a key
    }
    while (MoreBytesFollow(fd) && read(fd, &byte, 1) == 1) {
        if (byte >= 0x40 && byte <= 0x7E) {
            return;
        }
    }
}

// Waits for the key of a button; 0 when the terminal closes.
int ReadAnswer(int fd, UINT type, const std::vector<Button>& buttons) {
    for (;;) {
        unsigned char key = 0;
        ssize_t count = read(fd, &key, 1);
        if (count <= 0) {
            return 0;
        }
        if (key == '\r' || key == '\n') {
            return DefaultButton(type, buttons);
        }
        if (key == 0x1B) {
            if (MoreBytesFollow(fd)) {
                SkipEscapeSequence(fd);
                continue;
            }
            if (HasButton(buttons, IDCANCEL)) {
                return IDCANCEL;
            }
            if (buttons.size() == 1 && buttons[0].id == IDOK) {
                return IDOK;
            }
            continue;
        }
        for (const Button& button : buttons) {
            if (ntsim::AsciiUpper(static_cast<char>(key)) == button.label[0]) {
                return button.id;
            }
        }
    }
}

// What the terminal holds for its reader now, without waiting.
std::string TakePending(int fd) {
    std::string bytes;
    struct pollfd waiting {
        fd, POLLIN, 0
    };
    char buffer[256];
    while (poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
}

// Gives bytes back to the terminal's input, as if typed again, but without
// showing them a second time: they were shown when they were first typed.
// Line editing stays as the program had it, so a line typed ahead is read
// as that line.
void GiveBack(int fd, const std::string& bytes, const struct termios* mode) {
    if (bytes.empty()) {
        return;
    }
    if (mode != nullptr) {
        struct termios quiet = *mode;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    for (char byte : bytes) {
        if (ioctl(fd, TIOCSTI, &byte) != 0) {
            break; // the terminal takes no input from us: what is left is lost
        }
    }
}

int TerminalBox(int fd, const char* caption, const char* text, UINT type,
                const std::vector<Button>& buttons) {
    struct termios saved {};
    bool haveMode = tcgetattr(fd, &saved) == 0;
    if (haveMode) {
        struct termios keys = saved;
        keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &keys);
    }
    // Typed before the box appeared: the program's, not the box's.
    std::string typedAhead = TakePending(fd);
    std::fflush(stdout);
    WriteAll(fd, Layout(caption, text, buttons));
    int answer = ReadAnswer(fd, type, buttons);
    // Typed after the answer: behind what was typed ahead.
    typedAhead += TakePending(fd);
    std::string label = "(closed)";
    for (const Button& button : buttons) {
        if (button.id == answer) {
            label = button.label;
        }
    }
    WriteAll(fd, label + "\r\n");
    GiveBack(fd, typedAhead, haveMode ? &saved : nullptr);
    if (haveMode) {
        tcsetattr(fd, TCSANOW, &saved);
    }
    return answer;
}

} // namespace

extern "C" int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    const char* text = lpText != nullptr ? lpText : "";
    const char* caption = lpCaption != nullptr ? lpCaption : "Error";
    std::vector<Button> buttons;
    if (!ButtonsOf(uType, &buttons)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        LogBox(caption, text, uType, 0);
        return 0;
    }

    int answer = 0;
    const char* script = std::getenv("NTSIM_MSGBOX_ANSWERS");
    if (script != nullptr) {
        answer = ScriptedBox(script, caption, text, buttons);
    } else {
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            answer = TerminalBox(fd, caption, text, uType, buttons);
            close(fd);
        } else {
            std::string shown = Layout(caption, text, buttons);
            shown += "(no terminal to answer on)\r\n";
            std::fflush(stderr);
            WriteAll(STDERR_FILENO, shown);
        }
    }
    LogBox(caption, text, uType, answer);
    if (answer == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
    }
    return answer;
}
