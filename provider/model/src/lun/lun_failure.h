#pragma once
// The reason of the step that failed, kept while the steps that undo it run:
// their own failures must not take its place, and when one of them leaves
// something behind the caller is told what and why, after the first reason.
#include <platform/errorinfo.h>

#include <string>
#include <string_view>

namespace lun_failure {

class FirstFailure {
public:
    FirstFailure() = default;
    ~FirstFailure();
    FirstFailure(const FirstFailure&) = delete;
    FirstFailure& operator=(const FirstFailure&) = delete;

    // Keeps the calling thread's error information unless one is kept
    // already; whether one is kept now.
    bool Take();
    // The kept reason followed by the thread's current one (the undo's) and
    // `left`, which says what stays behind; kept as the reason from now on.
    void AddUndoFailure(const std::u16string& left);
    // Makes the kept reason the calling thread's again (nothing kept: unchanged).
    void Restore();

private:
    IErrorInfo* m_info = nullptr;  // one reference, owned
};

// The description of error information ("" for none).
std::u16string DescriptionOf(IErrorInfo* info);

// The calling thread's reason, taken from it, without the line ends it
// closes with: to go inside another.
std::u16string CurrentReason();

// Leaves `text` as the calling thread's error information.
void SetReason(const std::u16string& text);

// Each line of the calling thread's reason that carries the client library's
// words for a reply it could not read (not XML, not the management API's
// envelope, a value of no known form) becomes `text`; the trace keeps them.
void ReplaceUnreadable(const std::u16string& text);

// Rewrites the calling thread's reason for the caller's reader: a `head` it
// begins with becomes `lead`, and each `name` in it becomes `known`.
void Rephrase(std::u16string_view head, const std::u16string& lead, const std::u16string& name = {},
              const std::u16string& known = {});

}  // namespace lun_failure
