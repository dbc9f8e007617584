/*
 * The installer's error types and how a failure travels. Every failure is
 * one of the three error types: a message for the user, an integer context
 * (the Win32 code of a registry failure, 0 otherwise) and the code location
 * of the operation that failed, which the top-level report shows. Each step
 * hands back a Status (or a Result with its value): success, a raised error
 * for a handler or the top-level report, or the end of the run with an exit
 * code once everything the user needs has been shown.
 */
#ifndef ZELSETUP_ERRORS_H
#define ZELSETUP_ERRORS_H

#include <stdint.h>

#include <utility>

#include "text.h"

namespace zelsetup {

class Exception {
public:
    explicit Exception(Text message = Text(), int32_t context = 0, uint32_t location = 0)
        : Exception(Kind::General, std::move(message), context, location) {}

    // The type's name as the top-level report prints it.
    const char* TypeName() const;
    bool IsSyntaxError() const { return kind_ == Kind::Syntax; }
    bool IsRegistryError() const { return kind_ == Kind::Registry; }

    std::string_view Message() const { return message_.View(); }
    int32_t Context() const { return context_; }
    uint32_t Location() const { return location_; }

protected:
    // The type goes with the error wherever it is handed on as an Exception.
    enum class Kind { General, Syntax, Registry };
    Exception(Kind kind, Text message, int32_t context, uint32_t location)
        : kind_(kind), message_(std::move(message)), context_(context), location_(location) {}

private:
    Kind kind_;
    Text message_;
    int32_t context_;
    uint32_t location_;
};

inline const char* Exception::TypeName() const {
    switch (kind_) {
        case Kind::Syntax:
            return "ESyntaxError";
        case Kind::Registry:
            return "ERegistryError";
        case Kind::General:
            break;
    }
    return "Exception";
}

// A bad parameter; the message is everything that follows "Error: ".
class ESyntaxError : public Exception {
public:
    explicit ESyntaxError(Text message, int32_t context = 0, uint32_t location = 0)
        : Exception(Kind::Syntax, std::move(message), context, location) {}
};

// A failed registry call; the context is its Win32 error code.
class ERegistryError : public Exception {
public:
    explicit ERegistryError(Text message, int32_t context = 0, uint32_t location = 0)
        : Exception(Kind::Registry, std::move(message), context, location) {}
};

class [[nodiscard]] Status {
public:
    static Status Success() { return Status(Outcome::Success, Exception(), 0); }
    static Status Raise(Exception error) { return Status(Outcome::Raised, std::move(error), 0); }
    // Ends the run with `code`.
    static Status Exit(int code) { return Status(Outcome::Exited, Exception(), code); }

    bool Succeeded() const { return outcome_ == Outcome::Success; }
    bool Raised() const { return outcome_ == Outcome::Raised; }
    bool Exited() const { return outcome_ == Outcome::Exited; }
    const Exception& Error() const { return error_; }
    int ExitCode() const { return exitCode_; }

private:
    enum class Outcome { Success, Raised, Exited };
    Status(Outcome outcome, Exception error, int exitCode)
        : outcome_(outcome), error_(std::move(error)), exitCode_(exitCode) {}

    Outcome outcome_;
    Exception error_;
    int exitCode_;
};

// A value, or the Status of a step that did not get one.
template <typename Value> class [[nodiscard]] Result {
public:
    Result(Value value) : value_(value), status_(Status::Success()) {}
    Result(Status status) : value_(), status_(std::move(status)) {}

    bool Succeeded() const { return status_.Succeeded(); }
    const Value& Get() const { return value_; }
    const Status& GetStatus() const { return status_; }

private:
    Value value_;
    Status status_;
};

// The low 32 bits of a function's address: the code location of its failures.
template <typename Function> uint32_t CodeLocation(Function* function) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
}

} // namespace zelsetup

#endif
