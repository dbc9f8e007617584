// make_requests: turns requests.def, the one list of the requests between
// programs and the machine process, into one of two headers.
//
//   make_requests requests requests.def ntsim/requests.h
//       the op codes and a struct per request, reply and record, each with
//       the Visit that wire.h walks: what programs and the machine share
//   make_requests handlers requests.def request_handlers.h
//       the machine's handler prototypes and its table of handlers, one
//       entry per request: the machine's alone
//
// requests.def is read a line at a time:
//
//   record NAME                        a struct shared by messages
//   request NAME CODE [MODE]           NAMERequest with op code CODE; MODE is
//                                      shared (the default), exclusive (the
//                                      handler takes the machine's state
//                                      alone) or handshake (served by the
//                                      connection, not by a handler)
//   reply [TYPE]                       the request's reply: the fields that
//                                      follow, or TYPE as it is
//   notice NAME CODE                   a message from the machine to a program
//   page NAME                          NAMERequest and its reply as records of
//                                      fixed layout, written in place into a
//                                      thread's shared page rather than framed
//   end                                closes the block
//
// Inside a block each field is one C++ declaration ("uint32_t access = 0;");
// the fields of a page are fixed-width numbers without initializers
// ("uint32_t handle;"). "//" lines are comments, copied where they stand,
// also between blocks.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Field {
    std::string declaration; // as written, trailing comment included
    std::string name;
};

struct Block {
    enum class Kind { Comment, Record, Request, Notice, Page } kind;
    std::string name;
    unsigned code = 0;
    std::string mode = "shared";
    std::vector<std::string> comments; // lines before the block
    std::vector<Field> fields;
    bool hasReply = false;
    std::string replyType; // "reply TYPE"
    std::vector<Field> replyFields;
};

[[noreturn]] void Fail(const std::string& file, int line, const std::string& message) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), line, message.c_str());
    std::exit(1);
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// The declared name: the identifier before "=" or ";".
bool ParseField(const std::string& line, Field* field) {
    std::string code = line.substr(0, line.find("//"));
    size_t end = code.find_first_of("=;");
    if (end == std::string::npos || code.find(';') == std::string::npos) {
        return false;
    }
    size_t last = code.find_last_not_of(" \t", end - 1);
    if (last == std::string::npos) {
        return false;
    }
    size_t first = last;
    while (first > 0 &&
           (std::isalnum(static_cast<unsigned char>(code[first - 1])) || code[first - 1] == '_')) {
        --first;
    }
    if (first == 0 || first > last) {
        return false;
    }
    field->name = code.substr(first, last - first + 1);
    field->declaration = line;
    return true;
}

// A field of a page record: its layout is the page's, so only the
// fixed-width numbers, and nothing to construct.
bool PageField(const std::string& line) {
    std::string code = Trim(line.substr(0, line.find("//")));
    std::vector<std::string> words = Words(code);
    static const std::set<std::string> kTypes = {"uint8_t",  "uint16_t", "uint32_t",
                                                 "uint64_t", "int32_t",  "int64_t"};
    return words.size() == 2 && kTypes.count(words[0]) != 0 && code.back() == ';' &&
           code.find('=') == std::string::npos;
}

