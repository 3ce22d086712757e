// The administration class checks logins against the simulated appliance and
// serves another process through the run socket; no password reaches the
// trace, the event log or the registry in clear.
#include <appliance.h>

#include <hostlib/trace.h>
#include <model/filer_record_list.h>
#include <platform/classtable.h>
#include <platform/comalloc.h>
#include <platform/local_server.h>
#include <platform/registry.h>
#include <platform/text.h>
#include <service/provider_admin.h>
#include <vds/module_lock.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The password searched for in everything the service writes; the refused-login cases also send
// it, so a refused password that was logged would be found as well.
constexpr const char* kSecret = "Pw-that-must-not-show";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string, so a missing
// trace adds nothing to the search.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every text handed to the provider interface goes through this UTF-8 to UTF-16 conversion.
std::u16string wide(const std::string& s) { return platform::utf8_to_wide_lossy(s); }

// A state root of its own with the trace log switched on into it.
class ServiceAdmin : public ::testing::Test {
protected:
    // Each test gets a fresh temporary state root, named in SANPROV_ROOT, with the registry's
    // LogFile value pointing the trace into it. Clearing the process-wide record list keeps
    // records committed by an earlier test out of this one.
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/service-admin-XXXXXX";
        m_root = ::mkdtemp(pattern);
        ::setenv("SANPROV_ROOT", m_root.c_str(), 1);
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\SanProvD\\Parameters", 0, nullptr,
                        0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        const std::u16string file = wide((m_root / "trace.log").string());
        // The byte count includes the terminating NUL: a path of 20 UTF-16 units is stored as (20
        // + 1) * 2 = 42 bytes.
        RegSetValueExW(key, u"LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>((file.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        // The trace is opened only after LogFile names the root's trace.log, which traces() reads.
        trace_open();
        process_filer_record_list().Clear();
    }
    // Undoes SetUp: the trace is closed before remove_all deletes the directory it writes into.
    void TearDown() override {
        trace_close();
        process_filer_record_list().Clear();
        ::unsetenv("SANPROV_ROOT");
        fs::remove_all(m_root);
    }
    // Everything the service leaves behind that a password could leak into.
    std::string traces() const {
        // trace.log is read first and then again in the walk below; the result is only searched
        // for a substring, so the repeat changes no outcome.
        std::string all = read_all(m_root / "trace.log");
        for (const auto& entry : fs::recursive_directory_iterator(m_root))
            if (entry.is_regular_file()) all += read_all(entry.path());
        return all;
    }

    // What one CheckFilerEntry call gave: its return value, the error it stored, and the stored
    // text as UTF-8, or "<null>" when there was none.
    struct Check {
        HRESULT result;
        HRESULT stored;
        std::string text;
    };
    // Builds a record with no key, the login "root", and the given name, password and type. The
    // local strings stay alive until the call returns, which is as long as the record's pointers
    // are used.
    static Check check(IZarvoVdsProviderAdmin* admin, const std::string& dns, const std::string& password,
                       LONG type) {
        const std::u16string d = wide(dns), u = u"root", p = wide(password);
        // The record's fields are non-const pointers, hence the const_casts; the final 0 leaves
        // the update flags empty.
        FILER_RECORD r{nullptr, const_cast<LPWSTR>(d.c_str()), const_cast<LPWSTR>(u.c_str()),
                       const_cast<LPWSTR>(p.c_str()), type, 0};
        Check c{};
        LPWSTR text = nullptr;
        // The callee allocates the text. It is freed here with CoTaskMemFree, which does nothing
        // for a null pointer, and a null is kept as "<null>" so cases can match it by prefix.
        c.result = admin->CheckFilerEntry(0, &r, &c.stored, &text);
        c.text = text ? platform::wide_to_utf8_lossy(text) : "<null>";
        CoTaskMemFree(text);
        return c;
    }

    fs::path m_root;
};

