// The administration interface across processes: a server process registers a
// class object, this process reaches it through CoCreateInstance.
#include <platform/classtable.h>
#include <platform/clock.h>
#include <platform/comalloc.h>
#include <platform/local_server.h>
#include <platform/probe.h>
#include <platform/socket_server.h>
#include <platform/provider_admin.h>
#include <platform/text.h>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Counts the EchoAdmin objects alive in this process. In the server child, stop's exit code and
// GetLastError with flags 7 both read it, so an object left unreleased shows up as a nonzero
// count.
std::atomic<int> g_live{0};

// Renders a wide string so it can be compared: <null> for a null pointer, <bad> for one
// IsBadStringPtrW rejects (the string is reported, not read), and otherwise the text in quotes, so
// an empty string shows as '' and is never mistaken for null.
std::string describe(LPCWSTR s) {
    if (!s) return "<null>";
    if (IsBadStringPtrW(s, UINT_PTR(-1))) return "<bad>";
    return "'" + platform::wide_to_utf8_lossy(s) + "'";
}

// Renders a record as its four strings, then its type and flags, separated by spaces, and a null
// or unreadable record as a single marker. Example: a record with four empty strings, type 3 and
// flags 2 prints '' '' '' '' 3 2.
std::string describe(const FILER_RECORD* r) {
    if (!r) return "<null record>";
    if (IsBadReadPtr(r, sizeof *r)) return "<bad record>";
    return describe(r->wszKey) + " " + describe(r->wszDnsName) + " " + describe(r->wszUserName) + " " +
           describe(r->wszPassword) + " " + std::to_string(r->hwpType) + " " + std::to_string(r->dwUpdateFlags);
}

// Copies UTF-8 text into a NUL-terminated UTF-16 block from CoTaskMemAlloc, which the receiver
// frees with CoTaskMemFree. The block takes (characters + 1) * 2 bytes, so "k1" takes 6.
LPWSTR task_text(const std::string& s) {
    const std::u16string w = platform::utf8_to_wide_lossy(s);
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * 2));
    std::memcpy(p, w.c_str(), (w.size() + 1) * 2);
    return p;
}

// True only for a non-null pointer with n writable bytes, so the methods answer null and unusable
// out-parameters with E_INVALIDARG instead of faulting.
bool writable(void* p, size_t n) { return p && !IsBadWritePtr(p, n); }

