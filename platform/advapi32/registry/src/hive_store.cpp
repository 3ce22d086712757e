#include "hive_store.h"

#include "hive_text.h"

#include <platform/state_file.h>
#include <platform/state_root.h>

#include <fcntl.h>
#include <syslog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform::reg {
namespace {

std::atomic<void (*)()> g_commitHook{nullptr};

LONG from_errno(int err, DWORD otherwise) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return static_cast<LONG>(otherwise);
    }
}

// A file refused for what it is (a link, a FIFO, a device, a directory) is a
// hive that cannot be read; other failures keep the system's meaning.
LONG refused_error(int err, DWORD otherwise) {
    switch (err) {
    case ELOOP:
    case EPERM:   // open_no_follow: not a regular file
    case EMLINK:  // open_no_follow: a hard link
    case ENXIO:  // a socket
    case EISDIR:
    case EFBIG: return ERROR_CANTREAD;
    default: return from_errno(err, otherwise);
    }
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Reports the close's own failure: a delayed write error shows up here.
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// A hive holds the service records, the stored appliances and a few settings:
// some hundreds of KiB at the most that is ever stored. 64 MiB is far beyond
// any real one, and its text and parsed tree still fit in a few hundred MiB,
// so a file grown without bound (or one put in its place) never takes the
// memory of every program that reads the registry.
constexpr size_t kHiveBound = size_t{64} << 20;

long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

std::unique_ptr<RegKey> clone(const RegKey& key) {
    auto copy = std::make_unique<RegKey>();
    copy->values = key.values;
    for (const auto& [name, child] : key.subkeys) *copy->subkeys.emplace(name).first = clone(*child);
    return copy;
}

}  // namespace

// The flock on the hive's lock file, and the change count kept in it. A
// reader takes no flock: a writer replaces the hive by rename, so every open
// of it finds one whole hive, and the change count tells a new one apart.
class HiveStore::Lock {
public:
    enum Mode { Reader, Writer };

    // The lock file is read (the change count) by every reader and written by
    // every writer: never through a link, and only a regular file, so a FIFO
    // or a device put there is refused at once rather than waited on.
    Lock(const std::filesystem::path& file, Mode mode) {
        const int flags = mode == Writer ? O_RDWR : O_RDONLY;
        m_fd = open_state_file_to_read(file, flags, m_refusal);
        if (m_fd < 0 && errno == ENOENT && mode == Writer) {
            m_fd = open_state_file_to_read(file, flags | O_CREAT, m_refusal, 0600);
            if (m_fd >= 0) ::fchmod(m_fd, 0600);
        }
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        if (mode == Reader) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock() {
        if (m_fd >= 0) ::close(m_fd);  // also lets go of the flock
    }

    bool held() const { return m_fd >= 0; }
    int error() const { return m_error; }
    // Why it could not be opened, unless there is none (a reader's ENOENT).
    const Refusal& refusal() const { return m_refusal; }
    uint64_t generation() const {
        uint64_t value = 0;
        return (held() && ::pread(m_fd, &value, sizeof value, 0) == sizeof value) ? value : 0;
    }
    bool set_generation(uint64_t value) { return ::pwrite(m_fd, &value, sizeof value, 0) == sizeof value; }

private:
    int m_fd = -1;
    int m_error = 0;
    Refusal m_refusal;
};

// A hive staged by this thread's open transaction: its writer locks and the
// tree the thread changes. Members go in reverse order: the flock before the
// process's writer mutex.
struct HiveStore::Staged {
    explicit Staged(HiveStore& s) : store(s), writer(s.m_writeMutex), lock(s.m_lockFile, Lock::Writer) {}
    HiveStore& store;
    std::unique_lock<std::mutex> writer;
    Lock lock;
    std::unique_ptr<RegKey> tree;
    bool changed = false;
};

}  // namespace platform::reg

struct platform::RegistryTransaction::State {
    std::vector<std::unique_ptr<reg::HiveStore::Staged>> hives;
    reg::HiveStore::Staged* find(const reg::HiveStore* store) const {
        for (const auto& s : hives)
            if (&s->store == store) return s.get();
        return nullptr;
    }
};

