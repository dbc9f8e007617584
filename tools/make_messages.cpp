// make_messages: compiles the driver's event-log messages (messages.txt)
// into its message table, for both builds:
//
//   make_messages MESSAGES OUTPUT_DIR
//
// writes into OUTPUT_DIR
//   messagetable.cpp  the table's bytes in the ELF section ".rsrc_msgtable" (host)
//   messages.rc       the same bytes as resource 1 of type MESSAGETABLE (Windows)
//   messages.h        the event codes under their symbolic names
// and leaves a file alone when its text is already the one it would get, so
// that what includes it is not rebuilt for nothing.
//
// MESSAGES holds one message a line, "<code> <name> <text>": the full 32-bit
// event code in hexadecimal (0x...), in ascending order, the symbolic name
// and the text in printable ASCII; blank lines and lines starting with '#'
// are skipped. The table is a Win32 MESSAGE_RESOURCE_DATA: ULONG
// NumberOfBlocks; per run of consecutive codes a block {ULONG LowId, ULONG
// HighId, ULONG OffsetToEntries}; per message an entry {USHORT Length,
// USHORT Flags (0: 8-bit text), the text with CR LF, then 1 to 4 zero bytes
// so that the length is a multiple of 4 and the text ends in a zero}.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Message {
    uint32_t code;
    std::string name;
    std::string text; // with its CR LF
};

bool IsNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One message line: "<code> <name> <text>".
Message ParseLine(const std::string& line, const std::string& where) {
    const std::string expected = where + "expected <code> <name> <text>";
    size_t at = 0;
    if (line.size() < 3 || line[0] != '0' || (line[1] != 'x' && line[1] != 'X') ||
        HexDigit(line[2]) < 0) {
        throw Failure(expected);
    }
    uint64_t code = 0;
    for (at = 2; at < line.size() && HexDigit(line[at]) >= 0; ++at) {
        code = code * 16 + uint64_t(HexDigit(line[at]));
        if (code > 0xFFFFFFFFu) {
            throw Failure(where + "the code exceeds 32 bits");
        }
    }
    const size_t nameStart = line.find_first_not_of(" \t", at);
    if (nameStart == at || nameStart == std::string::npos || !IsNameStart(line[nameStart])) {
        throw Failure(expected);
    }
    size_t nameEnd = nameStart;
    while (nameEnd < line.size() && IsNameChar(line[nameEnd])) {
        ++nameEnd;
    }
    const size_t textStart = line.find_first_not_of(" \t", nameEnd);
    if (textStart == nameEnd || textStart == std::string::npos) {
        throw Failure(expected);
    }
    const std::string text = line.substr(textStart);
    for (char c : text) {
        if (c < ' ' || c > '~') {
            throw Failure(where + "the text must be printable ASCII");
        }
    }
    return {uint32_t(code), line.substr(nameStart, nameEnd - nameStart), text + "\r\n"};
}

std::vector<Message> ReadMessages(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read " + path);
    }
    std::vector<Message> messages;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const std::string where = path + ": line " + std::to_string(number) + ": ";
        Message message = ParseLine(line, where);
        if (!messages.empty() && message.code <= messages.back().code) {
            throw Failure(where + "codes must ascend");
        }
        messages.push_back(std::move(message));
    }
    if (messages.empty()) {
        throw Failure(path + ": no messages");
    }
    return messages;
}

// The table's bytes: the header, the blocks, then the entries in order.
Bytes MessageTable(const std::vector<Message>& messages) {
    struct Block {
        size_t first;
        size_t last;
    };
    std::vector<Block> blocks;
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i == 0 || messages[i].code != messages[i - 1].code + 1) {
            blocks.push_back({i, i});
        } else {
            blocks.back().last = i;
        }
    }
    std::vector<Bytes> entries;
    for (const Message& message : messages) {
        const size_t padding = 4 - message.text.size() % 4;
        const size_t size = 4 + message.text.size() + padding;
        if (size > 0xFFFF) {
            throw Failure("the message " + message.name + " is too long");
        }
        Bytes entry;
        PutLe16(entry, uint32_t(size));
        PutLe16(entry, 0);
        entry.insert(entry.end(), message.text.begin(), message.text.end());
        entry.resize(size, 0);
        entries.push_back(std::move(entry));
    }
    Bytes table;
    PutLe32(table, uint32_t(blocks.size()));
    uint32_t offset = uint32_t(4 + 12 * blocks.size());
    for (const Block& block : blocks) {
        PutLe32(table, messages[block.first].code);
        PutLe32(table, messages[block.last].code);
        PutLe32(table, offset);
        for (size_t i = block.first; i <= block.last; ++i) {
            offset += uint32_t(entries[i].size());
        }
    }
    for (const Bytes& entry : entries) {
        table.insert(table.end(), entry.begin(), entry.end());
    }
    return table;
}

std::string Hex(unsigned value, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The host build: the bytes in their own section of the driver file.
std::string HostSource(const Bytes& table) {
    std::string text = "// Generated from messages.txt by make_messages; do not edit.\n"
                       "// The driver's message table, read by the event log from the driver "
                       "file.\n\n"
                       "__attribute__((section(\".rsrc_msgtable\"), used, aligned(4))) static "
                       "const unsigned char\n"
                       "    ZellmarkMessageTable[" +
                       std::to_string(table.size()) + "] = {";
    for (size_t i = 0; i < table.size(); ++i) {
        if (i % 12 == 0) {
            text += "\n   ";
        }
        text += ' ';
        text += Hex(table[i], "0x%02x");
        text += ',';
    }
    return text + "\n};\n";
}

// The Windows build: the same bytes as 16-bit little-endian words of raw
// data, which is how a resource script gives them.
std::string ResourceScript(const Bytes& table) {
    std::string text = "// Generated from messages.txt by make_messages; do not edit.\n"
                       "// The driver's message table: resource 1, type MESSAGETABLE (11), "
                       "English (United States).\n\n"
                       "LANGUAGE 0x09, 0x01\n1 11\nBEGIN";
    const size_t words = table.size() / 2;
    for (size_t w = 0; w < words; ++w) {
        if (w % 10 == 0) {
            text += "\n   ";
        }
        text += ' ';
        text += Hex(unsigned(table[2 * w] | table[2 * w + 1] << 8), "0x%04x");
        if (w + 1 != words) {
            text += ",";
        }
    }
    return text + "\nEND\n";
}

std::string CodesHeader(const std::vector<Message>& messages) {
    std::string text = "/* Generated from messages.txt by make_messages; do not edit. */\n"
                       "/* The driver's event codes, as its message table carries them. */\n"
                       "#ifndef ZELLMARK_MESSAGES_H\n#define ZELLMARK_MESSAGES_H\n\n";
    for (const Message& message : messages) {
        text += "#define " + message.name + " ((NTSTATUS)" + Hex(message.code, "0x%X") + "L)\n";
    }
    return text + "\n#endif\n";
}

// Writes `text` to `path` unless the file holds it already.
void WriteIfChanged(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) {
            return;
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw Failure("cannot write " + path);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_messages <messages.txt> <output folder>\n");
        return 2;
    }
    try {
        const std::vector<Message> messages = ReadMessages(argv[1]);
        const Bytes table = MessageTable(messages);
        const std::string folder = argv[2];
        WriteIfChanged(folder + "/messagetable.cpp", HostSource(table));
        WriteIfChanged(folder + "/messages.rc", ResourceScript(table));
        WriteIfChanged(folder + "/messages.h", CodesHeader(messages));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "make_messages: %s\n", failure.what());
        return 1;
    }
    return 0;
}
