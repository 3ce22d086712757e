#pragma once
// A LUN of an iSCSI subsystem: masking by one initiator group per initiator
// node name, and the association with the subsystem's target.
#include <model/lun.h>

class ZarvoLunIscsi : public ZarvoLun {
public:
    ZarvoLunIscsi(FilerObjectContainer* container, const GUID& targetId, const GUID& id, LONG type, ULONGLONG size);

    HRESULT SetDefaults(const fapi_lun_info_t* record) override;
    HRESULT LunDelete() override;
    HRESULT LunAttach(const std::u16string& mask) override;
    HRESULT LunDetach(const std::u16string& mask) override;
    bool TakesMask(const std::u16string& list) const override { return list != u"*"; }

protected:
    const char* ClassName() const override { return "ZarvoLunIscsi"; }
    bool RescansHost() const override { return false; }

private:
    GUID m_targetId;
};
