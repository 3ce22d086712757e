/*
 * Sets, per thread and for one scope, the event whose signal asks a record pass to stop; nested
 * scopes restore the one before.
 */
#include <model/record_pass_stop.h>

namespace record_pass_stop {
namespace {

thread_local HANDLE t_stopEvent = nullptr;

}  // namespace

StopsWith::StopsWith(HANDLE stopEvent) : m_previous(t_stopEvent) { t_stopEvent = stopEvent; }

StopsWith::~StopsWith() { t_stopEvent = m_previous; }

bool Asked() {
    // Polls without waiting; a null or invalid handle means no stop is ever asked.
    return t_stopEvent && t_stopEvent != INVALID_HANDLE_VALUE && WaitForSingleObject(t_stopEvent, 0) == WAIT_OBJECT_0;
}

}  // namespace record_pass_stop
