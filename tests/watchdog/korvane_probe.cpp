// A program of the machine that has korvane loaded through its import table
// and calls it as its arguments say, for the korvane tests:
//
//   program N | reset | disable     call programtimer(N), resettimer(), disabletimer()
//   sleep MS                        sleep
//   hold PATH                       create PATH, then wait until it is removed
//   thread                          start a thread and wait for its end
//
// Each step is announced on standard output as "-- STEP\r\n" before it runs,
// so that the library's own lines can be told apart.
#include "korvane.h"

#include <windows.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        std::string argument =
            (step == "program" || step == "sleep" || step == "hold") && i + 1 < argc ? argv[++i]
                                                                                     : "";
        std::printf("-- %s%s%s\r\n", step.c_str(), argument.empty() ? "" : " ", argument.c_str());
        std::fflush(stdout);
        if (step == "program") {
            programtimer(static_cast<int32_t>(std::strtol(argument.c_str(), nullptr, 10)));
        } else if (step == "reset") {
            resettimer();
        } else if (step == "disable") {
            disabletimer();
        } else if (step == "sleep") {
            Sleep(static_cast<DWORD>(std::strtoul(argument.c_str(), nullptr, 10)));
        } else if (step == "thread") {
            std::thread([] { Sleep(10); }).join();
        } else if (step == "hold") {
            int fd = open(argument.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0) {
                close(fd);
            }
            while (access(argument.c_str(), F_OK) == 0) {
                Sleep(20);
            }
        } else {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}
