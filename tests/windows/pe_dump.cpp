// pe_dump: prints the imports of PE binaries, one "<binary> <module>
// <function>" line each, the form of expected_imports.txt. Handy to see what
// a change to a deliverable added or removed.
#include "pe_image.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pe_dump <binary>...\n");
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        const std::string file = path.substr(path.find_last_of('/') + 1);
        try {
            const pe::Image image = pe::Image::Load(path);
            for (const pe::ImportedModule& module : image.Imports()) {
                for (const pe::ImportedFunction& function : module.functions) {
                    if (function.ordinal) {
                        std::printf("%s %s #%u\n", file.c_str(), module.name.c_str(),
                                    unsigned(*function.ordinal));
                    } else {
                        std::printf("%s %s %s\n", file.c_str(), module.name.c_str(),
                                    function.name.c_str());
                    }
                }
            }
        } catch (const pe::PeError& error) {
            std::fprintf(stderr, "pe_dump: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}
