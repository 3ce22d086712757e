// Memory probes answer "bad" for memory that cannot be used, without a signal.
#include <platform/probe.h>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {
// Two pages: the first read-write, the second with no access.
struct GuardedPages {
    GuardedPages() {
        page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        base = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base + page, page, PROT_NONE);
    }
    ~GuardedPages() { ::munmap(base, 2 * page); }
    char* base;
    size_t page;
};
}  // namespace

TEST(MemoryProbe, ReadWriteAndStringProbesStopAtTheUnusablePage) {
    GuardedPages mem;
    char* const end = mem.base + mem.page;
    EXPECT_FALSE(IsBadReadPtr(mem.base, mem.page));
    EXPECT_TRUE(IsBadReadPtr(end - 1, 2));
    EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
    EXPECT_FALSE(IsBadReadPtr(nullptr, 0));

    std::strcpy(end - 4, "ab");
    EXPECT_FALSE(IsBadWritePtr(end - 4, 4));
    EXPECT_STREQ(end - 4, "ab") << "the probe leaves the bytes as they were";
    EXPECT_TRUE(IsBadWritePtr(end - 4, 5));
    EXPECT_FALSE(IsBadWritePtr(mem.base, mem.page));
    EXPECT_TRUE(IsBadWritePtr(mem.base, mem.page + 1));
    ::mprotect(mem.base, mem.page, PROT_READ);
    EXPECT_TRUE(IsBadWritePtr(mem.base, 1));
    EXPECT_FALSE(IsBadReadPtr(mem.base, 1));
    ::mprotect(mem.base, mem.page, PROT_READ | PROT_WRITE);

    // A string that ends just before the guard page is good; one that runs into it is not.
    auto* units = reinterpret_cast<WCHAR*>(end) - 3;
    units[0] = u'x';
    units[1] = u'y';
    units[2] = 0;
    EXPECT_FALSE(IsBadStringPtrW(units, UINT_PTR(-1)));
    units[2] = u'z';
    EXPECT_TRUE(IsBadStringPtrW(units, UINT_PTR(-1)));
    EXPECT_FALSE(IsBadStringPtrW(units, 3)) << "the probe reads no further than it is asked";
    EXPECT_TRUE(IsBadStringPtrW(nullptr, 1));
}

// A forked child probes its own memory, not its parent's: memory the child
// gave up is bad in the child though the parent still has it.
TEST(MemoryProbe, AForkedChildProbesItsOwnMemory) {
    GuardedPages mem;
    ASSERT_FALSE(IsBadReadPtr(mem.base, 1));  // the parent has probed before the fork
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::munmap(mem.base, mem.page);
        ::_exit(IsBadReadPtr(mem.base, 1) && IsBadWritePtr(mem.base, 1) ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's probe read its parent's memory";
    EXPECT_FALSE(IsBadWritePtr(mem.base, 1));
}
