#include <vdscmd/output.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <numeric>
#include <string_view>
#include <tuple>

#include <hostlib/com_error.h>
#include <platform/bstr.h>
#include <platform/errorinfo.h>
#include <platform/guid.h>
#include <platform/memory.h>
#include <platform/text.h>

namespace vdscmd {
namespace {

const std::map<HRESULT, const char*> kVdsTexts = {
    {VDS_E_NOT_SUPPORTED, "The operation is not supported by the object."},
    {VDS_E_PROVIDER_ALREADY_REGISTERED, "The provider is already registered."},
    {VDS_E_ANOTHER_CALL_IN_PROGRESS, "Another operation is in progress on this object."},
    {VDS_E_OBJECT_NOT_FOUND, "The object was not found."},
    {VDS_E_OPERATION_PENDING, "The operation is still in progress."},
    {VDS_E_CANCEL_TOO_LATE, "The operation can no longer be canceled."},
    {VDS_E_NOT_ENOUGH_SPACE, "There is not enough usable space for this operation."},
    {VDS_E_NOT_ENOUGH_DRIVE, "There are not enough usable drives for this operation."},
    {VDS_E_INVALID_OPERATION, "The requested operation is not valid."},
    {VDS_E_OBJECT_DELETED, "The object is no longer valid: its subsystem is not active."},
    {E_INVALIDARG, "One or more arguments are not valid."},
    {E_POINTER, "Invalid pointer."},
    {E_FAIL, "Unspecified error."},
    {E_OUTOFMEMORY, "Not enough memory."},
};

// What the reader can do about a failure whose text names none.
const std::map<HRESULT, const char*> kNextSteps = {
    {VDS_E_ANOTHER_CALL_IN_PROGRESS,
     "Wait for that operation to end ('vdsctl watch' shows it and when it finishes), then run the command again."},
};

bool IsSizeColumn(const std::string& column) { return column == "size" || column == "free"; }

std::string Cell(const OutputOptions& options, const std::string& column, const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    // A LUN's size or mask that was not read; elsewhere null is no value at all.
    if (value.is_null()) return column == "size" || column == "mask" ? "unknown" : "";
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    // A list (a LUN's mask) shows its first entry and how many more there are;
    // a group's few portals show whole.
    if (value.is_array()) {
        if (value.empty()) return "";
        if (column == "portals") {
            std::string all;
            for (const auto& entry : value) all += (all.empty() ? "" : ",") + Cell(options, column, entry);
            return all;
        }
        const std::string first = Cell(options, column, value.front());
        return value.size() == 1 ? first : first + " (+" + std::to_string(value.size() - 1) + " more)";
    }
    if (IsSizeColumn(column) && value.is_number_unsigned() && !options.bytes) return HumanSize(value.get<ULONGLONG>());
    return value.dump();
}

// The fields a row sorts by within its subsystem, read in place: a sort of
// thousands of rows compares them without copying a value.
struct SortFields {
    const Row* subsystem;
    const Row* name;
    const Row* id;

