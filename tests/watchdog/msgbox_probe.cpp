// Shows message boxes for the message box tests: each group of three
// arguments (style in hexadecimal, caption, text) is one box, in order.
// Prints "answer=N error=E" for each.
//
// With "read" first, it waits half a second before the first box, so that
// keys can be typed ahead, and after the last box reads one line from its
// standard input and prints it as "read=LINE".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    bool readAfter = argc > 1 && std::strcmp(argv[1], "read") == 0;
    if (readAfter) {
        first = 2;
        Sleep(500);
    }
    for (int i = first; i + 2 < argc; i += 3) {
        UINT style = static_cast<UINT>(std::strtoul(argv[i], nullptr, 16));
        SetLastError(0);
        int answer = MessageBoxA(nullptr, argv[i + 2], argv[i + 1], style);
        std::printf("answer=%d error=%u\n", answer,
                    answer == 0 ? static_cast<unsigned>(GetLastError()) : 0u);
        std::fflush(stdout);
    }
    if (readAfter) {
        char line[128] = "";
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            std::strcpy(line, "(end of input)\n");
        }
        std::printf("read=%s", line);
        std::fflush(stdout);
    }
    return 0;
}
