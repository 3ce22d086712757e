/*
 * Serves a WMI namespace parsed from the JSON file that SANPROV_WMI_FIXTURE names, and keeps a log
 * of the calls handed to log_call. connect parses that file into a WmiNamespace. Each class in it
 * has its instances, a class object built from their properties, its declared methods and its
 * injected failures. The namespace is cached process-wide until the file's path or text changes or
 * wmi_reset drops it. enumerate and get_object hand out clones, and put_instance stores a clone,
 * all under the namespace's lock, so only put_instance changes what later connects see.
 */
#include "wmi_namespace.h"

#include <platform/text.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform::wmi {

namespace {

std::u16string wide(std::string_view text) { return utf8_to_wide_lossy(text); }
std::string narrow(std::u16string_view text) { return wide_to_utf8_lossy(text); }

// put_instance looks instances up by this key, whatever key a path names.
constexpr std::u16string_view kKey = u"InstanceName";

struct ObjectPath {
    std::u16string className;
    std::u16string key;  // empty for a class path
    std::u16string value;
};

// "Class", or "Class.Key=\"text\"" with \\ and \" escaped inside the quotes,
// or "Class.Key=value".
bool parse_path(std::u16string_view path, ObjectPath& out) {
    // The first dot ends the class name, so a class name cannot hold a dot, and a path that starts
    // with a dot fails. The quoted branch appends to out.value, so out must arrive empty, as the
    // fresh ObjectPath of each caller here does.
    const size_t dot = path.find(u'.');
    out.className = std::u16string(path.substr(0, dot));
    if (out.className.empty()) return false;
    if (dot == std::u16string_view::npos) return true;
    const std::u16string_view rest = path.substr(dot + 1);
    const size_t eq = rest.find(u'=');
    if (eq == std::u16string_view::npos || eq == 0) return false;
    out.key = std::u16string(rest.substr(0, eq));
    std::u16string_view value = rest.substr(eq + 1);
    // An unquoted value is taken as it stands, so "Class.Key=" parses with an empty value.
    if (value.empty() || value.front() != u'"') {
        out.value = std::u16string(value);
        return true;
    }
    // A backslash keeps whatever character follows it, so the quoted text Root\\MPIO\\0000_0 gives
    // Root\MPIO\0000_0. The closing quote must be the last character of the path.
    for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            out.value += value[++i];
        } else if (value[i] == u'"') {
            return i + 1 == value.size();
        } else {
            out.value += value[i];
        }
    }
    return false;  // no closing quote
}

// The one parsed namespace shared by every connect, with the path and text it came from. Because
// connect reparses only when either differs, put_instance changes survive a reconnect to an
// unchanged file.
struct ServedFixture {
    std::mutex lock;
    std::string path;
    std::string text;
    std::shared_ptr<WmiNamespace> served;
};

ServedFixture& served_fixture() {
    // Never deleted, so the object stays valid to the end of the process.
    static ServedFixture* const fixture = new ServedFixture;
    return *fixture;
}

// The latest calls only: a service asks at every refresh for as long as it
// runs.
struct CallLog {
    // Past this many entries log_call drops the oldest: 4097 calls keep calls 2 to 4097.
    static constexpr size_t kBound = 4096;
    std::mutex lock;
    std::deque<WmiLogEntry> entries;
};

CallLog& call_log() {
    static CallLog* const log = new CallLog;
    return *log;
}

// Fails only when the file cannot be opened, so an empty file yields empty text.
bool read_file(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// "\\.\root\wmi" and "root\wmi" name the same namespace.
std::u16string_view local_name(std::u16string_view name) {
    constexpr std::u16string_view kLocal = u"\\\\.\\";
    return name.starts_with(kLocal) ? name.substr(kLocal.size()) : name;
}

}  // namespace

// The integer listed under the call's name in the class's "fail" object, or S_OK when the name is
// absent. Callers return any non-zero value as an injected failure.
HRESULT WmiClass::failure(const char* call) const {
    return failures.contains(call) ? static_cast<HRESULT>(failures[call].get<int64_t>()) : S_OK;
}

