// Queueing work on the San's worker and running one item under the San lock.
#include <model/zarvo_san.h>

#include <model/appliance_contact.h>
#include <model/filer_object_container.h>

#include <hostlib/autolock.h>
#include <hostlib/trace.h>
#include <hostlib/wformat.h>
#include <platform/vds.h>

#include "../lun/lun_failure.h"

namespace {

constexpr char16_t kObjectGone[] =
    u"The %s is no longer on the appliance: the subsystem's latest reading does not hold it, so the work queued "
    u"for it did not run.";

// The kinds of object that run queued work, as a reason names them.
const char16_t* KindName(VDS_OBJECT_TYPE kind) {
    switch (kind) {
        case VDS_OT_LUN: return u"LUN";
        case VDS_OT_TARGET: return u"iSCSI target";
        case VDS_OT_PORTAL_GROUP: return u"portal group";
        default: return u"object";
    }
}

}  // namespace

HRESULT ZarvoSan::QueueWork(WorkItem item) {
    trace_printf("ZarvoSan::QueueWork");
    if (!m_pWorkerThread) {
        // Before the first refresh there is no worker to run it.
        trace_printf("ZarvoSan::QueueWork(): %s", "no worker thread");
        return E_UNEXPECTED;
    }
    return m_pWorkerThread->QueueWork(std::move(item));
}

HRESULT ZarvoSan::DoWork(WorkItem& item) {
    TraceScope scope("ZarvoSan::DoWork");
    AutoLock lock(&m_lock);
    BeginOperation();
    HRESULT result;
    // Looked up now, in the reading that is live: a reading since the item was
    // queued has replaced (and a later one deleted) the object it was queued on.
    ZarvoWork* work = item.kind == VDS_OT_SUB_SYSTEM ? nullptr : m_pContainer->FindWork(item.kind, item.id);
    if (item.kind == VDS_OT_SUB_SYSTEM) {
        result = ReadSubSystem(item.over);
        CompleteWorkItem(item, result);
    } else if (work && work->AwaitsWork(item.type)) {
        const ContactWatch watch(m_applianceHost);
        result = work->DoWork(item.type, item.value, item.request, item.async);
        NoteContact(watch);
        // Before the lock goes: the caller's reading back finds the listing true.
        FollowAppliance();
    } else {
        result = VDS_E_OBJECT_DELETED;
        trace_printf("ZarvoWork Object is not valid, Result is set to %0lx ", trace_code(result));
        // A LUN is named as its caller saw it.
        std::u16string what = KindName(item.kind);
        if (item.kind == VDS_OT_LUN && !item.request.seen.path.empty()) what += u" '" + item.request.seen.path + u"'";
        lun_failure::SetReason(hostlib::wsprintf_typed(kObjectGone, what));
        // Nothing was done: nothing arrives, departs or changes.
        if (auto* async = dynamic_cast<ZarvoAsync*>(item.async)) async->SetNotifications(nullptr);
        CompleteWorkItem(item, result);
    }
    // Through 32 bits first: a failure code widened with its sign would print 16 digits.
    trace_printf("ZarvoSan::DoWork(): returning %08lX", trace_code(result));
    return result;
}