namespace platform::reg {
namespace {
thread_local RegistryTransaction::State* t_transaction = nullptr;
}  // namespace

HiveStore::HiveStore(std::filesystem::path file)
    : m_file(std::move(file)),
      m_lockFile(std::filesystem::path(m_file).replace_extension(".lock")) {}

LONG HiveStore::read(const std::function<LONG(const RegKey&)>& op) {
    if (t_transaction)
        if (const Staged* staged = t_transaction->find(this)) return op(*staged->tree);
    std::shared_ptr<const RegKey> tree;
    {
        std::lock_guard guard(m_cacheMutex);
        const Lock lock(m_lockFile, Lock::Reader);
        if (!lock.held() && lock.error() != ENOENT) return lock_failure(lock, ERROR_CANTREAD);
        if (LONG err = refresh(lock)) return err;
        tree = m_tree;
    }
    // The tree read is never changed: a writer works on a copy and replaces it.
    return op(*tree);
}

LONG HiveStore::modify(const std::function<LONG(RegKey&, bool&)>& op) {
    if (RegistryTransaction::State* transaction = t_transaction) {
        Staged* staged = transaction->find(this);
        if (!staged) {
            auto made = std::make_unique<Staged>(*this);
            if (LONG err = stage(*made)) return err;
            staged = transaction->hives.emplace_back(std::move(made)).get();
        }
        bool changed = false;
        const LONG result = op(*staged->tree, changed);
        staged->changed |= changed;
        return result;
    }
    std::lock_guard writer(m_writeMutex);
    Lock lock(m_lockFile, Lock::Writer);
    std::unique_ptr<RegKey> tree;
    {
        std::lock_guard guard(m_cacheMutex);
        if (!lock.held()) return lock_failure(lock, ERROR_CANTWRITE);
        if (LONG err = refresh(lock)) return err;
        tree = clone(*m_tree);
    }
    bool changed = false;
    const LONG result = op(*tree, changed);
    if (!changed) return result;
    const LONG err = write_back(lock, std::move(tree));
    return err ? err : result;
}

LONG HiveStore::stage(Staged& staged) {
    std::lock_guard guard(m_cacheMutex);
    if (!staged.lock.held()) return lock_failure(staged.lock, ERROR_CANTWRITE);
    if (LONG err = refresh(staged.lock)) return err;
    staged.tree = clone(*m_tree);
    return ERROR_SUCCESS;
}

LONG HiveStore::write_back(Lock& lock, std::unique_ptr<RegKey> tree) {
    std::optional<Stamp> stamp;
    const LONG err = commit(lock, *tree, stamp);
    std::lock_guard guard(m_cacheMutex);
    if (err || !stamp) {
        m_tree.reset();  // the change did not land, or the new file cannot be told apart: read it again
        return err;
    }
    m_tree = std::move(tree);
    m_stamp = *stamp;
    return ERROR_SUCCESS;
}

LONG HiveStore::refresh(const Lock& lock) {
    Stamp stamp;
    stamp.generation = lock.generation();
    Refusal refusal;
    Fd fd(open_state_file_to_read(m_file, O_RDONLY, refusal));
    if (!fd.valid()) {
        if (errno != ENOENT) {
            const int error = errno;
            m_tree.reset();
            return report_unreadable(stamp, refusal.reason(m_file), refused_error(error, ERROR_CANTREAD));
        }
        if (!m_tree || !(stamp == m_stamp)) m_tree = std::make_unique<RegKey>();
        m_stamp = stamp;
        return ERROR_SUCCESS;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        m_tree.reset();
        return from_errno(errno, ERROR_CANTREAD);
    }
    stamp = {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), true,
             stamp.generation};
    if (m_tree && stamp == m_stamp) return ERROR_SUCCESS;

