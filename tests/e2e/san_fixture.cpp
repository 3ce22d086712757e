/*
 * Builds the fixture's San against the simulated appliance and takes it down again, and supplies
 * two helpers: one waits out a completion object, the other reads the thread's error information
 * as text. SetUp points the sysfs root at an empty tree, lets a subclass change the appliance,
 * initializes the San and then clears what that first reading announced.
 */
#include "san_fixture.h"

#include <cstdlib>

#include <model/async.h>

#include <hostlib/conversions.h>
#include <platform/errorinfo.h>

namespace subsystem_e2e {

void FcSanTest::SetUp() {
    m_sysfs = std::filesystem::path(root_.path()) / "sys";
    std::filesystem::create_directories(m_sysfs / "class/scsi_host");
    ::setenv("SANPROV_SYSFS_ROOT", m_sysfs.c_str(), 1);
    BeforeReading();
    san_ = std::make_unique<ZarvoSan>();
    san_->SetNotifier(&notifier_);
    // The third argument is true only for the Fibre Channel protocol, so an iSCSI subclass
    // initializes the same appliance with it false.
    ASSERT_EQ(san_->Initialize(record_for(sim_.address(), Protocol()), Protocol(), Protocol() == FILER_TYPE_FCP), S_OK);
    notifier_.clear();
}

void FcSanTest::TearDown() {
    san_.reset();
    ::unsetenv("SANPROV_SYSFS_ROOT");
}

HRESULT FcSanTest::Finish(ZarvoAsync* async, GUID* id) {
    if (!async) return E_POINTER;
    HRESULT result = E_FAIL;
    GUID done{};
    async->Wait(&result, &done);
    if (id) *id = done;
    // The completion object is released whatever Wait produced, so the caller must not touch it
    // afterwards.
    async->Release();
    return result;
}

std::string error_info_text() {
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object, so a second call finds none; a failed
    // call or no object both give an empty string.
    if (GetErrorInfo(0, &info) != S_OK || !info) return "";
    BSTR description = nullptr;
    info->GetDescription(&description);
    std::string text = description ? WStringToString(description) : "";
    SysFreeString(description);
    info->Release();
    return text;
}

}  // namespace subsystem_e2e