// Echoes what it received, so the client can see what crossed.
class EchoAdmin final : public IZarvoVdsProviderAdmin {
public:
    // Each object is counted in g_live from its construction until the destructor that the last
    // Release runs.
    EchoAdmin() { ++g_live; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // Only IUnknown and the admin interface are answered. A reference for the caller is added
        // before the pointer is handed out.
        if (riid != IID_IUnknown && riid != IID_IZarvoVdsProviderAdmin) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IZarvoVdsProviderAdmin*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result comes from the decrement itself, because at zero the object is already
        // deleted and m_refs must not be read again.
        const ULONG n = --m_refs;
        if (!n) delete this;
        return n;
    }
    // Flags 7 asks for the number of live objects; otherwise the text is what
    // the last commit received.
    HRESULT STDMETHODCALLTYPE GetLastError(DWORD flags, HRESULT* phr, LPWSTR* ppwsz) override {
        // Both out-pointers are checked before anything is written, so a refused call leaves the
        // caller's text pointer as it was.
        if (!writable(phr, sizeof *phr) || !writable(ppwsz, sizeof *ppwsz)) return E_INVALIDARG;
        *phr = static_cast<HRESULT>(0xC0042501u);
        // Counted before this call's own text is made.
        const long blocks = platform::live_task_allocations();
        *ppwsz = task_text(flags == 7 ? "live=" + std::to_string(g_live.load()) + " blocks=" + std::to_string(blocks)
                                      : m_seen);
        return S_OK;
    }
    // Flags 0: two records; 1: writes nothing; 2: an empty list.
    HRESULT STDMETHODCALLTYPE LoadFilerList(DWORD flags, ULONG* pc, FILER_RECORD*** prg) override {
        // Flags 1 returns before either output is touched, so the caller's count and array pointer
        // come back unchanged, with S_FALSE.
        if (flags == 1) return S_FALSE;
        if (!writable(pc, 4) || !writable(prg, sizeof *prg)) return E_INVALIDARG;
        *pc = 0;
        *prg = nullptr;
        // Both outputs were zeroed just above, so flags 2 answers with count 0 and a null array.
        if (flags == 2) return S_OK;
        // Builds two records, each in its own task block. Record 0 has non-empty strings, type 2
        // and flags 0. Record 1 has empty strings, type 3 and flags 2. The receiver frees every
        // string, every record and the array.
        auto** array = static_cast<FILER_RECORD**>(CoTaskMemAlloc(2 * sizeof(FILER_RECORD*)));
        for (int i = 0; i < 2; ++i) {
            array[i] = static_cast<FILER_RECORD*>(CoTaskMemAlloc(sizeof(FILER_RECORD)));
            *array[i] = {task_text(i ? "" : "k1"), task_text(i ? "" : "filer1"), task_text(i ? "" : "root"),
                         task_text(i ? "" : "s3cr\xc3\xa9t"), i ? 3 : 2, DWORD(i ? 2 : 0)};
        }
        *prg = array;
        *pc = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CommitFilerList(DWORD flags, ULONG count, FILER_RECORD** rg) override {
        // Stores the flags and count, then each entry through describe, so null and unreadable
        // entries appear as markers. A null array is noted and not walked, and so is one without
        // count pointers' worth of readable bytes. A count of 0 walks nothing.
        m_seen = "flags=" + std::to_string(flags) + " count=" + std::to_string(count);
        if (!rg) m_seen += " <null array>";
        else if (count && IsBadReadPtr(rg, count * sizeof(FILER_RECORD*))) m_seen += " <bad array>";
        else
            for (ULONG i = 0; i < count; ++i) m_seen += " [" + describe(rg[i]) + "]";
        return S_OK;
    }
    // A DNS name "block" makes the call last a second and says so by a file.
    HRESULT STDMETHODCALLTYPE CheckFilerEntry(DWORD flags, FILER_RECORD* pfr, HRESULT* phr, LPWSTR* ppwsz) override {
        // Only a readable record whose DNS name is exactly "block" stalls. The in-call file in the
        // root directory tells the other process that the call is under way before it kills its
        // client.
        if (pfr && !IsBadReadPtr(pfr, sizeof *pfr) && describe(pfr->wszDnsName) == "'block'") {
            std::ofstream(fs::path(::getenv("SANPROV_ROOT")) / "in-call") << "x";
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // phr is reported as null, as bad (non-null but not writable) or as ok. The text is built
        // before either output is written.
        const std::string seen = "flags=" + std::to_string(flags) + " [" + describe(pfr) + "] phr=" +
                                 (phr ? writable(phr, 4) ? "ok" : "bad" : "null");
        // Each output is written only when it is writable, so a null or unusable phr still lets
        // the text come back.
        if (writable(phr, 4)) *phr = 0;
        if (writable(ppwsz, sizeof *ppwsz)) *ppwsz = task_text(seen);
        return S_FALSE;
    }
    // Returns S_OK here, yet a caller in another process expects E_NOTIMPL, so that answer does
    // not come from this object.
    HRESULT STDMETHODCALLTYPE SetLastError(HRESULT, ...) override { return S_OK; }

private:
    // Private, so only Release destroys an object. It takes the object out of g_live.
    ~EchoAdmin() { --g_live; }
    // Starts at one, the reference of whoever called new. CreateInstance gives that reference back
    // after its QueryInterface.
    std::atomic<ULONG> m_refs{1};
    std::string m_seen;
};

// A class object with fixed reference counts. It lives as a static in the server process, so
// AddRef and Release never free it.
class EchoFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The new object holds one reference, QueryInterface adds the caller's, and Release drops the
    // creator's. That leaves exactly one reference on success, and deletes the object when the
    // interface is refused, so a failed create leaves g_live unchanged.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        auto* o = new EchoAdmin;
        const HRESULT hr = o->QueryInterface(riid, ppv);
        o->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The server runs in a child process until stop(); its exit code is 0 when
// every object it made was released by then.
class ServerProcess {
public:
    // `prepare` runs in the server process before it registers its class.
    explicit ServerProcess(const std::function<void()>& prepare = {}) {
        // Two pipes. The child writes one byte on ready once its class is registered. It then
        // blocks reading stop until the parent closes the write end.
        int ready[2], stop[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(stop), 0);
        m_pid = ::fork();
        // The child closes the ends it does not use, so its read on stop sees end-of-file once the
        // parent's end is closed.
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            // prepare runs before registration, so any limits it sets are in place before the
            // class object is registered.
            if (prepare) prepare();
            // Static, so it outlives its registration and needs no freeing.
            static EchoFactory factory;
            DWORD cookie = 0;
            // Exits with 2 if registration fails or the process is not a local server afterwards.
            // The parent then reads end-of-file instead of the ready byte. _exit skips the static
            // and test-framework teardown the child inherited.
            if (FAILED(CoRegisterClassObject(CLSID_ZarvoVdsProviderAdmin, &factory, CLSCTX_LOCAL_SERVER,
                                             REGCLS_MULTIPLEUSE, &cookie)) ||
                !platform::is_local_server())
                ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            // Blocks until the parent closes its end of stop, then revokes the class and exits
            // with 3 if any EchoAdmin is still alive.
            char c;
            (void)!::read(stop[0], &c, 1);
            CoRevokeClassObject(cookie);
            ::_exit(g_live == 0 ? 0 : 3);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        m_stop = stop[1];
        char c = 0;
        // A child that exits early closes the only other write end of ready, so this read returns
        // 0 and the expectation fails instead of hanging.
        EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the server process did not start serving";
        ::close(ready[0]);
    }
    // Stops a server that stop() or kill() has not already ended. Both of those set m_pid to -1.
    ~ServerProcess() {
        if (m_pid > 0) stop();
    }
    // Closing the stop pipe is the signal to end, and waitpid collects the result: the child's own
    // exit code, or 100 plus the signal number when a signal ended it, so a crash can never read
    // as 0.
    int stop() {
        ::close(m_stop);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }
    pid_t pid() const { return m_pid; }
    // Kills the child without letting it revoke its class, so a client is left holding a
    // connection that breaks mid-use.
    void kill() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_stop);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_stop = -1;
};

using Bytes = std::vector<uint8_t>;

// Writes each value as four little-endian bytes, so words({2}) gives 02 00 00 00. Frames and
// payloads are built from these.
Bytes words(std::initializer_list<uint32_t> values) {
    Bytes bytes;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    return bytes;
}

// The test's root is long: a socket in it is reached through its directory.
sockaddr_un socket_address(int dir) {
    // Binding or connecting through /proc/self/fd/<dir> keeps the path short enough for sun_path,
    // however long the directory's own path is.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/sanprovd.sock", dir);
    return addr;
}

// A server that speaks the frames itself, to send what no real server would.
// It greets each connection and answers its requests with the connection's
// script in turn; an answer left empty drops the connection instead. It takes
// as many connections as it has scripts.
class ScriptedServer {
public:
    using Script = std::vector<std::optional<Bytes>>;