// rfind starting at position 0 can only match at the start, so this is a prefix test; an empty
// prefix always matches.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The service's side in a process of its own: the class object registered for
// other processes until stop(), whose status is 0 when every object was released.
class ServedClass {
public:
    // Two pipes link the processes. The child registers the class object and writes one byte on
    // ready; the parent blocks until that byte arrives, so serving() is true only once the class
    // is registered. The child then waits on the stop pipe until the parent closes its end.
    ServedClass() {
        int ready[2];
        // If either pipe fails, m_pid stays -1, serving() stays false and stop() returns -1.
        if (::pipe(ready) != 0 || ::pipe(m_stop) != 0) return;
        m_pid = ::fork();
        // The child closes the ends it does not use, so that closing the parent's write end of
        // m_stop reaches its read as end-of-file.
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(m_stop[1]);
            DWORD cookie = 0;
            // A failed registration exits with 2 without writing, so the parent's read sees
            // end-of-file and serving() is false.
            if (FAILED(CoRegisterClassObject(CLSID_ZarvoVdsProviderAdmin, ProviderAdminClassFactory(),
                                             CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
                ::_exit(2);
            (void)!::write(ready[1], "r", 1);
            // Blocks until the parent closes its write end in stop().
            char c;
            (void)!::read(m_stop[0], &c, 1);
            // The exit status is 0 only if no module lock is left once the class is revoked, and 3
            // otherwise; _exit skips the forked copy of the test's static destructors.
            CoRevokeClassObject(cookie);
            ::_exit(OwnModuleLockCount() == 0 ? 0 : 3);
        }
        ::close(m_stop[0]);
        ::close(ready[1]);
        char c = 0;
        // The parent closed its own write end of ready just before this, so a child that dies
        // before writing gives end-of-file (0) instead of blocking forever.
        m_serving = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // Calling stop() again after an explicit stop() is harmless, because the pid has already been
    // cleared.
    ~ServedClass() { stop(); }
    ServedClass(const ServedClass&) = delete;
    ServedClass& operator=(const ServedClass&) = delete;
    bool serving() const { return m_serving; }
    // The function is const but still reaps the child, through the mutable pid. std::exchange
    // makes a second call return -1. A child killed by a signal reports 100 plus the signal
    // number, for example 111 for SIGSEGV (11), which keeps it apart from the child's own 0, 2 and
    // 3.
    int stop() const {
        if (m_pid <= 0) return -1;
        ::close(m_stop[1]);
        int status = 0;
        ::waitpid(std::exchange(m_pid, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

private:
    // The child's pid while it runs, otherwise -1; stop() sets it back to -1.
    mutable pid_t m_pid = -1;
    // The stop pipe: the parent keeps only index 1 and the child only index 0.
    int m_stop[2] = {-1, -1};
    bool m_serving = false;
};

// EXPECT rather than ASSERT, because the function returns a value; on failure it returns null and
// callers must check.
IZarvoVdsProviderAdmin* create() {
    IZarvoVdsProviderAdmin* admin = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ZarvoVdsProviderAdmin, nullptr, 23, IID_IZarvoVdsProviderAdmin,
                               reinterpret_cast<void**>(&admin)),
              S_OK);
    return admin;
}

// One record committed through an object of its own.
HRESULT commit(FILER_RECORD* record) {
    // Each commit goes through an object of its own, released at once, so no object outlives the
    // call.
    IZarvoVdsProviderAdmin* admin = create();
    if (!admin) return E_FAIL;
    // The list is an array of record pointers; the address of the single pointer makes an array of
    // one.
    const HRESULT hr = admin->CommitFilerList(0, 1, &record);
    admin->Release();
    return hr;
}

}  // namespace

TEST_F(ServiceAdmin, CheckFilerEntryAnswersForEachKindOfAppliance) {
    // The three appliances differ only in the release string they report.
    const e2e::Appliance current({"--release", "Zarvo Release 7.3.1: Mon Jan 12 10:00:00 PST 2009"});
    const e2e::Appliance old({"--release", "Zarvo Release 6.5:"});
    const e2e::Appliance fcOnly({"--release", "Zarvo Release 7.0.3:"});
    // An address where nothing accepts connections, used for the refused-port case.
    const std::string refused = e2e::Appliance::unused_address();
    const std::string pw = e2e::Appliance::kPassword;
    struct Case {
        const char* what;
        std::string dns, password;
        LONG type;
        HRESULT result, stored;
        std::string text;  // the stored text begins so
    };
    const Case cases[] = {
        {"login passes", current.address(), pw, 2, S_OK, S_OK, "<null>"},
        {"login refused (401)", current.address(), kSecret, 3, S_FALSE, static_cast<HRESULT>(0xC0042503u),
         "Invalid login/password combination supplied for subsystem \"" + current.address() + "\"."},
        {"unknown host", "no-such-host.invalid", pw, 2, S_FALSE, static_cast<HRESULT>(0xC0042502u),
         "Subsystem \"no-such-host.invalid\" is offline or unreachable."},
        {"refused port", refused, pw, 2, S_FALSE, static_cast<HRESULT>(0xC0042502u),
         "Subsystem \"" + refused + "\" is offline or unreachable."},
        {"release 6.5", old.address(), pw, 2, S_FALSE, static_cast<HRESULT>(0xC00402E3u), "The \"Zarvo Release 6.5:\" version of Zarvo running on \"" + old.address() + "\" filer is not supported."},
        {"7.0.3 as Fibre Channel", fcOnly.address(), pw, 2, S_OK, S_OK, "<null>"},
        {"7.0.3 as iSCSI", fcOnly.address(), pw, 3, S_FALSE, static_cast<HRESULT>(0xC0042505u),
         "Subsystem \"" + fcOnly.address() + "\" runs Zarvo 7.0.3.0, while iSCSI provider requires Zarvo 7.1 or later."},
    };
    for (const auto& c : cases) {
        // Created in-process, not through the socket, and fresh for each case, so the last error
        // comes from this case's check alone.
        CProviderAdmin* admin = CProviderAdmin::Create();
        const Check got = check(admin, c.dns, c.password, c.type);
        EXPECT_EQ(got.result, c.result) << c.what;
        EXPECT_EQ(got.stored, c.stored) << c.what;
        // Only a prefix is compared, since the stored text may continue past it.
        EXPECT_TRUE(starts_with(got.text, c.text)) << c.what << ": " << got.text;
        // GetLastError after the check gives the same error.
        HRESULT hr = 1;
        LPWSTR text = nullptr;
        EXPECT_EQ(admin->GetLastError(0, &hr, &text), S_OK);
        EXPECT_EQ(hr, c.stored) << c.what;
        CoTaskMemFree(text);
        admin->Release();
    }
    // Runs after every case, including the refused login that sent kSecret.
    EXPECT_EQ(traces().find(kSecret), std::string::npos);
}

TEST_F(ServiceAdmin, AnotherProcessUsesEveryMethodThroughTheSocket) {
    const e2e::Appliance sim({"--release", "Zarvo Release 7.3.1:"});
    // The class is served from a child process, so every object created below answers from that
    // process.
    const ServedClass server;
    ASSERT_TRUE(server.serving());
    const std::u16string dns = wide(sim.address()), user = u"root", pw = wide(kSecret);
    // A null key with the CHANGED flag asks the service to add a new record.
    FILER_RECORD add{nullptr, const_cast<LPWSTR>(dns.c_str()), const_cast<LPWSTR>(user.c_str()),
                     const_cast<LPWSTR>(pw.c_str()), 2, FILER_RECORD_CHANGED};
    EXPECT_EQ(commit(&add), S_OK);

    IZarvoVdsProviderAdmin* admin = create();
    ULONG count = 0;
    FILER_RECORD** loaded = nullptr;
    ASSERT_EQ(admin->LoadFilerList(0, &count, &loaded), S_OK);
    ASSERT_EQ(count, 1u);
    // 36 units is the length of a GUID written with hyphens and no braces.
    EXPECT_EQ(std::u16string(loaded[0]->wszKey).size(), 36u) << "the service gave the new record its key";
    EXPECT_EQ(std::u16string(loaded[0]->wszPassword), pw) << "the password crosses in clear to the allowed peer";
    admin->Release();

    admin = create();
    // kSecret is not the simulator's password, so this login is refused.
    const Check refused = check(admin, sim.address(), kSecret, 2);
    EXPECT_EQ(refused.result, S_FALSE);
    EXPECT_EQ(refused.stored, static_cast<HRESULT>(0xC0042503u));
    HRESULT hr = 0;
    LPWSTR text = nullptr;
    EXPECT_EQ(admin->GetLastError(0, &hr, &text), S_OK);
    EXPECT_EQ(hr, static_cast<HRESULT>(0xC0042503u));
    EXPECT_NE(text, nullptr);
    CoTaskMemFree(text);
    admin->Release();

    admin = create();
    // The first commit deletes the record by its key.
    loaded[0]->dwUpdateFlags = FILER_RECORD_DELETE;
    EXPECT_EQ(admin->CommitFilerList(0, 1, loaded), S_OK);
    // The flag is set again before the same record, whose key is now stale, is committed a second
    // time.
    loaded[0]->dwUpdateFlags = FILER_RECORD_DELETE;
    EXPECT_EQ(admin->CommitFilerList(0, 1, loaded), static_cast<HRESULT>(0xC0042501u)) << "a stale key";
    admin->Release();
    // Records are freed one by one with free_filer_record, and the array itself with
    // CoTaskMemFree.
    free_filer_record(loaded[0]);
    CoTaskMemFree(loaded);

    // Status 0 means the child's module lock count was zero, so every Release above reached the
    // server.
    EXPECT_EQ(server.stop(), 0) << "the server released every object";
    // The password crossed the socket in clear (checked above), but it must not appear in anything
    // written under the root.
    EXPECT_EQ(traces().find(kSecret), std::string::npos) << "no password in the trace, event log or registry";
}

// Text with a lone or reversed UTF-16 surrogate would be stored with U+FFFD in
// its place (a name the appliance does not have, a password it does not
// take): the socket refuses it in every field of a record, as it refuses a
// NUL, with the same error, and the stored list stays as it was.
TEST_F(ServiceAdmin, BrokenUtf16IsRefusedAsANulIsAndTheStoredListStaysUnchanged) {
    const ServedClass server;
    ASSERT_TRUE(server.serving());
    // A literal can hold only valid UTF-16, so broken texts are built with units() below.
    const std::u16string dns = u"filer-a.example", user = u"root", pw = wide(kSecret);
    FILER_RECORD add{nullptr, const_cast<LPWSTR>(dns.c_str()), const_cast<LPWSTR>(user.c_str()),
                     const_cast<LPWSTR>(pw.c_str()), 2, FILER_RECORD_CHANGED};
    ASSERT_EQ(commit(&add), S_OK);
    // The stored list, as a list of its records' four texts.
    const auto stored = [] {
        std::vector<std::vector<std::u16string>> list;
        IZarvoVdsProviderAdmin* reader = create();
        ULONG count = 0;
        FILER_RECORD** records = nullptr;
        if (!reader || FAILED(reader->LoadFilerList(0, &count, &records))) return list;
        for (ULONG i = 0; i < count; ++i) {
            list.push_back({records[i]->wszKey, records[i]->wszDnsName, records[i]->wszUserName,
                            records[i]->wszPassword});
            free_filer_record(records[i]);
        }
        CoTaskMemFree(records);
        reader->Release();
        return list;
    };
    const auto before = stored();
    ASSERT_EQ(before.size(), 1u);

    // Builds a string unit by unit, so an embedded 0 or a lone surrogate can be written, which a
    // u"" literal cannot hold.
    const auto units = [](std::initializer_list<char16_t> list) { return std::u16string(list); };
    const struct {
        const char* what;
        std::u16string text;
    } broken[] = {
        {"a lone high surrogate", units({u'a', char16_t(0xD800), u'b'})},
        {"a lone low surrogate", units({u'a', char16_t(0xDC00), u'b'})},
        {"a reversed pair", units({u'a', char16_t(0xDC00), char16_t(0xD800), u'b'})},
        {"a high surrogate at the end", units({u'a', u'b', char16_t(0xD83D)})},
    };
    const char* const fields[] = {"key", "name", "login", "password"};
    for (size_t field = 0; field < 4; ++field)
        for (const auto& b : broken) {
            // The stored record's texts are copied and exactly one field is replaced. The other
            // fields, including the stored key, stay as they were, so the commit aims at the
            // existing record.
            std::vector<std::u16string> texts = before[0];
            texts[field] = b.text;
            // data() of a non-const string gives the non-const pointers the record's fields take.
            FILER_RECORD changed{texts[0].data(), texts[1].data(), texts[2].data(), texts[3].data(), 2,
                                 FILER_RECORD_CHANGED};
            // 4 fields × 4 broken texts = 16 commits, each of which must be refused.
            EXPECT_EQ(commit(&changed), E_INVALIDARG) << fields[field] << ": " << b.what;
        }
    EXPECT_EQ(stored(), before);

    // The same refusal, byte by byte: a commit whose name holds a NUL, and
    // one whose name holds a lone surrogate, each answered E_INVALIDARG and
    // its connection closed.
    const auto frame = [](const std::vector<uint8_t>& payload) {
        // A frame is the payload's length as 4 little-endian bytes, then the payload: 20 payload
        // bytes are prefixed by 14 00 00 00.
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    };
    const auto put = [](std::vector<uint8_t>& to, uint32_t v) {
        // Writes a 32-bit value low byte first.
        for (int i = 0; i < 4; ++i) to.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // A text is a tag byte 1, its length in UTF-16 units rather than bytes, then each unit low
    // byte first: "a\0b" gives 01 03 00 00 00 followed by 6 bytes.
    const auto text = [&](std::vector<uint8_t>& to, const std::u16string& s) {
        to.push_back(1);
        put(to, static_cast<uint32_t>(s.size()));
        for (const char16_t unit : s) to.insert(to.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
    };
    const auto answer = [](int fd) {
        uint8_t reply[8] = {};
        // MSG_WAITALL waits for all 8 bytes; a short read or a closed connection gives -1, which
        // matches no expected result.
        if (::recv(fd, reply, 8, MSG_WAITALL) != 8) return HRESULT(-1);
        uint32_t hr = 0;
        // Bytes 4 to 7 of the reply hold the result.
        std::memcpy(&hr, reply + 4, 4);
        return static_cast<HRESULT>(hr);
    };
    // The first name holds a NUL and the second a lone low surrogate; both must be answered alike.
    for (const std::u16string& name : {units({u'a', 0, u'b'}), units({u'a', char16_t(0xDC00), u'b'})}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr was zeroed and at most size-1 bytes are copied, so the path stays NUL-terminated.
        std::strncpy(addr.sun_path, platform::local_server_socket().c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        // The server greets a new connection before any request.
        ASSERT_EQ(answer(fd), S_OK) << "the greeting";
        std::vector<uint8_t> made;
        put(made, 0);  // Create
        // The interface id is sent as the GUID's 16 raw bytes.
        const auto* iid = reinterpret_cast<const uint8_t*>(&IID_IZarvoVdsProviderAdmin);
        made.insert(made.end(), iid, iid + sizeof(GUID));
        const std::vector<uint8_t> create_frame = frame(made);
        ASSERT_EQ(::send(fd, create_frame.data(), create_frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(create_frame.size()));
        ASSERT_EQ(answer(fd), S_OK) << "the object";
        std::vector<uint8_t> commit;
        put(commit, 3);  // CommitFilerList, flags 0, one record
        put(commit, 0);
        put(commit, 1);
        commit.insert(commit.end(), {1, 1, 0});  // the array, the record, no key
        // After the presence bytes, the record's texts follow in field order: name, login,
        // password, then type and flags.
        text(commit, name);
        text(commit, user);
        text(commit, pw);
        put(commit, 2);
        put(commit, FILER_RECORD_CHANGED);
        const std::vector<uint8_t> commit_frame = frame(commit);
        ASSERT_EQ(::send(fd, commit_frame.data(), commit_frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(commit_frame.size()));
        EXPECT_EQ(answer(fd), E_INVALIDARG);
        char c = 0;
        // After refusing, the server closes the connection, so recv returns 0 at end-of-file, or
        // -1.
        EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "the connection is closed";
        ::close(fd);
    }
    // Neither byte-level refusal changed the stored list.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(server.stop(), 0) << "the server released every object";
}
