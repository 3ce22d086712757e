#pragma once
// What a hostile local user can put at the name of a file of the state root in
// place of the file, and a child process, bounded in time and memory, to run a
// reader of it in: a reader that waits on a FIFO or takes in a file without
// end fails its test instead of holding up or exhausting the machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace not_a_file {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr char kLink[] = "it is a symbolic link, which is not followed";

// A sparse file far larger than any file of the state root: no disk taken.
inline void make_large(const std::filesystem::path& file) {
    { std::ofstream{file}; }
    std::filesystem::resize_file(file, std::uintmax_t{2} << 30);
}

struct Case {
    const char* what;
    // Puts it at `file`; `outside` is a directory of the test's own beside the state root.
    void (*make)(const std::filesystem::path& file, const std::filesystem::path& outside);
    const char* named;  // what the refusal says it is
};

inline const Case kCases[] = {
    {"a FIFO", [](const std::filesystem::path& file, const std::filesystem::path&) {
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
     },
     "it is a FIFO"},
    // The numbers of /dev/zero; the tests run as root.
    {"a character device", [](const std::filesystem::path& file, const std::filesystem::path&) {
         ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
     },
     "it is a character device"},
    {"a link to /dev/zero", [](const std::filesystem::path& file, const std::filesystem::path&) {
         std::filesystem::create_symlink("/dev/zero", file);
     },
     kLink},
    {"a link to a large file elsewhere", [](const std::filesystem::path& file, const std::filesystem::path& outside) {
         make_large(outside / "large");
         std::filesystem::create_symlink(outside / "large", file);
     },
     kLink},
    // A second name of a file outside the root: another's file.
    {"a hard link to a file elsewhere", [](const std::filesystem::path& file, const std::filesystem::path& outside) {
         static int made = 0;  // a file of its own each time: one name here, one outside
         const std::filesystem::path linked = outside / ("linked" + std::to_string(made++));
         { std::ofstream(linked) << "another's file\n"; }
         ASSERT_EQ(::link(linked.c_str(), file.c_str()), 0);
     },
     "it is a hard link (one of 2 names of one file)"},
};

// The kind of thing at `file`, not followed, with what a link points to.
inline std::string kind_of(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    const fs::file_status status = fs::symlink_status(file);
    if (fs::is_symlink(status)) return "link to " + fs::read_symlink(file).string();
    if (fs::is_fifo(status)) return "FIFO";
    if (fs::is_character_file(status)) return "character device";
    if (!fs::is_regular_file(status)) return "other";
    return std::to_string(fs::hard_link_count(file)) + "-named file of " + std::to_string(fs::file_size(file)) +
           " bytes";
}

struct Outcome {
    bool ended = false;      // within the limit, by returning
    std::string result;      // what the body returned
    std::string said;        // its standard error
    std::chrono::duration<double> took{};
};

// Runs `body` in a child: at most `limit`, and (where no sanitizer reserves
// the address space) at most 1 GiB of memory, far above what any reader here needs.
inline Outcome run_bounded(const std::function<std::string()>& body,
                           std::chrono::seconds limit = std::chrono::seconds(20)) {
    char errName[] = "/tmp/not-a-file-said-XXXXXX";
    char resultName[] = "/tmp/not-a-file-result-XXXXXX";
    const int err = ::mkstemp(errName), result = ::mkstemp(resultName);
    ::unlink(errName);
    ::unlink(resultName);
    const auto began = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(err, STDERR_FILENO);
        if (!kSanitized) {
            const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("threw ") + e.what();
        }
        if (::write(result, text.data(), text.size()) < 0) ::_exit(2);
        ::_exit(0);
    }
    Outcome outcome;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - began > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.took = std::chrono::steady_clock::now() - began;
    outcome.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (auto [fd, text] : {std::pair{err, &outcome.said}, std::pair{result, &outcome.result}}) {
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(fd, buffer, sizeof buffer, at)) > 0; at += n) text->append(buffer, n);
        ::close(fd);
    }
    return outcome;
}

// How often `text` is in `said`.
inline size_t count(const std::string& said, const std::string& text) {
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + text.size())) ++n;
    return n;
}

}  // namespace not_a_file