std::vector<Block> Parse(const std::string& file) {
    std::ifstream input(file);
    if (!input) {
        Fail(file, 0, "cannot read the file");
    }
    std::vector<Block> blocks;
    std::vector<std::string> comments;
    Block* open = nullptr;
    bool inReply = false;
    std::set<std::string> names;
    std::set<unsigned> codes;
    int number = 0;
    for (std::string raw; std::getline(input, raw);) {
        ++number;
        std::string line = Trim(raw);
        if (line.rfind("//", 0) == 0 || line.empty()) {
            if (open != nullptr) {
                (inReply ? open->replyFields : open->fields).push_back({"    " + line, ""});
            } else if (!line.empty()) {
                comments.push_back(line);
            } else {
                // A blank line ends a comment that belongs to no block.
                for (const auto& comment : comments) {
                    blocks.push_back(
                        {Block::Kind::Comment, "", 0, "", {comment}, {}, false, "", {}});
                }
                blocks.push_back({Block::Kind::Comment, "", 0, "", {""}, {}, false, "", {}});
                comments.clear();
            }
            continue;
        }
        std::vector<std::string> words = Words(line);
        if (open == nullptr) {
            Block block;
            if (words[0] == "record" && words.size() == 2) {
                block.kind = Block::Kind::Record;
            } else if (words[0] == "page" && words.size() == 2) {
                block.kind = Block::Kind::Page;
            } else if ((words[0] == "request" && (words.size() == 3 || words.size() == 4)) ||
                       (words[0] == "notice" && words.size() == 3)) {
                block.kind = words[0] == "request" ? Block::Kind::Request : Block::Kind::Notice;
                if (words[2].find_first_not_of("0123456789") != std::string::npos ||
                    words[2].size() > 9) {
                    Fail(file, number, "op code " + words[2] + " is no number");
                }
                block.code = static_cast<unsigned>(std::stoul(words[2]));
                if (!codes.insert(block.code).second) {
                    Fail(file, number, "op code " + words[2] + " is taken");
                }
                if (words.size() == 4) {
                    block.mode = words[3];
                }
                if (block.mode != "shared" && block.mode != "exclusive" &&
                    block.mode != "handshake") {
                    Fail(file, number, "unknown mode " + block.mode);
                }
            } else {
                Fail(file, number, "expected record, request, notice or page");
            }
            block.name = words[1];
            if (!names.insert(block.name).second) {
                Fail(file, number, block.name + " is declared twice");
            }
            block.comments = std::move(comments);
            comments.clear();
            blocks.push_back(std::move(block));
            open = &blocks.back();
            inReply = false;
            continue;
        }
        if (words[0] == "end" && words.size() == 1) {
            open = nullptr;
            continue;
        }
        bool takesReply = open->kind == Block::Kind::Request || open->kind == Block::Kind::Page;
        if (words[0] == "reply" && takesReply && !open->hasReply) {
            open->hasReply = true;
            inReply = true;
            if (words.size() == 2 && open->kind == Block::Kind::Page) {
                Fail(file, number, "the reply of a page is its own record");
            } else if (words.size() == 2) {
                open->replyType = words[1];
            } else if (words.size() != 1) {
                Fail(file, number, "reply takes at most a type");
            }
            continue;
        }
        Field field;
        if (!ParseField(raw, &field)) {
            Fail(file, number, "expected a field declaration");
        }
        if (inReply && !open->replyType.empty()) {
            Fail(file, number, "a reply of a named type has no fields of its own");
        }
        if (open->kind == Block::Kind::Page && !PageField(line)) {
            Fail(file, number, "a field of a page is a fixed-width number without initializer");
        }
        field.declaration = "    " + line;
        (inReply ? open->replyFields : open->fields).push_back(field);
    }
    if (open != nullptr) {
        Fail(file, number, open->name + " has no end");
    }
    for (const auto& line : comments) {
        blocks.push_back({Block::Kind::Comment, "", 0, "", {line}, {}, false, "", {}});
    }
    return blocks;
}

std::string Indented(const std::string& text, const std::string& indent) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        out += line.empty() ? "\n" : indent + line + "\n";
    }
    return out;
}

// The members and the Visit of a struct.
std::string Body(const std::vector<Field>& fields) {
    std::string out;
    bool any = false;
    for (const auto& field : fields) {
        out += field.declaration + "\n";
        any = any || !field.name.empty();
    }
    if (!any) {
        out += "    template <class V> void Visit(V&) {}\n";
        return out;
    }
    out += "    template <class V> void Visit(V& v) {\n";
    for (const auto& field : fields) {
        if (!field.name.empty()) {
            out += "        v(" + field.name + ");\n";
        }
    }
    out += "    }\n";
    return out;
}

