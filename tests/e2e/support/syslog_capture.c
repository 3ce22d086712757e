/* Preloaded by the tests that count what a program says on the system log:
 * with SANPROV_TEST_SYSLOG set, every syslog message of the process goes to
 * that file as one line instead (appended whole, so the lines of the
 * processes a test starts do not mix); without it, to the system log. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static int captured(const char *format, va_list args) {
    const char *file = getenv("SANPROV_TEST_SYSLOG");
    if (!file || !*file) return 0;
    char line[8192];
    int length = vsnprintf(line, sizeof line - 1, format, args);
    if (length < 0) return 1;
    if ((size_t)length > sizeof line - 2) length = (int)(sizeof line - 2);
    line[length++] = '\n';
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    if (write(fd, line, (size_t)length) < 0) { /* a line lost: the test sees it missing */ }
    close(fd);
    return 1;
}

static void forward(int priority, const char *format, va_list args) {
    static void (*real)(int, const char *, va_list);
    if (!real) real = (void (*)(int, const char *, va_list))dlsym(RTLD_NEXT, "vsyslog");
    if (real) real(priority, format, args);
}

void vsyslog(int priority, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int done = captured(format, copy);
    va_end(copy);
    if (!done) forward(priority, format, args);
}

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char *format, va_list args) {
    (void)flag;
    vsyslog(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char *format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
