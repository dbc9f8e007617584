// Writes the process's command line, as GetCommandLineA gives it, to standard output.
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main() {
    const char* line = GetCommandLineA();
    fwrite(line, 1, strlen(line), stdout);
    return 0;
}
