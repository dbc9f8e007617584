// service_holder: keeps a service open, with all access, until its standard
// input ends, so that the service cannot be deleted at once meanwhile.
//
//   service_holder NAME
//
// Prints "held" once the service is open, or "error N" with the Win32 error.
// Built for both builds: Windows (run under Wine) and the host.
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: service_holder NAME\n");
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager != NULL ? OpenServiceA(manager, argv[1], SERVICE_ALL_ACCESS) : NULL;
    if (service == NULL) {
        printf("error %lu\n", (unsigned long)GetLastError());
        fflush(stdout);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (fgetc(stdin) != EOF) {
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}
