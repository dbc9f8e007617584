// Shows message boxes for the message box tests: each group of three
// arguments (style in hexadecimal, caption, text) is one box, in order.
// Prints "answer=N error=E" for each.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    for (int i = 1; i + 2 < argc; i += 3) {
        UINT style = static_cast<UINT>(std::strtoul(argv[i], nullptr, 16));
        SetLastError(0);
        int answer = MessageBoxA(nullptr, argv[i + 2], argv[i + 1], style);
        std::printf("answer=%d error=%u\n", answer,
                    answer == 0 ? static_cast<unsigned>(GetLastError()) : 0u);
        std::fflush(stdout);
    }
    return 0;
}
