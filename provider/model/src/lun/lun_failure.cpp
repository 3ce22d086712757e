#include "lun_failure.h"

#include <filer/request_frame.h>
#include <hostlib/conversions.h>
#include <hostlib/trace.h>

namespace lun_failure {

namespace {

// Error information with this description and help context (null when none could be made).
IErrorInfo* MakeInfo(const std::u16string& description, DWORD helpContext) {
    ICreateErrorInfo* creator = nullptr;
    if (FAILED(CreateErrorInfo(&creator)) || !creator) return nullptr;
    std::u16string text = description;
    creator->SetDescription(text.data());
    creator->SetHelpContext(helpContext);
    IErrorInfo* info = nullptr;
    creator->QueryInterface(IID_PPV_ARGS(&info));
    creator->Release();
    return info;
}

void TrimEnd(std::u16string& text) {
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' ')) text.pop_back();
}

// Keeps what failed: the advice for the event log's reader (after a line end
// and a paragraph mark) would otherwise stand between two reasons.
void TrimLineEnd(std::u16string& text) {
    if (const size_t advice = text.find(u"\r\n\r"); advice != std::u16string::npos) text.resize(advice);
    TrimEnd(text);
}

}  // namespace

std::u16string DescriptionOf(IErrorInfo* info) {
    if (!info) return {};
    BSTR description = nullptr;
    info->GetDescription(&description);
    std::u16string text = description ? std::u16string(description) : std::u16string();
    SysFreeString(description);
    return text;
}

std::u16string CurrentReason() {
    IErrorInfo* info = nullptr;
    GetErrorInfo(0, &info);
    std::u16string text = DescriptionOf(info);
    if (info) info->Release();
    TrimEnd(text);
    return text;
}

FirstFailure::~FirstFailure() {
    if (m_info) m_info->Release();
}

bool FirstFailure::Take() {
    IErrorInfo* current = nullptr;
    GetErrorInfo(0, &current);
    if (!m_info) {
        m_info = current;
        // Taking it emptied the thread's slot: the thread still tells the same.
        SetErrorInfo(0, m_info);
    } else if (current) {
        SetErrorInfo(0, current);
        current->Release();
    }
    return m_info != nullptr;
}

void FirstFailure::AddUndoFailure(const std::u16string& left) {
    IErrorInfo* undo = nullptr;
    GetErrorInfo(0, &undo);
    std::u16string text = DescriptionOf(m_info);
    TrimLineEnd(text);
    std::u16string undoText = undo && undo != m_info ? DescriptionOf(undo) : std::u16string();
    TrimLineEnd(undoText);
    const std::u16string* parts[] = {&undoText, &left};
    for (const std::u16string* part : parts) {
        if (part->empty()) continue;
        // An appliance's reason ends with no full stop: the next sentence
        // would run on from it where the lines are shown as one.
        if (!text.empty() && std::u16string_view(u".!?:").find(text.back()) == std::u16string_view::npos) text += u'.';
        if (!text.empty()) text += u"\r\n";
        text += *part;
    }
    DWORD helpContext = 0;
    if (m_info) m_info->GetHelpContext(&helpContext);
    if (undo) undo->Release();
    if (IErrorInfo* combined = MakeInfo(text, helpContext)) {
        if (m_info) m_info->Release();
        m_info = combined;
    }
    SetErrorInfo(0, m_info);
}

void SetReason(const std::u16string& text) {
    IErrorInfo* info = MakeInfo(text, 0);
    SetErrorInfo(0, info);
    if (info) info->Release();
}

void Rephrase(std::u16string_view head, const std::u16string& lead, const std::u16string& name,
              const std::u16string& known) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return;
    std::u16string text = DescriptionOf(info);
    DWORD helpContext = 0;
    info->GetHelpContext(&helpContext);
    if (!head.empty() && std::u16string_view(text).starts_with(head)) text = lead + text.substr(head.size());
    for (size_t at = 0; !name.empty() && (at = text.find(name, at)) != std::u16string::npos; at += known.size())
        text.replace(at, name.size(), known);
    // Taken by the look, the reason is the thread's again whatever comes of it.
    IErrorInfo* rephrased = MakeInfo(text, helpContext);
    SetErrorInfo(0, rephrased ? rephrased : info);
    if (rephrased) rephrased->Release();
    info->Release();
}

void ReplaceUnreadable(const std::u16string& text) {
    constexpr std::u16string_view kLineEnd = u"\r\n";
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return;
    const std::u16string before = DescriptionOf(info);
    DWORD helpContext = 0;
    info->GetHelpContext(&helpContext);
    std::u16string after;
    for (size_t start = 0; start < before.size();) {
        size_t end = before.find(kLineEnd, start);
        end = end == std::u16string::npos ? before.size() : end + kLineEnd.size();
        const std::u16string_view line = std::u16string_view(before).substr(start, end - start);
        start = end;
        if (!fapi_unreadable_reply(line)) {
            after += line;
            continue;
        }
        trace_printf("unreadable reply: %s", WStringToString(line).c_str());
        after += text + (line.ends_with(kLineEnd) ? std::u16string(kLineEnd) : std::u16string());
    }
    // Taken by the look, the reason is the thread's again whatever comes of it.
    IErrorInfo* replaced = after != before ? MakeInfo(after, helpContext) : nullptr;
    SetErrorInfo(0, replaced ? replaced : info);
    if (replaced) replaced->Release();
    info->Release();
}

void FirstFailure::Restore() {
    if (m_info) SetErrorInfo(0, m_info);
}

}  // namespace lun_failure