    auto Tied() const { return std::tie(*subsystem, *name, *id); }
};

// What stands for a row's name, the first of these it holds.
const char* const kNameFields[] = {"name", "address", "tag", "lun", "owner"};

SortFields SortFieldsOf(const Row& row) {
    static const Row kNoText = "";
    static const Row kNoName;
    const auto field = [&row](const char* name, const Row& absent) {
        const auto at = row.find(name);
        return at == row.end() ? &absent : &*at;
    };
    SortFields fields{field("subsystem", kNoText), &kNoName, field("id", kNoText)};
    for (const char* name : kNameFields)
        if (const auto at = row.find(name); at != row.end()) {
            fields.name = &*at;
            break;
        }
    return fields;
}

// Initiator names are the same whatever their case.
bool LessIgnoringCase(std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

void SortRows(std::vector<Row>& rows) {
    std::vector<SortFields> fields;
    fields.reserve(rows.size());
    for (const Row& row : rows) fields.push_back(SortFieldsOf(row));
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&fields](size_t a, size_t b) { return fields[a].Tied() < fields[b].Tied(); });
    std::vector<Row> sorted;
    sorted.reserve(rows.size());
    for (const size_t at : order) sorted.push_back(std::move(rows[at]));
    rows = std::move(sorted);
}

// The provider's list names an initiator once for each initiator group that holds it.
Row InitiatorList(const std::string& mask) {
    Row entries = Row::array();
    // The names taken so far, sorted, seen in place in the mask: a listing
    // makes this list for every LUN.
    std::vector<std::string_view> seen;
    const std::string_view text(mask);
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find(';', start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const auto at = std::lower_bound(seen.begin(), seen.end(), entry, LessIgnoringCase);
        if (at != seen.end() && !LessIgnoringCase(entry, *at)) continue;
        seen.insert(at, entry);
        entries.push_back(std::string(entry));
    }
    return entries;
}

void PrintTable(std::ostream& out, const OutputOptions& options, const std::vector<std::string>& columns,
                const std::vector<Row>& rows) {
    if (options.json) {
        // One document per line, the array written row by row rather than
        // copied whole into a document of its own first.
        out << '[';
        for (size_t at = 0; at < rows.size(); ++at) out << (at ? "," : "") << rows[at].dump();
        out << "]\n";
        return;
    }
    std::vector<size_t> widths;
    for (const std::string& column : columns) widths.push_back(column.size());
    // Every cell, row after row: the row's own text where its value is one,
    // else a text made here. `made` never grows past its room, so no text
    // in it moves while a cell sees it.
    std::vector<std::string> made;
    made.reserve(rows.size() * columns.size());
    std::vector<std::string_view> cells;
    cells.reserve(rows.size() * columns.size());
    for (const Row& row : rows)
        for (size_t i = 0; i < columns.size(); ++i) {
            const auto value = row.find(columns[i]);
            if (value == row.end())
                cells.emplace_back();
            else if (value->is_string())
                cells.push_back(value->get_ref<const std::string&>());
            else
                cells.push_back(made.emplace_back(Cell(options, columns[i], *value)));
            widths[i] = std::max(widths[i], cells.back().size());
        }
    std::string text;  // one line at a time, in one buffer
    const auto printLine = [&](const std::string_view* line) {
        text.clear();
        for (size_t i = 0; i < columns.size(); ++i) {
            text += line[i];
            if (i + 1 < columns.size()) text.append(widths[i] - line[i].size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        text += '\n';
        out << text;
    };
    std::vector<std::string> header;
    for (const std::string& column : columns) {
        std::string upper = column;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        header.push_back(upper);
    }
    const std::vector<std::string_view> headerCells(header.begin(), header.end());
    printLine(headerCells.data());
    for (size_t at = 0; at < rows.size(); ++at) printLine(cells.data() + at * columns.size());
}

std::string HumanSize(ULONGLONG bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof(text), "%" PRIu64 " B", static_cast<uint64_t>(bytes));
    else
        std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string Utf8(const WCHAR* text) { return text ? Utf8(std::u16string(text)) : std::string(); }

std::string Utf8(const std::u16string& text) { return platform::wide_to_utf8_lossy(text); }

std::string AddressText(const VDS_IPADDRESS& address) {
    if (address.type == VDS_IPT_IPV4) {
        const ULONG a = address.ipv4Address;
        return std::to_string((a >> 24) & 255) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    }
    return Utf8(address.wszTextAddress);
}

std::u16string Wide(const std::string& text) { return platform::utf8_to_wide_lossy(text); }

std::string IdText(const GUID& id) { return platform::guid_to_text(id); }

namespace {

// The description the failing call left as the thread's error information
// (taking it: it answers for that call only).
std::string TakeErrorDescription() {
    std::string message;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) message = Utf8(description);
        SysFreeString(description);
        info->Release();
    }
    return message;
}

std::string TableText(HRESULT hr, const std::vector<std::string>& inserts) {
    platform::MessageArgs args;
    for (const std::string& insert : inserts) args.items.emplace_back(Wide(insert));
    WCHAR* text = nullptr;
    get_message_text(hr, &text, &args);
    std::string message = Utf8(text);
    LocalFree(text);
    return message;
}

}  // namespace

namespace {

// A line that ends with no mark would run on into the next where the lines
// are read as one (watch, JSON): "Failed to set the volume offline" followed
// by the appliance's reason.
std::string EndSentences(const std::string& text) {
    std::string ended;
    ended.reserve(text.size() + 4);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && i > 0 && std::string_view(".!?:;,\n").find(text[i - 1]) == std::string_view::npos)
            ended += '.';
        ended += text[i];
    }
    return ended;
}

}  // namespace

