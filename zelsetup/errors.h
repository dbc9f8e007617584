/*
 * The installer's error types. Every failure travels as one of these: a
 * message for the user, an integer context (the Win32 code of a registry
 * failure, 0 otherwise) and the code location of the operation that failed,
 * which the top-level report shows.
 */
#ifndef ZELSETUP_ERRORS_H
#define ZELSETUP_ERRORS_H

#include <stdint.h>

#include <string>

namespace zelsetup {

class Exception {
public:
    explicit Exception(std::string message, int32_t context = 0, uint32_t location = 0)
        : message_(std::move(message)), context_(context), location_(location) {}
    virtual ~Exception() = default;

    // The type's name as the top-level report prints it.
    virtual const char* TypeName() const { return "Exception"; }

    const std::string& Message() const { return message_; }
    int32_t Context() const { return context_; }
    uint32_t Location() const { return location_; }

private:
    std::string message_;
    int32_t context_;
    uint32_t location_;
};

// A bad parameter; the message is everything that follows "Error: ".
class ESyntaxError : public Exception {
public:
    using Exception::Exception;
    const char* TypeName() const override { return "ESyntaxError"; }
};

// A failed registry call; the context is its Win32 error code.
class ERegistryError : public Exception {
public:
    using Exception::Exception;
    const char* TypeName() const override { return "ERegistryError"; }
};

// Ends the run with an exit code once everything the user needs has been shown.
struct ProgramExit {
    int code;
};

// The low 32 bits of a function's address: the code location of its failures.
template <typename Function> uint32_t CodeLocation(Function* function) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
}

} // namespace zelsetup

#endif