    m_tree.reset();
    const auto text = read_bounded(fd.get(), kHiveBound);
    if (!text) {
        const int error = errno;
        const std::string why = error == EFBIG ? "it holds more than the " + std::to_string(kHiveBound >> 20) +
                                                     " MiB a hive may hold"
                                               : std::strerror(error);
        return report_unreadable(stamp, why, refused_error(error, ERROR_CANTREAD));
    }
    auto tree = hive_from_text(*text);
    if (!tree) return report_unreadable(stamp, "it is not a hive", ERROR_BADDB);
    m_tree = std::move(tree);
    m_stamp = stamp;
    return ERROR_SUCCESS;
}

// The lock file refused or not opened: the store is neither read nor
// written. Called with m_cacheMutex held, as the report's state is.
LONG HiveStore::lock_failure(const Lock& lock, DWORD otherwise) {
    const Refusal& refusal = lock.refusal();
    const std::string why = refusal.file == m_lockFile ? "its lock file " + m_lockFile.string() + ": " + refusal.what
                                                       : refusal.reason(m_lockFile);
    return report_unreadable(Stamp{}, why, refused_error(lock.error(), otherwise));
}

// Said once for each state of the file, where an operator sees it: the
// system log, and standard error of the program (a tool's own terminal).
LONG HiveStore::report_unreadable(const Stamp& stamp, const std::string& why, LONG error) {
    if (m_reported && stamp == m_reportedStamp && why == m_reportedWhy) return error;
    m_reported = true;
    m_reportedStamp = stamp;
    m_reportedWhy = why;
    const std::string text = "registry hive " + m_file.string() + " cannot be read (" + why +
                             "); nothing is read from it or written to it until it is repaired";
    ::syslog(LOG_USER | LOG_ERR, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    return error;
}

std::string HiveStore::unreadable_reason() {
    std::lock_guard guard(m_cacheMutex);
    return m_reportedWhy;
}

LONG HiveStore::commit(Lock& lock, const RegKey& tree, std::optional<Stamp>& written) {
    // A temporary file of this write's own, made exclusively: one left by a
    // crashed writer, or a link put in its place, is never written through.
    ReplacementFile replacement(m_file);
    if (!replacement.write(hive_to_text(tree)) || !replacement.finish())
        return from_errno(replacement.error(), ERROR_CANTWRITE);
    // Bumped before the rename: a crash in between costs readers one needless re-read.
    const uint64_t generation = lock.generation() + 1;
    if (!lock.set_generation(generation)) return from_errno(errno, ERROR_CANTWRITE);
    if (auto hook = g_commitHook.load()) hook();
    if (!replacement.put_in_place()) return from_errno(replacement.error(), ERROR_CANTWRITE);

    struct stat st {};
    if (::fstatat(replacement.directory().fd(), m_file.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        written = Stamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), true,
                        generation};
    return ERROR_SUCCESS;
}

HiveStore& hive_store(const std::string& hive) {
    static std::mutex lock;
    static std::map<std::filesystem::path, std::unique_ptr<HiveStore>> stores;
    auto file = state_dir("registry") / (hive + ".reg");
    std::lock_guard guard(lock);
    auto& store = stores[file];
    if (!store) store = std::make_unique<HiveStore>(file);
    return *store;
}

void set_commit_hook(void (*hook)()) { g_commitHook.store(hook); }

}  // namespace platform::reg

namespace platform {

RegistryTransaction::RegistryTransaction() {
    if (reg::t_transaction) return;  // joins the one already open
    m_state = std::make_unique<State>();
    reg::t_transaction = m_state.get();
}

RegistryTransaction::~RegistryTransaction() {
    // Not committed: the staged copies go and the files stay as they were.
    if (m_state && reg::t_transaction == m_state.get()) reg::t_transaction = nullptr;
}

LSTATUS RegistryTransaction::Commit() {
    if (!m_state) return ERROR_SUCCESS;  // the outer transaction writes
    reg::t_transaction = nullptr;
    const auto state = std::move(m_state);
    LONG first = ERROR_SUCCESS;
    for (auto& staged : state->hives)
        if (staged->changed && first == ERROR_SUCCESS) first = staged->store.write_back(staged->lock, std::move(staged->tree));
    return first;  // the writer locks go with the state
}

}  // namespace platform
