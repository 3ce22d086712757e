#pragma once
// "Subsystem Credentials": enters or edits one appliance.
#include <functional>
#include <optional>
#include <string>

#include <ui/afxwin.h>

#include "filer_entry.h"

class CFilerDetailsDialog : public CDialog {
    DECLARE_DYNAMIC(CFilerDetailsDialog)
public:
    // True when another entry of the list already has this DNS name or address.
    using Listed = std::function<bool(const std::u16string& dnsName)>;
    explicit CFilerDetailsDialog(const CFilerEntry& entry, CWnd* parent = nullptr, Listed listed = {});
    const CFilerEntry& GetEntry() const { return m_entry; }

    BOOL OnInitDialog() override;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    // Controls into the entry; false when a value does not fit its edit.
    bool SaveControls();
    bool Validate();
    void OnVerify();
    void OnOkButton();
    void OnCancelButton();

private:
    CString m_strHost;
    CString m_strLogin;
    CString m_strPassword;
    CString m_strUniqueId;
    CFilerEntry m_entry;
    Listed m_listed;
    // The entry as the last Verify that failed saw it: OK asks once before
    // keeping credentials the appliance refused.
    std::optional<CFilerEntry> m_failedVerify;
    bool m_warned = false;

    DECLARE_MESSAGE_MAP()
};
