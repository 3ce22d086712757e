/*
 * Edits one appliance's DNS name, login, password and protocol on a private copy of the entry,
 * which the caller reads back through GetEntry after OK. OnInitDialog loads the copy into the
 * member strings and radios. Verify and OK both run SaveControls and then Validate before they
 * call the service or close. OnVerify records the entry a failed check saw, and OnOkButton uses
 * that record with m_warned to warn once before keeping refused credentials.
 */
#include "filer_details_dialog.h"

#include "admin_client.h"
#include "resource.h"

IMPLEMENT_DYNAMIC(CFilerDetailsDialog, CDialog)

BEGIN_MESSAGE_MAP(CFilerDetailsDialog, CDialog)
ON_BN_CLICKED(IDC_VERIFY, &CFilerDetailsDialog::OnVerify)
ON_BN_CLICKED(IDOK, &CFilerDetailsDialog::OnOkButton)
ON_BN_CLICKED(IDCANCEL, &CFilerDetailsDialog::OnCancelButton)
END_MESSAGE_MAP()

namespace {
constexpr int kMaxHost = 256;
constexpr int kMaxLogin = 64;
constexpr int kMaxPassword = 64;

// The icon of a result's severity bits (31 and 30).
UINT severity_icon(HRESULT hr) {
    // The index is the top two bits of the result: 0 and 1 give information, 2 a warning, 3 an
    // error. For example E_FAIL (0x80004005) gives 2, a warning, and kLoginRefused gives 3, an
    // error.
    constexpr UINT kIcons[] = {MB_ICONINFORMATION, MB_ICONINFORMATION, MB_ICONWARNING, MB_ICONERROR};
    return kIcons[(static_cast<uint32_t>(hr) >> 30) & 3u];
}

// The service's answer to a login the appliance refused.
constexpr HRESULT kLoginRefused = static_cast<HRESULT>(0xC0042503);

std::u16string TrimmedLineEnds(std::u16string text) {
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    return text;
}

bool SameCredentials(const CFilerEntry& a, const CFilerEntry& b) {
    return a.m_dnsName == b.m_dnsName && a.m_userName == b.m_userName && a.m_password == b.m_password &&
           a.m_type == b.m_type;
}
}  // namespace

CFilerDetailsDialog::CFilerDetailsDialog(const CFilerEntry& entry, CWnd* parent, Listed listed)
    : CDialog(IDD_FILER_DETAILS, parent), m_entry(entry), m_listed(std::move(listed)) {}

void CFilerDetailsDialog::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    // Each DDX_Text precedes its DDV_MaxChars. On loading, the limit is set after the text, so a
    // longer stored value is still shown. On saving, a value that is too long makes UpdateData
    // fail with the framework's own box.
    DDX_Text(pDX, IDC_HOST, m_strHost);
    DDV_MaxChars(pDX, m_strHost, kMaxHost);
    DDX_Text(pDX, IDC_LOGIN, m_strLogin);
    DDV_MaxChars(pDX, m_strLogin, kMaxLogin);
    DDX_Text(pDX, IDC_PASSWORD, m_strPassword);
    DDV_MaxChars(pDX, m_strPassword, kMaxPassword);
}

BOOL CFilerDetailsDialog::OnInitDialog() {
    // These are filled before CDialog::OnInitDialog, whose UpdateData(FALSE) puts them into the
    // edits. m_strUniqueId has no control and only carries the key through to SaveControls.
    m_strHost = CString(m_entry.m_dnsName);
    m_strLogin = CString(m_entry.m_userName);
    m_strPassword = CString(m_entry.m_password);
    CheckDlgButton(IDC_FIBRE_CHANNEL, m_entry.m_type == kTypeFibreChannel);
    CheckDlgButton(IDC_ISCSI, m_entry.m_type == kTypeIscsi);
    m_strUniqueId = CString(m_entry.m_key);
    return CDialog::OnInitDialog();
}

bool CFilerDetailsDialog::SaveControls() {
    if (!UpdateData(TRUE)) return false;
    m_entry.m_dnsName = m_strHost.str();
    m_entry.m_userName = m_strLogin.str();
    m_entry.m_password = m_strPassword.str();
    m_entry.m_key = m_strUniqueId.str();
    // The changed flag is set on every save, Verify included, even when nothing was edited.
    m_entry.m_flags |= FILER_RECORD_CHANGED;
    // With neither radio checked, as for a record of unknown type, the entry becomes iSCSI.
    m_entry.m_type = IsDlgButtonChecked(IDC_FIBRE_CHANNEL) ? kTypeFibreChannel : kTypeIscsi;
    return true;
}

bool CFilerDetailsDialog::Validate() {
    // The host is tested first, so with both fields empty only the DNS-name message is shown.
    const UINT missing = m_strHost.IsEmpty() ? IDS_NEED_DNS_NAME : m_strLogin.IsEmpty() ? IDS_NEED_USER_NAME : 0;
    if (!missing) return true;
    MessageBox(LoadStringResource(missing), LoadStringResource(IDS_APPLET_NAME), MB_ICONERROR);
    return false;
}

void CFilerDetailsDialog::OnVerify() {
    if (!SaveControls() || !Validate()) return;
    CString text;
    const HRESULT hr = m_entry.Verify(text);
    if (FAILED(hr)) {
        // A failure keeps a copy of the checked entry. Clearing m_warned below makes OK warn again
        // after each new check.
        m_failedVerify = m_entry;
    } else {
        m_failedVerify.reset();
    }
    m_warned = false;
    // The service's text sends the user to the configuration applet, which is
    // where they are: say what to do here.
    if (hr == kLoginRefused)
        text = CString(TrimmedLineEnds(text.str()) + u"\n\n" + LoadStringResource(IDS_CORRECT_HERE).str());
    MessageBox(text, LoadStringResource(IDS_APPLET_NAME), severity_icon(hr));
}

void CFilerDetailsDialog::OnOkButton() {
    if (!SaveControls() || !Validate()) return;
    // m_listed is empty when the caller passed none, and then the check is skipped.
    if (m_listed && m_listed(m_entry.m_dnsName)) {
        MessageBox(LoadStringResource(IDS_ALREADY_LISTED), LoadStringResource(IDS_APPLET_NAME), MB_ICONERROR);
        return;
    }
    // Credentials the last Verify refused are kept only when OK is pressed
    // again after the warning, with nothing changed meanwhile.
    if (m_failedVerify && SameCredentials(*m_failedVerify, m_entry) && !m_warned) {
        m_warned = true;
        MessageBox(LoadStringResource(IDS_NOT_VERIFIED), LoadStringResource(IDS_APPLET_NAME), MB_ICONWARNING);
        return;
    }
    CDialog::OnOK();
}

void CFilerDetailsDialog::OnCancelButton() { CDialog::OnCancel(); }
