// Fuzz target: the registry's REGEDIT4 reader and writer. An input is the
// text of a registry file. Text that the reader refuses must leave the hive
// as it was; text that it accepts is written back, and that text, read into
// a fresh hive, must give the same keys and values (names with their case,
// types and data, byte for byte) and be written back the same again. Any
// difference aborts; the sanitizers and the fuzzer's limits catch crashes,
// hangs and memory that grows without bound.
//
// An input that begins with a zero byte is no text but a list of changes
// made to a hive through its own interface, as programs of the machine make
// them, with names and data of any bytes; the hive is then written and read
// back the same way. Each change is one byte that says what it is, then:
//   0 a subkey of the current key: a length (low 4 bits) and its name,
//     which becomes the current key (down to 16 levels below SOFTWARE)
//   1 a value of the current key: name length (low 4 bits), name, type,
//     data length (low 5 bits), data
//   2 back to HKEY_LOCAL_MACHINE\SOFTWARE
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ntsim/regedit4.h"
#include "ntsim/registry.h"

namespace {

[[noreturn]] void Finding(const std::string& what, const std::string& text) {
    std::fprintf(stderr, "regedit4 fuzz finding: %s\n--- text of %zu bytes:\n%.2000s\n---\n",
                 what.c_str(), text.size(), text.c_str());
    std::abort();
}

bool SameKeys(const std::vector<ntsim::RegistryKeyContents>& a,
              const std::vector<ntsim::RegistryKeyContents>& b, std::string* difference) {
    if (a.size() != b.size()) {
        *difference = std::to_string(a.size()) + " keys, then " + std::to_string(b.size());
        return false;
    }
    for (size_t k = 0; k < a.size(); ++k) {
        if (a[k].path != b[k].path) {
            *difference = "key \"" + a[k].path + "\", then \"" + b[k].path + "\"";
            return false;
        }
        const std::vector<ntsim::RegistryValue>& va = a[k].values;
        const std::vector<ntsim::RegistryValue>& vb = b[k].values;
        if (va.size() != vb.size()) {
            *difference = "key \"" + a[k].path + "\": " + std::to_string(va.size()) +
                          " values, then " + std::to_string(vb.size());
            return false;
        }
        for (size_t v = 0; v < va.size(); ++v) {
            if (va[v].name != vb[v].name || va[v].type != vb[v].type || va[v].data != vb[v].data) {
                *difference = "key \"" + a[k].path + "\": value \"" + va[v].name + "\", then \"" +
                              vb[v].name + "\"";
                return false;
            }
        }
    }
    return true;
}

void ApplyChanges(ntsim::Registry& hive, const uint8_t* data, size_t size) {
    const std::string top = "\\Registry\\Machine\\SOFTWARE";
    std::string current = top;
    constexpr int kDeepest = 16;
    int depth = 0;
    size_t at = 0;
    auto take = [&](size_t count) {
        count = std::min(count, size - at);
        std::string bytes(reinterpret_cast<const char*>(data + at), count);
        at += count;
        return bytes;
    };
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        switch (next() % 3) {
            case 0: {
                std::string name = take(next() % 16);
                // Deep keys cost time by their depth, not by what they hold;
                // the kernel's tests take them to their limit.
                if (!name.empty() && name.find('\\') == std::string::npos &&
                    hive.CreateKey(current + "\\" + name) == 0 && depth < kDeepest) {
                    current += "\\" + name;
                    ++depth;
                }
                break;
            }
            case 1: {
                ntsim::RegistryValue value;
                value.name = take(next() % 16);
                value.type = next();
                std::string bytes = take(next() % 32);
                value.data.assign(bytes.begin(), bytes.end());
                hive.SetValue(current, value);
                break;
            }
            default:
                current = top;
                depth = 0;
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string difference;

    if (size > 0 && data[0] == 0) {
        ntsim::Registry hive;
        ApplyChanges(hive, data + 1, size - 1);
        const std::string written = ntsim::ExportRegedit4(hive);
        ntsim::Registry copy;
        std::string error;
        if (!ntsim::ImportRegedit4(copy, written, &error)) {
            Finding("the written text of a hive is refused: " + error + "\n--- written:\n" +
                        written,
                    text);
        }
        if (!SameKeys(hive.Keys(), copy.Keys(), &difference)) {
            Finding("read back, the hive differs: " + difference + "\n--- written:\n" + written,
                    text);
        }
        return 0;
    }

    // What a fresh hive holds, taken once: every refusal is compared with it.
    static const auto* empty =
        new std::vector<ntsim::RegistryKeyContents>(ntsim::Registry().Keys());
    ntsim::Registry first;
    std::string error;
    if (!ntsim::ImportRegedit4(first, text, &error)) {
        if (error.empty()) {
            Finding("a refusal without a reason", text);
        }
        if (!SameKeys(*empty, first.Keys(), &difference)) {
            Finding("refused text changed the hive: " + difference, text);
        }
        return 0;
    }

    const std::string written = ntsim::ExportRegedit4(first);
    ntsim::Registry second;
    if (!ntsim::ImportRegedit4(second, written, &error)) {
        Finding("the written text is refused: " + error + "\n--- written:\n" + written, text);
    }
    if (!SameKeys(first.Keys(), second.Keys(), &difference)) {
        Finding("read back, the hive differs: " + difference + "\n--- written:\n" + written, text);
    }
    if (ntsim::ExportRegedit4(second) != written) {
        Finding("written twice, the texts differ", text);
    }
    return 0;
}