    // Creates the socket's directory if it is missing, and binds the listener at the path the
    // client library connects to, so activations reach this thread instead of a real server.
    explicit ScriptedServer(std::vector<Script> scripts) : m_scripts(std::move(scripts)) {
        fs::create_directories(platform::local_server_socket().parent_path());
        m_dir = ::open(platform::local_server_socket().parent_path().c_str(), O_PATH);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un addr = socket_address(m_dir);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(m_listener, 8), 0);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listener and the current connection wakes serve's accept or recv, so join
    // cannot hang when the client made fewer connections than there are scripts.
    ~ScriptedServer() {
        ::shutdown(m_listener, SHUT_RDWR);  // wakes an accept that no client will meet
        if (const int fd = m_current.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        ::unlink(platform::local_server_socket().c_str());
        ::close(m_dir);
    }
    int connections() const { return m_connections; }

private:
    // A frame is a four-byte length followed by the payload. MSG_NOSIGNAL turns a peer that has
    // gone into a send error instead of SIGPIPE.
    static void send_frame(int fd, const Bytes& payload) {
        Bytes frame = words({static_cast<uint32_t>(payload.size())});
        frame.insert(frame.end(), payload.begin(), payload.end());
        (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    // Reads one frame's length, then its whole payload, which is discarded. Returns false if the
    // connection ends first. A zero length needs no second read.
    static bool recv_frame(int fd) {
        uint32_t n = 0;
        if (::recv(fd, &n, 4, MSG_WAITALL) != 4) return false;
        Bytes payload(n);
        return n == 0 || ::recv(fd, payload.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n);
    }
    // Takes one accepted connection per script, in order. It greets with S_OK, then answers each
    // request with the next scripted payload, or drops the connection when the entry is empty or
    // the request never arrives.
    void serve() {
        for (const Script& script : m_scripts) {
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0) return;
            // Published so the destructor can shut this connection down.
            m_current = fd;
            ++m_connections;
            send_frame(fd, words({S_OK}));
            bool dropped = false;
            for (const auto& answer : script) {
                if (!recv_frame(fd) || !answer) {
                    dropped = true;
                    break;
                }
                send_frame(fd, *answer);
            }
            char c;
            // After the script, the connection is held until the client closes it, so the client
            // never sees an end it did not cause.
            while (!dropped && ::recv(fd, &c, 1, 0) > 0) {  // until the client lets go
            }
            m_current = -1;
            ::close(fd);
        }
    }

    std::vector<Script> m_scripts;
    int m_dir = -1;
    int m_listener = -1;
    std::atomic<int> m_current{-1};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

class AdminTransport : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is unique to this process and test. It is put in the environment here, so
        // server children forked later inherit it, and their sockets, lock files and in-call file
        // never collide with another test's.
        m_root = fs::temp_directory_path() / ("admin-transport-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run with the same pid and test name left behind.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        // Removes any replacement starter, so the next test activates through the default path.
        platform::set_local_server_starter({});
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }

    // Activates through the client library. Returns null on failure, and hands the HRESULT back
    // only when asked for it.
    static IZarvoVdsProviderAdmin* create(HRESULT* result = nullptr) {
        IZarvoVdsProviderAdmin* admin = nullptr;
        const HRESULT hr = CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_IZarvoVdsProviderAdmin, reinterpret_cast<void**>(&admin));
        if (result) *result = hr;
        return admin;
    }
    static std::string text_of(LPWSTR s) {
        // Copies the text and frees the task block; a null pointer reads as <null>.
        std::string t = s ? platform::wide_to_utf8_lossy(s) : "<null>";
        CoTaskMemFree(s);
        return t;
    }
    // The server's live objects and task blocks, as one of its objects sees them.
    static std::pair<int, long> server_counts() {
        IZarvoVdsProviderAdmin* admin = create();
        if (!admin) return {-1, -1};
        HRESULT hr = 0;
        LPWSTR text = nullptr;
        admin->GetLastError(7, &hr, &text);
        admin->Release();
        const std::string said = text_of(text);
        return {std::stoi(said.substr(5)) - 1,  // less the object that asked
                std::stol(said.substr(said.find("blocks=") + 7))};
    }
    static int live_objects() { return server_counts().first; }
    fs::path m_root;
};

}  // namespace

// One server takes every method with valid, null and unusable pointers. The expected texts show
// the server telling null, unreadable and empty apart.
TEST_F(AdminTransport, EveryMethodCrossesWithNullAndBadPointersKeptApartFromEmptyText) {
    ServerProcess server;
    IZarvoVdsProviderAdmin* admin = create();
    ASSERT_NE(admin, nullptr);

    HRESULT hr = 0;
    LPWSTR text = nullptr;
    // E_INVALIDARG because phr is null, and text must still be null: a refused call writes nothing
    // back.
    EXPECT_EQ(admin->GetLastError(0, nullptr, &text), E_INVALIDARG);
    EXPECT_EQ(text, nullptr) << "a call that writes nothing leaves the caller's pointer alone";

    // Starts at 99 so that a count the call failed to write would show.
    ULONG count = 99;
    FILER_RECORD** records = nullptr;
    ASSERT_EQ(admin->LoadFilerList(0, &count, &records), S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(describe(records[0]), "'k1' 'filer1' 'root' 's3cr\xc3\xa9t' 2 0");
    EXPECT_EQ(describe(records[1]), "'' '' '' '' 3 2");
    // A record the server sent is sent back as input, so strings allocated by one call travel
    // through another.
    auto* kept = records[0];

    // Null and empty side by side: the key and password are null and the DNS name is empty. They
    // must arrive as <null> and ''.
    FILER_RECORD empty{nullptr, const_cast<LPWSTR>(u""), const_cast<LPWSTR>(u"u"), nullptr, 3, 2};
    // A DNS name pointer of 8 that cannot be read. It must arrive as <bad>, not as empty text or a
    // crash.
    FILER_RECORD bad{nullptr, reinterpret_cast<LPWSTR>(uintptr_t{8}), const_cast<LPWSTR>(u"u"),
                     const_cast<LPWSTR>(u"pw"), 2, 1};
    // Five entries in order: a server record, the empty one, a null entry, the one with the
    // unreadable string, and an unreadable record pointer of 16. The expected text lists them in
    // the same order.
    FILER_RECORD* array[] = {kept, &empty, nullptr, &bad, reinterpret_cast<FILER_RECORD*>(uintptr_t{16})};
    EXPECT_EQ(admin->CommitFilerList(5, 5, array), S_OK);
    // GetLastError hands back what the commit received, together with the fixed HRESULT the server
    // writes every time.
    ASSERT_EQ(admin->GetLastError(0, &hr, &text), S_OK);
    EXPECT_EQ(hr, static_cast<HRESULT>(0xC0042501u));
    EXPECT_EQ(text_of(text),
              "flags=5 count=5 ['k1' 'filer1' 'root' 's3cr\xc3\xa9t' 2 0] [<null> '' 'u' <null> 3 2] [<null record>] "
              "[<null> <bad> 'u' 'pw' 2 1] [<bad record>]");
    // A null array with count 3 reaches the server as null instead of being refused by the client.
    EXPECT_EQ(admin->CommitFilerList(0, 3, nullptr), S_OK);
    admin->GetLastError(0, &hr, &text);
    EXPECT_EQ(text_of(text), "flags=0 count=3 <null array>");

    text = nullptr;
    // phr travels as null, and the text still comes back.
    EXPECT_EQ(admin->CheckFilerEntry(1, &empty, nullptr, &text), S_FALSE);
    EXPECT_EQ(text_of(text), "flags=1 [<null> '' 'u' <null> 3 2] phr=null");
    // A phr of 4 reaches the server as not writable and is reported as bad.
    EXPECT_EQ(admin->CheckFilerEntry(0, nullptr, reinterpret_cast<HRESULT*>(uintptr_t{4}), &text), S_FALSE);
    EXPECT_EQ(text_of(text), "flags=0 [<null record>] phr=bad");

    // Frees every string, record and the array from the first load. kept pointed into these
    // blocks, so it is freed here too.
    for (ULONG i = 0; i < count; ++i) {
        CoTaskMemFree(records[i]->wszKey);
        CoTaskMemFree(records[i]->wszDnsName);
        CoTaskMemFree(records[i]->wszUserName);
        CoTaskMemFree(records[i]->wszPassword);
        CoTaskMemFree(records[i]);
    }
    CoTaskMemFree(records);

    // Outputs the server left alone stay as the caller had them; an empty list has no array.
    count = 7;
    // A sentinel pointer that must come back untouched, since flags 1 writes nothing.
    records = reinterpret_cast<FILER_RECORD**>(uintptr_t{0x40});
    EXPECT_EQ(admin->LoadFilerList(1, &count, &records), S_FALSE);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(records, reinterpret_cast<FILER_RECORD**>(uintptr_t{0x40}));
    EXPECT_EQ(admin->LoadFilerList(2, &count, &records), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(admin->SetLastError(E_FAIL), E_NOTIMPL) << "the stored error is not set across processes";

    admin->Release();
    EXPECT_EQ(server.stop(), 0) << "every server object was released";
}

TEST_F(AdminTransport, SocketIsPrivateAndOtherUsersAreRefusedBeforeAnyCall) {
    ServerProcess server;
    // Checks that the socket is mode 0600 inside a 0700 directory. As root, it then checks that
    // another user is refused both by those modes and, once they are opened up, by the server's
    // own check.
    struct stat st{};
    ASSERT_EQ(::stat(platform::local_server_socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(platform::local_server_socket().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Forks a child that switches to uid 65534 and tries to activate. The result is 0 when it was
    // refused with E_ACCESSDENIED and got no object, 1 for any other outcome, 90 when setuid
    // failed, and -1 when a signal ended it.
    auto as_nobody = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setuid(65534) != 0) ::_exit(90);
            HRESULT hr = S_OK;
            IZarvoVdsProviderAdmin* admin = create(&hr);
            ::_exit(admin == nullptr && hr == E_ACCESSDENIED ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Checked only after the mode checks, so a run without root still covers them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(as_nobody(), 0) << "the private directory keeps another user out";
    // Even with the file modes opened up, the server's own check refuses the peer.
    ::chmod(platform::local_server_socket().parent_path().c_str(), 0755);
    ::chmod(platform::local_server_socket().c_str(), 0666);
    EXPECT_EQ(as_nobody(), 0);
    // The refused peers left no object behind.
    EXPECT_EQ(live_objects(), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminTransport, AClientKilledMidCallLeavesNoObjectBehind) {
    ServerProcess server;
    // The client child blocks in CheckFilerEntry on the "block" record. The parent waits for the
    // in-call file, then kills the child, and the server must release the object the dead client
    // held.
    const pid_t client = ::fork();
    if (client == 0) {
        IZarvoVdsProviderAdmin* admin = create();
        FILER_RECORD r{nullptr, const_cast<LPWSTR>(u"block"), const_cast<LPWSTR>(u""), nullptr, 2, 0};
        HRESULT hr;
        LPWSTR text;
        if (admin) admin->CheckFilerEntry(0, &r, &hr, &text);
        ::_exit(0);
    }
    // Waits up to 5 s (500 × 10 ms) for the file the server writes once inside the call.
    for (int i = 0; i < 500 && !fs::exists(m_root / "in-call"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(m_root / "in-call"));
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    int live = -1;
    // Gives the server up to 5 s (100 × 50 ms) to notice the dead connection and drop its object.
    for (int i = 0; i < 100 && (live = live_objects()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(live, 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminTransport, AServerThatDiesBecomesAnHresultAndNoServerFailsActivationAtOnce) {
    HRESULT hr = S_OK;
    // With no server listening and the default starter, activation fails at once with
    // CO_E_SERVER_EXEC_FAILURE.
    EXPECT_EQ(create(&hr), nullptr);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE) << "nothing listens and nothing can start the server";

    ServerProcess server;
    IZarvoVdsProviderAdmin* admin = create();
    ASSERT_NE(admin, nullptr);
    // Killed, so the child cannot revoke its class or close the connection cleanly.
    server.kill();
    ULONG count = 0;
    FILER_RECORD** records = nullptr;
    EXPECT_EQ(admin->LoadFilerList(0, &count, &records), RPC_E_DISCONNECTED);
    // Called a second time: a broken connection stays broken and keeps giving the same HRESULT.
    EXPECT_EQ(admin->LoadFilerList(0, &count, &records), RPC_E_DISCONNECTED);
    admin->Release();
}

TEST_F(AdminTransport, ActivationStartsAServerWhenNoneListensAndRetriesUntilItServes) {
    // S_FALSE: the service still runs, on its way out after an idle stop. The
    // activation has to ask again once it is gone, or no server ever comes.
    const std::vector<std::vector<HRESULT>> cases = {{S_OK}, {S_FALSE, S_FALSE, S_OK}};
    // For each case, a fake clock and a starter that gives the answers in order, then repeats the
    // last. Only an S_OK answer starts a real server. Example: {S_FALSE, S_FALSE, S_OK} must be
    // called three times.
    for (const auto& answers : cases) {
        platform::ScopedFakeClock clock;  // a failure gives up at once, not after 30 s
        std::unique_ptr<ServerProcess> server;
        size_t starts = 0;
        platform::set_local_server_starter([&](REFCLSID clsid) {
            EXPECT_EQ(clsid, CLSID_ZarvoVdsProviderAdmin);
            // The index stops at the last answer, so any further calls repeat it instead of
            // throwing from at().
            const HRESULT answer = answers.at(std::min(starts++, answers.size() - 1));
            // The server is started inside the starter, before it returns S_OK.
            if (answer == S_OK) server = std::make_unique<ServerProcess>();
            return answer;
        });
        IZarvoVdsProviderAdmin* admin = create();
        ASSERT_NE(admin, nullptr) << answers.size() << " answers";
        EXPECT_EQ(starts, answers.size()) << "once started, the activation only waits for it";
        admin->Release();
        EXPECT_EQ(server->stop(), 0);
    }
}

TEST_F(AdminTransport, ActivationRetriesPastAServerThatStopsBeforeMakingTheObject) {
    struct Case {
        const char* server;
        std::optional<Bytes> firstAnswer;
        HRESULT result;
        int connections;
    };
    // A refusal while stopping and a dropped connection make the activation connect again, while
    // E_NOINTERFACE is final. The connection counts show which of the two happened.
    const Case cases[] = {
        {"refuses it while stopping", words({static_cast<uint32_t>(CO_E_SERVER_STOPPING)}), S_OK, 2},
        {"drops the connection", std::nullopt, S_OK, 2},
        {"refuses the interface", words({static_cast<uint32_t>(E_NOINTERFACE)}), E_NOINTERFACE, 1},
    };
    // A starter that fails the case if it is ever called: the scripted server listens all along,
    // so nothing needs starting.
    platform::set_local_server_starter([](REFCLSID) {
        ADD_FAILURE() << "a server listens all along";
        return E_FAIL;
    });
    for (const Case& c : cases) {
        // Two scripts. The first connection gets the case's answer to its creation, and the second
        // gets S_OK.
        ScriptedServer server({{c.firstAnswer}, {words({S_OK})}});
        HRESULT hr = E_FAIL;
        IZarvoVdsProviderAdmin* admin = create(&hr);
        EXPECT_EQ(hr, c.result) << c.server;
        if (admin) admin->Release();
        EXPECT_EQ(server.connections(), c.connections) << c.server;
    }
}

TEST_F(AdminTransport, AListReplyBuysNoMoreMemoryThanItsBytesHoldRecords) {
    // The smallest record a server can send: present, four NULL strings, type and flags.
    Bytes record = {1, 0, 0, 0, 0};
    for (uint8_t b : words({3, 2})) record.push_back(b);
    // After the leading words come the array-present byte and the claimed count, then bodyBytes of
    // body. The body repeats `body`, or is zeros when `body` is empty.
    auto reply = [](uint32_t claimed, size_t bodyBytes, const Bytes& body) {
        Bytes bytes = words({S_OK, 2});
        bytes.push_back(1);  // the array is present
        for (uint8_t b : words({claimed})) bytes.push_back(b);
        for (size_t i = 0; i < bodyBytes; ++i) bytes.push_back(body.empty() ? 0 : body[i % body.size()]);
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes reply;
        HRESULT result;
    };
    const Case cases[] = {
        {"two records", reply(2, 2 * record.size(), record), S_OK},
        {"a count one more than the records sent", reply(3, 2 * record.size(), record), RPC_E_DISCONNECTED},
        {"a count of a million in a megabyte of zeros", reply(1u << 20, 1u << 20, {}), RPC_E_DISCONNECTED},
    };
    for (const Case& c : cases) {
        ScriptedServer server({{words({S_OK}), c.reply}});
        IZarvoVdsProviderAdmin* admin = create();
        ASSERT_NE(admin, nullptr);
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        // Taken once before the call, so the reading after it covers only this call's allocations.
        platform::take_largest_task_allocation();
        EXPECT_EQ(admin->LoadFilerList(0, &count, &records), c.result) << c.what;
        // The largest client allocation must not exceed the reply's size, or one record when a
        // reply is smaller than a record. A claimed count can never buy more memory than the bytes
        // that came with it.
        EXPECT_LE(platform::take_largest_task_allocation(), std::max(c.reply.size(), sizeof(FILER_RECORD)))
            << c.what << ": the client allocates no more than the reply brought";
        if (c.result == S_OK) {
            ASSERT_EQ(count, 2u);
            for (ULONG i = 0; i < count; ++i) {
                // The strings arrived as null, so only the records and the array need freeing.
                EXPECT_EQ(describe(records[i]), "<null> <null> <null> <null> 3 2");
                CoTaskMemFree(records[i]);
            }
            CoTaskMemFree(records);
        }
        admin->Release();
    }
}

namespace {

// A connection to the server without the client library; the greeting is left unread.
int connect_only() {
    // Connects through the directory descriptor, as ScriptedServer binds, and leaves the greeting
    // in the socket for the caller.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int dir = ::open(platform::local_server_socket().parent_path().c_str(), O_PATH);
    const sockaddr_un addr = socket_address(dir);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(dir);
    return fd;
}

// The HRESULT of a one-word frame (the greeting or an answer), or nullopt when
// the connection ends first.
std::optional<HRESULT> read_hresult(int fd) {
    uint32_t frame[2] = {};
    // A one-word frame is 8 bytes, length 4 followed by the HRESULT. A short read or any other
    // length gives nullopt.
    if (::recv(fd, frame, 8, MSG_WAITALL) != 8 || frame[0] != 4) return std::nullopt;
    return static_cast<HRESULT>(frame[1]);
}

int connect_raw() {
    const int fd = connect_only();
    // A connection the server accepted begins with an S_OK greeting.
    EXPECT_EQ(read_hresult(fd), S_OK);
    return fd;
}

bool ended(int fd) {
    char c;
    // recv blocks while the connection is open and idle. Returns true once it reports end-of-file
    // or an error.
    return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace

TEST_F(AdminTransport, MalformedAndOversizedFramesAreRefusedAndEndTheConnection) {
    ServerProcess server;
    // The length word is given explicitly, so a frame can claim more or fewer bytes than it
    // carries.
    auto frame = [](std::initializer_list<uint32_t> words, uint32_t length) {
        std::vector<uint8_t> bytes;
        auto put = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
        };
        put(length);
        for (uint32_t w : words) put(w);
        return bytes;
    };
    // Expects one 8-byte answer frame holding E_INVALIDARG, followed by the server's close.
    auto reply_then_eof = [](int fd) {
        uint8_t reply[8];
        EXPECT_EQ(::recv(fd, reply, 8, MSG_WAITALL), 8);
        uint32_t hr;
        std::memcpy(&hr, reply + 4, 4);
        EXPECT_EQ(static_cast<HRESULT>(hr), E_INVALIDARG);
        EXPECT_LE(::recv(fd, reply, 1, 0), 0) << "the server closes the connection";
        ::close(fd);
    };
    const std::vector<std::vector<uint8_t>> cases = {
        frame({0}, 0xFFFFFFF0u),          // a length no request may have
        frame({1, 0}, 8),                 // a call before any object was made
        frame({3, 0, 0xFFFFFFFFu}, 12),   // a commit whose count the frame cannot hold
    };
    for (const auto& bytes : cases) {
        // Each case runs on a fresh connection, since the server closes the connection after
        // refusing it.
        const int fd = connect_raw();
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        reply_then_eof(fd);
    }
    // A well-formed creation followed by a commit claiming four billion records.
    const int fd = connect_raw();
    // A 20-byte payload, the method word 0 and the 16-byte interface ID. Its answer is read below
    // but not checked.
    std::vector<uint8_t> create = frame({0}, 20);
    create.insert(create.end(), reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin),
                  reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin) + 16);
    ASSERT_EQ(::send(fd, create.data(), create.size(), MSG_NOSIGNAL), 24);
    uint8_t ok[8];
    ASSERT_EQ(::recv(fd, ok, 8, MSG_WAITALL), 8);
    // Claims 13 bytes: method 3, a zero word, a count of 0xFFFFFFFF and the array-present byte
    // pushed next. The server must refuse it rather than allocate for that count.
    auto commit = frame({3, 0, 0xFFFFFFFFu}, 13);
    commit.push_back(1);  // the array is present
    ASSERT_EQ(::send(fd, commit.data(), commit.size(), MSG_NOSIGNAL), 17);
    reply_then_eof(fd);
    // The object made on this connection went away when the server closed the connection.
    EXPECT_EQ(live_objects(), 0);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminTransport, AnUnchangedMarkerInARequestIsRefusedAndLeavesNothingAllocated) {
    ServerProcess server;
    // Joins the parts into one payload and puts its length word in front.
    auto request = [](std::initializer_list<Bytes> parts) {
        Bytes payload;
        for (const Bytes& p : parts) payload.insert(payload.end(), p.begin(), p.end());
        Bytes frame = words({static_cast<uint32_t>(payload.size())});
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    };
    // Marker bytes for an out-parameter, 1 for present and 3 for unchanged. Each case below puts
    // an unchanged marker in one request.
    const Bytes present = {1}, unchanged = {3};
    // A record as a check sends it: present, four empty strings, type and flags.
    Bytes record = {1};
    // Twenty-nine bytes: the present byte, four strings each made of a present byte and a length
    // word of 0, then type 3 and flags 0.
    for (int i = 0; i < 4; ++i) {
        record.push_back(1);
        for (uint8_t b : words({0})) record.push_back(b);
    }
    for (uint8_t b : words({3, 0})) record.push_back(b);
    Bytes create = words({0});
    create.insert(create.end(), reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin),
                  reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin) + sizeof(GUID));
    struct Case {
        const char* what;
        Bytes call;
    };
    // Each case puts the unchanged marker at one out-parameter of one method. Every other part is
    // well formed.
    const Case cases[] = {
        {"GetLastError, its HRESULT", request({words({1, 0}), unchanged, present, words({0})})},
        {"GetLastError, its text", request({words({1, 0}), present, words({0}), unchanged})},
        {"LoadFilerList, its count", request({words({2, 0}), unchanged, present})},
        {"LoadFilerList, its array", request({words({2, 0}), present, words({0}), unchanged})},
        {"CheckFilerEntry, its HRESULT", request({words({4, 0}), record, unchanged, present})},
        {"CheckFilerEntry, its text", request({words({4, 0}), record, present, words({0}), unchanged})},
    };
    // The baseline comes from the server's own count: no live objects, and the task blocks it
    // holds now.
    const auto [objects, blocks] = server_counts();
    ASSERT_EQ(objects, 0);
    // Three rounds of all six cases, so memory lost on each refused request would show in the
    // block count.
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            const int fd = connect_raw();
            // Every connection is fresh, so it needs its own object before the call.
            const Bytes made = request({create});
            ASSERT_EQ(::send(fd, made.data(), made.size(), MSG_NOSIGNAL), static_cast<ssize_t>(made.size()));
            ASSERT_EQ(read_hresult(fd), S_OK) << c.what;
            ASSERT_EQ(::send(fd, c.call.data(), c.call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.call.size()));
            EXPECT_EQ(read_hresult(fd), E_INVALIDARG) << c.what;
            EXPECT_TRUE(ended(fd)) << c.what << ": the connection is closed";
            ::close(fd);
        }
    int left = -1;
    // The objects of the refused connections go once the server has handled their close. Waits up
    // to 2 s.
    for (int i = 0; i < 100 && (left = live_objects()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(left, 0);
    EXPECT_EQ(server_counts().second, blocks) << "the server holds no more memory than before";
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminTransport, ConnectionsBeyondTheLimitAreRefusedAndTheServerServesOn) {
    // The limit of 3 is set in the server before its class is registered.
    ServerProcess server([] { platform::set_local_server_connection_limit(3); });
    std::vector<int> held;
    // Three greeted connections fill every place.
    for (int i = 0; i < 3; ++i) held.push_back(connect_raw());
    const HRESULT busy = HRESULT_FROM_WIN32(RPC_S_SERVER_TOO_BUSY);
    // The fourth connection gets the busy HRESULT as its only frame, then end-of-file.
    const int extra = connect_only();
    EXPECT_EQ(read_hresult(extra), busy) << "refused in place of the greeting";
    EXPECT_TRUE(ended(extra));
    ::close(extra);
    HRESULT hr = S_OK;
    // Activation through the library sees the same busy HRESULT.
    EXPECT_EQ(create(&hr), nullptr);
    EXPECT_EQ(hr, busy);

    ::close(held.back());
    // The closed connection frees its place only once the server's thread for it has ended, hence
    // up to 2 s of retries.
    held.pop_back();
    IZarvoVdsProviderAdmin* admin = nullptr;
    for (int i = 0; i < 100 && !(admin = create()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(admin, nullptr) << "a connection that ends makes room";
    ULONG count = 0;
    FILER_RECORD** records = nullptr;
    EXPECT_EQ(admin->LoadFilerList(2, &count, &records), S_OK);
    admin->Release();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(AdminTransport, AConnectionWhoseThreadCannotStartIsRefusedAndTheServerGoesOn) {
    // The next two thread starts fail in the server. Each of those connections is refused with
    // E_OUTOFMEMORY, and the third activation is served.
    ServerProcess server([] { platform::fail_socket_server_threads(2); });
    for (int i = 0; i < 2; ++i) {
        HRESULT hr = S_OK;
        EXPECT_EQ(create(&hr), nullptr);
        EXPECT_EQ(hr, E_OUTOFMEMORY);
    }
    IZarvoVdsProviderAdmin* admin = create();
    ASSERT_NE(admin, nullptr);
    admin->Release();
    EXPECT_EQ(server.stop(), 0) << "the server lived on and released every object";
}

namespace {
// CPU time (user and system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Skips past the last ')', since the command name may contain spaces or parentheses. Fields
    // are then counted from 3, and utime and stime are fields 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}
}  // namespace

TEST_F(AdminTransport, OutOfDescriptorsTheServerWaitsInsteadOfSpinningAndServesWhenSomeFree) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own memory checks need descriptors (they open pipes)";
#endif
    // Sets RLIMIT_NOFILE just past the eighth free descriptor number. Example: with 0–5 open,
    // numbers 6 to 13 are the free ones, below ends at 14, and descriptors 0–13 are allowed.
    ServerProcess server([] {
        // Room for the listener, its wake-up pipe and a few connections: the
        // limit bounds descriptor numbers, and a new one takes the lowest free.
        std::set<int> open;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            open.insert(std::stoi(entry.path().filename().string()));
        int below = 0;
        for (int free = 0; free < 8; ++below)
            if (!open.count(below)) ++free;
        const rlimit limit{static_cast<rlim_t>(below), static_cast<rlim_t>(below)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // A connection limit of 1000, so descriptors run out before the limit is reached.
        platform::set_local_server_connection_limit(1000);
    });
    std::vector<int> clients;
    // Twelve connections, more than the descriptors the server has left.
    for (int i = 0; i < 12; ++i) clients.push_back(connect_only());
    // Gives the server time to reach its back-off before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpu_ticks(server.pid()) - before;
    // Less than a fifth of a second of CPU in one second; accept retried without a pause would use
    // far more.
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "ticks used in a second while connections wait";

    // Those greeted end; the ones that waited are greeted once descriptors free up.
    std::vector<int> waiting;
    // Only connections the server already greeted have data waiting. Closing them frees
    // descriptors in the server.
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) {
            EXPECT_EQ(read_hresult(fd), S_OK);
            ::close(fd);
        } else {
            waiting.push_back(fd);
        }
    }
    EXPECT_FALSE(waiting.empty()) << "the limit held some connections back";
    for (int fd : waiting) {
        pollfd p{fd, POLLIN, 0};
        // Each waiting connection must be greeted within 5 s, once the server's back-off finds
        // descriptors free.
        EXPECT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_EQ(read_hresult(fd), S_OK);
        ::close(fd);
    }
    EXPECT_EQ(server.stop(), 0);
}

namespace {
// Milliseconds from `start` until the server closes `fd` (reading and dropping
// what it sends), or nullopt when it is still open `limit` after `start`.
std::optional<long> ms_until_closed(int fd, std::chrono::steady_clock::time_point start,
                                    std::chrono::milliseconds limit) {
    const auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    // Waits for whatever time is left, reading and dropping any data. The first recv that returns
    // 0 or an error is the close, timed from start.
    for (;;) {
        const auto left = limit - since();
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char c[64];
        if (::recv(fd, c, sizeof c, MSG_DONTWAIT) <= 0) return since().count();
    }
}
}  // namespace

TEST_F(AdminTransport, APeerThatCompletesNoFrameWithinTheBoundIsClosedAndFreesItsPlace) {
    constexpr auto kBound = std::chrono::milliseconds(400);
    // A 400 ms frame wait and two places, both taken by the two peers below.
    ServerProcess server([kBound] {
        platform::set_local_server_frame_wait(kBound);
        platform::set_local_server_connection_limit(2);
    });
    // Timed from before the connection: the server's wait can only start later.
    const auto connected = std::chrono::steady_clock::now();
    const int idle = connect_raw();
    const int trickling = connect_raw();
    // One byte of a request every 100 ms: each read is quick, the frame never completes.
    std::atomic<bool> stop{false};
    // Sends the bytes of an 8-byte-length header one at a time, 100 ms apart, at most 40 bytes or
    // until stop. Within the 400 ms bound only about four bytes arrive, so no frame can complete
    // in time, though every read gets data.
    std::thread trickle([&] {
        const uint8_t head[4] = {8, 0, 0, 0};
        for (int i = 0; i < 40 && !stop; ++i) {
            (void)!::send(trickling, &head[i % 4], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Both are timed from before connecting, the idle one first, each for at most 3 s.
    const auto idleClosed = ms_until_closed(idle, connected, std::chrono::seconds(3));
    const auto trickleClosed = ms_until_closed(trickling, connected, std::chrono::seconds(3));
    stop = true;
    trickle.join();
    ASSERT_TRUE(idleClosed) << "a peer that sends nothing is closed";
    // Closed no earlier than 300 ms after connecting, so the idle peer was not dropped long before
    // the bound.
    EXPECT_GE(*idleClosed, 300);
    EXPECT_TRUE(trickleClosed) << "a frame stalled by trickled bytes is closed too";
    ::close(idle);
    ::close(trickling);

    // Their places are free again, and a client that calls in time is served
    // past the bound: the wait starts again after each reply.
    IZarvoVdsProviderAdmin* admin = nullptr;
    for (int i = 0; i < 100 && !(admin = create()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(admin, nullptr);
    // Three calls 200 ms apart: together they run past the 400 ms bound, but each falls within it,
    // so the bound counts from each reply.
    for (int call = 0; call < 3; ++call) {
        std::this_thread::sleep_for(kBound / 2);
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        EXPECT_EQ(admin->LoadFilerList(2, &count, &records), S_OK) << "call " << call;
    }
    admin->Release();
    EXPECT_EQ(server.stop(), 0);
}

namespace {
// The threads of a process, as the kernel counts them (an ended thread that
// is not joined yet is not one of them, though its stack is still mapped).
int thread_count(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Reads the Threads: line of /proc/<pid>/status. Returns -1 if there is no such line.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

bool threads_settle_at(pid_t pid, int count) {
    // Waits up to 5 s (500 × 10 ms) for the count to reach exactly `count`.
    for (int i = 0; i < 500; ++i) {
        if (thread_count(pid) == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Room for a few threads' stacks above what the process maps now, and one
// malloc arena, so a thread start fails once a few connections are served.
void limit_address_space_to_a_few_threads() {
    // A single malloc arena, so new threads do not map arenas of their own and the limit is spent
    // on stacks.
    mallopt(M_ARENA_MAX, 1);
    rlimit stack{};
    ::getrlimit(RLIMIT_STACK, &stack);
    // Per thread, the stack limit (8 MiB when unlimited) plus 1 MiB. Example: an 8 MiB stack limit
    // gives 9 MiB.
    const size_t perThread = (stack.rlim_cur == RLIM_INFINITY ? 8u << 20 : stack.rlim_cur) + (1u << 20);
    std::ifstream in("/proc/self/status");
    size_t mappedKb = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) mappedKb = std::stoul(line.substr(7));
    // The current VmSize plus six threads' worth and 16 MiB of slack. With 9 MiB per thread that
    // is VmSize plus 70 MiB.
    const rlim_t limit = mappedKb * 1024 + 6 * perThread + (16u << 20);
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    // A connection limit of 1000, so threads run out first.
    platform::set_local_server_connection_limit(1000);
}
}  // namespace

// Held connections take every thread the address space has room for; once
// they end, the next client is served, round after round.
TEST_F(AdminTransport, AfterThreadStarvationUnderAnAddressSpaceLimitTheNextClientIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    // The address-space limit is applied in the server before it registers its class.
    ServerProcess server(limit_address_space_to_a_few_threads);
    // The idle server's thread count, the level each round must return to.
    const int idle = thread_count(server.pid());
    for (int round = 0; round < 5; ++round) {
        std::vector<int> held;
        std::optional<HRESULT> refused;
        // Connects and holds connections until one greeting is not S_OK, at most 200 of them.
        while (held.size() < 200 && !refused) {
            const int fd = connect_only();
            const auto hello = read_hresult(fd);
            if (hello == S_OK) {
                held.push_back(fd);
                continue;
            }
            refused = hello;
            ::close(fd);
        }
        // The refusal must be E_OUTOFMEMORY, from a thread that could not start.
        ASSERT_EQ(refused, E_OUTOFMEMORY) << "round " << round << ": no thread for a connection once "
                                          << held.size() << " are held";
        ASSERT_FALSE(held.empty()) << "round " << round;
        for (int fd : held) ::close(fd);
        // Once the held connections close, the server's thread count must fall back to the idle
        // level.
        ASSERT_TRUE(threads_settle_at(server.pid(), idle)) << "round " << round << ": the connections ended";
        HRESULT hr = S_OK;
        // The next client must be served. The server joins ended connection threads, whose stacks
        // stay mapped until joined, before it refuses a connection for lack of a thread.
        IZarvoVdsProviderAdmin* admin = create(&hr);
        ASSERT_NE(admin, nullptr) << "round " << round << ": 0x" << std::hex << hr;
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        EXPECT_EQ(admin->LoadFilerList(2, &count, &records), S_OK);
        admin->Release();
        ASSERT_TRUE(threads_settle_at(server.pid(), idle)) << "round " << round;
    }
    EXPECT_EQ(server.stop(), 0);
}

// A peer that sends requests and never reads the replies fills its socket;
// the server gives up on the reply at the bound and frees the place.
TEST_F(AdminTransport, APeerThatNeverReadsItsRepliesIsClosedAtTheBoundAndFreesItsPlace) {
    // A 400 ms frame wait and a single place, held by the peer that never reads.
    ServerProcess server([] {
        platform::set_local_server_frame_wait(std::chrono::milliseconds(400));
        platform::set_local_server_connection_limit(1);
    });
    const int deaf = connect_raw();
    auto frame = [](const Bytes& payload) {
        Bytes bytes = words({static_cast<uint32_t>(payload.size())});
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    Bytes create = words({0});
    const auto* iid = reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin);
    create.insert(create.end(), iid, iid + sizeof(GUID));
    // LoadFilerList(0, &count, &records): a reply of two records each time.
    const Bytes load = frame({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
    const Bytes first = frame(create);
    ASSERT_EQ(::send(deaf, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    // Until the server stops taking requests: it waits to send a reply.
    const auto start = std::chrono::steady_clock::now();
    // Sends whole load requests without blocking until the socket takes no more and stays
    // unwritable for 100 ms. At that point the server has stopped reading, stuck sending a reply.
    // The loop gives up after 20 s.
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "the server kept reading";
        const ssize_t sent = ::send(deaf, load.data(), load.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(load.size())) continue;
        // Only a full refusal is accepted: a partial send would leave a cut-off frame in front of
        // the next request.
        ASSERT_TRUE(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "a request cut short";
        pollfd p{deaf, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 0) break;
    }
    // While it still holds its unread replies, the one place comes free.
    std::optional<HRESULT> hello;
    // Tries a new connection every 100 ms for up to 5 s. The place comes free only once the server
    // gives up on the blocked reply.
    for (int i = 0; i < 50 && hello != S_OK; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int next = connect_only();
        hello = read_hresult(next);
        ::close(next);
    }
    EXPECT_EQ(hello, S_OK) << "the place of a peer that never reads is given back";
    ::close(deaf);
    EXPECT_EQ(server.stop(), 0);
}