// json::parse throws on malformed text, and connect turns that into WBEM_E_FAILED. The namespace
// name defaults to root\wmi.
std::shared_ptr<WmiNamespace> WmiNamespace::parse(const std::string& text) {
    const json fixture = json::parse(text);
    auto served = std::make_shared<WmiNamespace>();
    served->m_name = wide(fixture.value("namespace", std::string("root\\wmi")));
    const json classes = fixture.value("classes", json::object());
    for (const auto& [name, definition] : classes.items()) {
        WmiClass cls;
        cls.name = wide(name);
        ComRef<WmiObject> shape = WmiObject::create(cls.name, WmiObject::Kind::Instance);
        for (const json& instance : definition.value("instances", json::array())) {
            cls.instances.push_back(WmiObject::from_json(instance, cls.name));
            shape->add_properties_of(*cls.instances.back().get());
        }
        cls.methods = definition.value("methods", json::object());
        cls.classObject = shape->class_of(cls.methods);
        cls.failures = definition.value("fail", json::object());
        served->m_classes.push_back(std::move(cls));
    }
    return served;
}

// Callers hold m_lock. When two names differ only in case, the class defined first wins.
WmiClass* WmiNamespace::find_class(std::u16string_view name) {
    for (WmiClass& cls : m_classes)
        if (equal_wide_nocase(cls.name, name)) return &cls;
    return nullptr;
}

// Instances without the key as text are skipped. The returned pointer points into cls.instances,
// so it is usable only under the lock and while the vector is not resized.
ComRef<WmiObject>* WmiNamespace::find_instance(WmiClass& cls, std::u16string_view key, std::u16string_view value) {
    for (ComRef<WmiObject>& instance : cls.instances) {
        std::u16string text;
        if (instance->text_of(key, text) && equal_wide_nocase(text, value)) return &instance;
    }
    return nullptr;
}

// Appends clones to copies, so a caller's changes never reach the namespace. nextFailure gets the
// injected "Next" result, S_OK when none, for the caller to apply later.
HRESULT WmiNamespace::enumerate(std::u16string_view className, std::vector<ComRef<WmiObject>>& copies,
                                HRESULT& nextFailure) {
    std::lock_guard guard(m_lock);
    WmiClass* cls = find_class(className);
    if (!cls) return WBEM_E_INVALID_CLASS;
    if (const HRESULT hr = cls->failure("CreateInstanceEnum")) return hr;
    nextFailure = cls->failure("Next");
    for (const ComRef<WmiObject>& instance : cls->instances) copies.push_back(instance->clone());
    return WBEM_S_NO_ERROR;
}

// The path is parsed before the lock is taken. A path without a key yields a clone of the class
// object.
HRESULT WmiNamespace::get_object(std::u16string_view path, ComRef<WmiObject>& object) {
    ObjectPath parsed;
    if (!parse_path(path, parsed)) return WBEM_E_INVALID_OBJECT_PATH;
    std::lock_guard guard(m_lock);
    WmiClass* cls = find_class(parsed.className);
    if (!cls) return WBEM_E_INVALID_CLASS;
    if (const HRESULT hr = cls->failure("GetObject")) return hr;
    if (parsed.key.empty()) {
        object = cls->classObject->clone();
        return WBEM_S_NO_ERROR;
    }
    ComRef<WmiObject>* instance = find_instance(*cls, parsed.key, parsed.value);
    if (!instance) return WBEM_E_NOT_FOUND;
    object = (*instance)->clone();
    return WBEM_S_NO_ERROR;
}

// Updates only: an instance whose InstanceName matches no stored one gets WBEM_E_NOT_FOUND and is
// not added.
HRESULT WmiNamespace::put_instance(const WmiObject& instance) {
    if (instance.kind() != WmiObject::Kind::Instance) return WBEM_E_INVALID_PARAMETER;
    std::u16string key;
    if (!instance.text_of(kKey, key)) return WBEM_E_INVALID_PARAMETER;
    std::lock_guard guard(m_lock);
    WmiClass* cls = find_class(instance.class_name());
    if (!cls) return WBEM_E_INVALID_CLASS;
    if (const HRESULT hr = cls->failure("PutInstance")) return hr;
    ComRef<WmiObject>* stored = find_instance(*cls, kKey, key);
    if (!stored) return WBEM_E_NOT_FOUND;
    *stored = instance.clone();
    return WBEM_S_NO_ERROR;
}

