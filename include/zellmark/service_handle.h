/*
 * A handle of the service control manager or of a service, closed when the
 * step that opened it ends, however it ends. For the programs that work on
 * the service database (zelsetup, and the machine's tool on the host).
 */
#ifndef ZELLMARK_SERVICE_HANDLE_H
#define ZELLMARK_SERVICE_HANDLE_H

#include <windows.h>

namespace zellmark {

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ServiceHandle() { Reset(nullptr); }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    SC_HANDLE get() const { return handle_; }

    // Closes the handle held so far, and holds `handle` instead.
    void Reset(SC_HANDLE handle) {
        if (handle_ != nullptr) {
            CloseServiceHandle(handle_);
        }
        handle_ = handle;
    }

private:
    SC_HANDLE handle_;
};

} // namespace zellmark

#endif