std::string UnixLines(const std::string& text) {
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') lines += text[i];
        else if (i + 1 == text.size() || text[i + 1] != '\n') lines += '\n';  // a bare \r ends a line too
    }
    return lines;
}

void ForgetErrorInfo() { SetErrorInfo(0, nullptr); }

std::string MessageText(DWORD id, const std::vector<std::string>& inserts) { return TableText(static_cast<HRESULT>(id), inserts); }

void SetErrorDescription(const std::string& text) {
    ICreateErrorInfo* creator = nullptr;
    if (FAILED(CreateErrorInfo(&creator)) || !creator) return;
    std::u16string wide = Wide(text);
    creator->SetDescription(wide.data());
    IErrorInfo* info = nullptr;
    creator->QueryInterface(IID_PPV_ARGS(&info));
    creator->Release();
    SetErrorInfo(0, info);
    if (info) info->Release();
}

std::string ErrorText(HRESULT hr, const std::vector<std::string>& inserts) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(hr));
    // What the call reported (the appliance's reason, the names filled in)
    // says more than the fixed text of its code.
    std::string message = TakeErrorDescription();
    if (message.empty())
        if (auto known = kVdsTexts.find(hr); known != kVdsTexts.end()) message = known->second;
    if (message.empty()) message = TableText(hr, inserts);
    // The first paragraph says what failed; the rest (after a line end and a
    // paragraph mark) is advice for the event log's reader.
    if (const size_t advice = message.find("\r\n\r"); advice != std::string::npos) message.resize(advice);
    message = UnixLines(message);
    // The event log's reader may want the name of the management call's
    // family; a user of vdsctl gets what failed without it.
    for (size_t at = message.find("FAPI: "); at != std::string::npos; at = message.find("FAPI: ", at))
        if (at == 0 || message[at - 1] == '\n' || message[at - 1] == ' ')
            message.erase(at, 6);
        else
            at += 6;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    message = EndSentences(message);
    if (auto step = kNextSteps.find(hr); step != kNextSteps.end()) message += std::string(message.empty() ? "" : " ") + step->second;
    return std::string(code) + (message.empty() ? "" : ": " + message);
}

int ReportError(std::ostream& err, const std::string& what, HRESULT hr, const std::vector<std::string>& inserts) {
    return ReportFailure(err, what, ErrorText(hr, inserts));
}

int ReportFailure(std::ostream& err, const std::string& what, const std::string& text) {
    std::string lines = UnixLines(text);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    err << "vdsctl: " << what << " failed: " << lines << "\n";
    return kExitFailed;
}

namespace {
struct EventName {
    ULONG event;
    const char* target;
    const char* change;
};
const EventName kEvents[] = {
    {101, "subsystem", "arrive"},  {102, "subsystem", "depart"},   {151, "subsystem", "modify"},
    {103, "controller", "arrive"}, {104, "controller", "depart"},  {105, "drive", "arrive"},
    {106, "drive", "depart"},      {107, "drive", "modify"},       {108, "lun", "arrive"},
    {109, "lun", "depart"},        {110, "lun", "modify"},         {121, "port", "arrive"},
    {122, "port", "depart"},       {123, "portal", "arrive"},      {124, "portal", "depart"},
    {125, "portal", "modify"},     {126, "target", "arrive"},      {127, "target", "depart"},
    {128, "target", "modify"},     {129, "portal-group", "arrive"}, {130, "portal-group", "depart"},
    {131, "portal-group", "modify"},
};
}  // namespace

Row NotificationRow(const VDS_NOTIFICATION& notification) {
    ULONG event = 0;
    GUID id{};
    std::memcpy(&event, reinterpret_cast<const BYTE*>(&notification) + 8, sizeof(event));
    std::memcpy(&id, reinterpret_cast<const BYTE*>(&notification) + 12, sizeof(id));
    Row row;
    row["object"] = "unknown";
    row["event"] = std::to_string(event);
    for (const EventName& name : kEvents)
        if (name.event == event) {
            row["object"] = name.target;
            row["event"] = name.change;
        }
    row["id"] = IdText(id);
    return row;
}

std::string NotificationText(const VDS_NOTIFICATION& notification) {
    const Row row = NotificationRow(notification);
    return "notification: " + row["object"].get<std::string>() + " " + row["event"].get<std::string>() + " " +
           row["id"].get<std::string>();
}

}  // namespace vdscmd