// The first failing check decides the result, in this order: path, class, injected failure, the
// instance the path names (skipped for a class path), method, inputs, then the method's own "fail"
// code.
HRESULT WmiNamespace::exec_method(std::u16string_view path, std::u16string_view method, WmiObject* in,
                                  ComRef<WmiObject>& out) {
    ObjectPath parsed;
    if (!parse_path(path, parsed)) return WBEM_E_INVALID_OBJECT_PATH;
    std::lock_guard guard(m_lock);
    WmiClass* cls = find_class(parsed.className);
    if (!cls) return WBEM_E_INVALID_CLASS;
    if (const HRESULT hr = cls->failure("ExecMethod")) return hr;
    if (!parsed.key.empty() && !find_instance(*cls, parsed.key, parsed.value)) return WBEM_E_NOT_FOUND;

    const std::string name = narrow(method);
    if (!cls->methods.contains(name)) return WBEM_E_INVALID_METHOD;
    const json& definition = cls->methods[name];
    // Every declared input must come with a value.
    const json declared = definition.value("in", json::array());
    const json given = in ? in->to_json() : json::object();
    // "in" may be a list of names or a map of names to types, as in {"DsmPathId": "uint32"}; for a
    // map, items() yields each name as the index. An input given as null counts as missing.
    for (const auto& [index, entry] : declared.items()) {
        const std::string input = declared.is_array() ? entry.get<std::string>() : index;
        if (!given.contains(input) || given[input].is_null()) return WBEM_E_INVALID_METHOD_PARAMETERS;
    }
    if (definition.contains("fail")) return static_cast<HRESULT>(definition["fail"].get<int64_t>());
    // Without "out", the caller gets {ReturnCode: 0}; an explicit null leaves out untouched.
    const json outputs = definition.value("out", json{{"ReturnCode", 0}});
    if (!outputs.is_null()) out = WmiObject::from_json(outputs, u"__PARAMETERS");
    return WBEM_S_NO_ERROR;
}

// The variable is read on every call, so the file can change between connects. A failed parse
// drops the cache, while a namespace mismatch keeps the newly parsed namespace cached.
HRESULT connect(std::u16string_view namespaceName, std::shared_ptr<WmiNamespace>& served) {
    const char* path = std::getenv("SANPROV_WMI_FIXTURE");
    std::string text;
    if (!path || !*path || !read_file(path, text)) return WBEM_E_UNREACHABLE;
    ServedFixture& fixture = served_fixture();
    std::lock_guard guard(fixture.lock);
    if (!fixture.served || fixture.path != path || fixture.text != text) {
        try {
            fixture.served = WmiNamespace::parse(text);
        } catch (const std::exception&) {
            fixture.served.reset();
            return WBEM_E_FAILED;
        }
        fixture.path = path;
        fixture.text = std::move(text);
    }
    if (!equal_wide_nocase(local_name(namespaceName), local_name(fixture.served->name())))
        return WBEM_E_INVALID_NAMESPACE;
    served = fixture.served;
    return WBEM_S_NO_ERROR;
}

// The file gets one JSON line per call; if it cannot be opened, only that line is lost, and the
// entry is still kept in memory.
void log_call(const char* call, std::u16string_view target, const json& detail, HRESULT result) {
    WmiLogEntry entry{call, narrow(target), detail.is_null() ? std::string() : detail.dump(), result};
    if (const char* path = std::getenv("SANPROV_WMI_LOG"); path && *path) {
        const json line = {{"call", entry.call}, {"target", entry.target}, {"detail", detail}, {"result", result}};
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.dump().c_str());
            std::fclose(f);
        }
    }
    CallLog& log = call_log();
    std::lock_guard guard(log.lock);
    log.entries.push_back(std::move(entry));
    while (log.entries.size() > CallLog::kBound) log.entries.pop_front();
}

}  // namespace platform::wmi

namespace platform {

std::vector<WmiLogEntry> wmi_log() {
    wmi::CallLog& log = wmi::call_log();
    std::lock_guard guard(log.lock);
    return {log.entries.begin(), log.entries.end()};
}

// Dropping the cache makes the next connect reparse, which discards put_instance changes. The two
// locks are taken one after the other, never together.
void wmi_reset() {
    {
        wmi::CallLog& log = wmi::call_log();
        std::lock_guard guard(log.lock);
        log.entries.clear();
    }
    wmi::ServedFixture& fixture = wmi::served_fixture();
    std::lock_guard guard(fixture.lock);
    fixture.served.reset();
    fixture.path.clear();
    fixture.text.clear();
}

}  // namespace platform