std::string StructName(const Block& block) {
    bool request = block.kind == Block::Kind::Request || block.kind == Block::Kind::Page;
    return request ? block.name + "Request" : block.name;
}

// A page's request and reply: plain members in the order declared, and
// checks that the compiler lays them out as the page holds them.
std::string PageRecords(const Block& block) {
    std::string name = StructName(block);
    std::string out = "struct " + name + " {\n";
    for (const auto& field : block.fields) {
        out += field.declaration + "\n";
    }
    out += "    struct Reply {\n";
    for (const auto& field : block.replyFields) {
        out += "    " + field.declaration + "\n";
    }
    out += "    };\n};\n";
    for (const std::string& type : {name, name + "::Reply"}) {
        out += "static_assert(std::is_trivially_copyable_v<" + type +
               "> && std::is_standard_layout_v<" + type + ">);\n";
    }
    return out;
}

std::string Requests(const std::vector<Block>& blocks) {
    std::string out = "// Made by make_requests from requests.def; change that file instead.\n"
                      "#pragma once\n\n#include <type_traits>\n\n"
                      "namespace ntsim::protocol {\n\nenum class Op : uint32_t {\n";
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::Request || block.kind == Block::Kind::Notice) {
            out += "    " + block.name + " = " + std::to_string(block.code) + ",\n";
        }
    }
    out += "};\n\n";
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::Comment) {
            out += block.comments.front() + "\n";
            continue;
        }
        for (const auto& comment : block.comments) {
            out += comment + "\n";
        }
        if (block.kind == Block::Kind::Page) {
            out += PageRecords(block);
            continue;
        }
        out += "struct " + StructName(block) + " {\n";
        if (block.kind != Block::Kind::Record) {
            out += "    static constexpr Op kOp = Op::" + block.name + ";\n";
        }
        if (block.kind == Block::Kind::Request) {
            if (!block.hasReply) {
                out += "    using Reply = Empty;\n";
            } else if (!block.replyType.empty()) {
                out += "    using Reply = " + block.replyType + ";\n";
            } else {
                out +=
                    "    struct Reply {\n" + Indented(Body(block.replyFields), "    ") + "    };\n";
            }
        }
        out += Body(block.fields) + "};\n";
    }
    out += "\n} // namespace ntsim::protocol\n";
    return out;
}

std::string Handlers(const std::vector<Block>& blocks) {
    std::string out = "// Made by make_requests from requests.def; change that file instead.\n"
                      "#pragma once\n\nnamespace ntsim::server {\n\n"
                      "// One handler per request, in the module that serves it.\n";
    std::string table = "\n// Every request that a handler serves, with how it takes the machine's "
                        "state.\ninline constexpr RequestEntry kRequestHandlers[] = {\n";
    for (const auto& block : blocks) {
        if (block.kind != Block::Kind::Request || block.mode == "handshake") {
            continue;
        }
        std::string type = "protocol::" + StructName(block);
        out += "uint32_t " + block.name + "(Caller&, const " + type + "&, " + type + "::Reply&);\n";
        table += "    MakeEntry<" + type + ", " + block.name +
                 ">(Serving::" + (block.mode == "exclusive" ? "Exclusive" : "Shared") + "),\n";
    }
    out += table + "};\n\n} // namespace ntsim::server\n";
    return out;
}

// Writes only a changed text, so that what includes it is rebuilt only then.
void Write(const std::string& file, const std::string& text) {
    std::ifstream old(file, std::ios::binary);
    std::stringstream current;
    current << old.rdbuf();
    if (old && current.str() == text) {
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        Fail(file, 0, "cannot write the file");
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc == 4 ? argv[1] : "";
    if (what != "requests" && what != "handlers") {
        std::fprintf(stderr, "usage: make_requests requests|handlers requests.def OUTPUT\n");
        return 2;
    }
    std::vector<Block> blocks = Parse(argv[2]);
    Write(argv[3], what == "requests" ? Requests(blocks) : Handlers(blocks));
    return 0;
}
