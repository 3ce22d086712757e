#include <platform/probe.h>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr size_t kChunk = 4096;

// The process's own id, which the kernel copies name. Every COM call probes
// its arguments, so the id is kept rather than asked for each time (a
// system call); a forked child takes its own.
std::atomic<pid_t> g_self{0};

pid_t self() {
    static const bool hooked = [] {
        g_self = ::getpid();
        return ::pthread_atfork(nullptr, nullptr, [] { g_self = ::getpid(); }) == 0;
    }();
    return hooked ? g_self.load(std::memory_order_relaxed) : ::getpid();
}

// Copies through the kernel, so a bad address fails with EFAULT instead of a signal.
bool copy_in(const void* from, void* to, size_t n) {
    iovec local{to, n};
    iovec remote{const_cast<void*>(from), n};
    return ::process_vm_readv(self(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// Copies the bytes onto themselves through the kernel: one copy that must
// both read and write every byte, and leaves each as it was.
bool copy_onto_itself(void* at, size_t n) {
    iovec local{at, n};
    iovec remote{at, n};
    return ::process_vm_readv(self(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool overflows(const void* p, UINT_PTR bytes) { return reinterpret_cast<uintptr_t>(p) + bytes < bytes; }

}  // namespace

BOOL IsBadReadPtr(const void* p, UINT_PTR bytes) {
    if (bytes == 0) return FALSE;
    if (!p || overflows(p, bytes)) return TRUE;
    unsigned char buf[kChunk];
    const auto* at = static_cast<const unsigned char*>(p);
    for (UINT_PTR done = 0; done < bytes; done += kChunk) {
        if (!copy_in(at + done, buf, std::min<UINT_PTR>(kChunk, bytes - done))) return TRUE;
    }
    return FALSE;
}

BOOL IsBadWritePtr(LPVOID p, UINT_PTR bytes) {
    if (bytes == 0) return FALSE;
    if (!p || overflows(p, bytes)) return TRUE;
    auto* at = static_cast<unsigned char*>(p);
    for (UINT_PTR done = 0; done < bytes; done += kChunk)
        if (!copy_onto_itself(at + done, std::min<UINT_PTR>(kChunk, bytes - done))) return TRUE;
    return FALSE;
}

BOOL IsBadStringPtrW(LPCWSTR p, UINT_PTR maxUnits) {
    if (maxUnits == 0) return FALSE;
    if (!p) return TRUE;
    WCHAR buf[kChunk / sizeof(WCHAR)];
    for (UINT_PTR done = 0; done < maxUnits;) {
        // Read up to the end of the page only, so a string that ends just
        // before an unmapped page is still good.
        const uintptr_t addr = reinterpret_cast<uintptr_t>(p + done);
        size_t units = (kChunk - addr % kChunk) / sizeof(WCHAR);
        if (units == 0) units = 1;
        units = std::min<UINT_PTR>(units, maxUnits - done);
        if (!copy_in(p + done, buf, units * sizeof(WCHAR))) return TRUE;
        for (size_t i = 0; i < units; ++i)
            if (buf[i] == 0) return FALSE;
        done += units;
    }
    return FALSE;
}
