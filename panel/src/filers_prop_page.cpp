/*
 * Shows the service's appliance list in a list control and turns Add, Remove, Details and
 * double-click into changes to the CFilerList the page holds. The changes stay local until
 * SaveList commits them. Each row carries its record's key as item data, and the handlers map the
 * selected row back to its record through SelectedKey and Find. Every change calls SetModified so
 * the sheet can apply it.
 */
#include "filers_prop_page.h"

#include <numeric>

#include "admin_client.h"
#include "filer_details_dialog.h"
#include "resource.h"

IMPLEMENT_DYNCREATE(CFilersPropPage, CPropertyPage)

BEGIN_MESSAGE_MAP(CFilersPropPage, CPropertyPage)
ON_BN_CLICKED(IDC_ADD, &CFilersPropPage::OnAdd)
ON_BN_CLICKED(IDC_REMOVE, &CFilersPropPage::OnRemove)
ON_BN_CLICKED(IDC_DETAILS, &CFilersPropPage::OnDetails)
ON_NOTIFY(NM_DBLCLK, IDC_FILER_LIST, &CFilersPropPage::OnDblclkList)
END_MESSAGE_MAP()

namespace {
struct Column {
    UINT title;  // 0: none
    // A column's share of the list width among the shown columns; hidden columns are never
    // inserted.
    int weight;
    bool shown;
};
// Name, Type, and the hidden Login Name, Password, Unique ID and one more.
constexpr Column kColumns[] = {
    {IDS_COLUMN_NAME, 2, true},         {IDS_COLUMN_TYPE, 1, true},      {IDS_COLUMN_LOGIN, 0, false},
    {IDS_COLUMN_PASSWORD, 0, false},    {IDS_COLUMN_UNIQUE_ID, 0, false}, {0, 0, false},
};

UINT type_string(LONG type) {
    return type == kTypeFibreChannel ? IDS_TYPE_FIBRE_CHANNEL : type == kTypeIscsi ? IDS_TYPE_ISCSI : IDS_TYPE_UNKNOWN;
}
}  // namespace

std::vector<int> ColumnWidths(int clientWidth) {
    const int sum = std::accumulate(std::begin(kColumns), std::end(kColumns), 0,
                                    [](int s, const Column& c) { return c.shown ? s + c.weight : s; });
    // For example, a 301-pixel client area: weights 2 and 1 give sum 3 and unit 100, so the widths
    // are 200 and 100. The last then becomes 301 - 100 * 2 = 101, and the widths add up to the
    // full width.
    const int unit = clientWidth / sum;
    std::vector<int> widths;
    int lastWeight = 0;
    for (const auto& c : kColumns) {
        if (!c.shown) continue;
        widths.push_back(unit * c.weight);
        lastWeight = c.weight;
    }
    // The last shown column takes what the division left over.
    widths.back() = clientWidth - unit * (sum - lastWeight);
    return widths;
}

CFilersPropPage::CFilersPropPage() : CPropertyPage(IDD_FILERS) {}

void CFilersPropPage::DoDataExchange(CDataExchange* pDX) {
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_FILER_LIST, m_listCtrl);
}

BOOL CFilersPropPage::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    m_listCtrl.SetExtendedStyle(m_listCtrl.GetExtendedStyle() | LVS_EX_FULLROWSELECT);

    RECT client;
    m_listCtrl.GetClientRect(&client);
    const std::vector<int> widths = ColumnWidths(client.right - client.left);
    // i is the index in kColumns, so the shown Name and Type become columns 0 and 1, the subitems
    // SetRow writes. widths is indexed by shown columns only.
    for (int i = 0, shown = 0; i < static_cast<int>(std::size(kColumns)); ++i)
        if (kColumns[i].shown)
            m_listCtrl.InsertColumn(i, LoadStringResource(kColumns[i].title), LVCFMT_LEFT, widths[shown++]);

    CString text;
    // A failed load is shown, and the page still fills and opens with whatever Records holds.
    if (FAILED(m_filerList.Load(text))) ShowError(text);

    m_listCtrl.DeleteAllItems();
    // Each record is passed with -1 so that RowFor places it; records arriving in key order each
    // go to the end.
    for (const auto& [key, record] : m_filerList.Records()) SetRow(*record, key, -1);
    // Also enables or disables Remove and Details, including for an empty list.
    SelectRow(0);
    return TRUE;
}

// Rows stand in the order the service keeps its list (by record key), so a
// row has the same place before and after a commit and the next opening.
int CFilersPropPage::RowFor(const FILER_RECORD& record) {
    // A record without a key sorts as the empty string, ahead of the others.
    const std::u16string_view key = record.wszKey ? record.wszKey : u"";
    // From the end: a list loaded in the service's order appends each row.
    int row = m_listCtrl.GetItemCount();
    // For example, rows keyed "a" and "c" with "b" to insert: row starts at 2, "c" > "b" moves it
    // to 1, and "a" <= "b" stops it, so "b" goes at 1. An equal key also stops the scan, so the
    // new row goes after it, and so does a row whose key Find no longer knows.
    for (; row > 0; --row) {
        const FILER_RECORD* other = m_filerList.Find(static_cast<ULONG>(m_listCtrl.GetItemData(row - 1)));
        if (!other || std::u16string_view(other->wszKey ? other->wszKey : u"") <= key) break;
    }
    return row;
}

bool CFilersPropPage::Listed(const std::u16string& dnsName, ULONG except) const {
    // Only ASCII A-Z is folded, so "Filer7" matches "filer7" but other letters must match exactly.
    const auto fold = [](std::u16string_view text) {
        std::u16string folded(text);
        for (char16_t& c : folded)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        return folded;
    };
    const std::u16string wanted = fold(dnsName);
    // The record being edited (except) and records marked for deletion do not count. A removed
    // name can therefore be added again, and Details can keep a record's own name.
    for (const auto& [key, record] : m_filerList.Records())
        if (key != except && record->dwUpdateFlags != FILER_RECORD_DELETE && record->wszDnsName &&
            fold(record->wszDnsName) == wanted)
            return true;
    return false;
}

int CFilersPropPage::SetRow(const FILER_RECORD& record, ULONG key, int row) {
    // A row past the end counts as new. A new row gets its key as item data. An existing row keeps
    // its data and its place, and only its text changes.
    if (row == -1 || row >= m_listCtrl.GetItemCount()) {
        row = m_listCtrl.InsertItem(RowFor(record), record.wszDnsName);
        m_listCtrl.SetItemData(row, key);
    } else {
        m_listCtrl.SetItemText(row, 0, record.wszDnsName);
    }
    m_listCtrl.SetItemText(row, 1, LoadStringResource(type_string(record.hwpType)));
    return row;
}

void CFilersPropPage::SelectRow(int row) {
    const int count = m_listCtrl.GetItemCount();
    if (count > 0) {
        // Item -1 clears the state on every row first, so only one row stays selected.
        m_listCtrl.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED);
        // After the last row is removed, the old index equals the count and is pulled back to the
        // new last row.
        if (row >= count) row = count - 1;
        m_listCtrl.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        m_listCtrl.EnsureVisible(row, FALSE);
    }
    for (int id : {IDC_REMOVE, IDC_DETAILS})
        if (CWnd* button = GetDlgItem(id)) button->EnableWindow(count > 0);
}

void CFilersPropPage::ShowError(const CString& text) {
    MessageBox(text, LoadStringResource(IDS_APPLET_NAME), MB_ICONERROR);
}

bool CFilersPropPage::SelectedKey(int& row, ULONG& key) {
    row = m_listCtrl.GetNextItem(-1, LVNI_SELECTED);
    // Item data of -1, or data wider than 32 bits, is treated like having no row selected.
    const DWORD_PTR data = row < 0 ? static_cast<DWORD_PTR>(-1) : m_listCtrl.GetItemData(row);
    if (row < 0 || data == static_cast<DWORD_PTR>(-1) || data > 0xFFFFFFFFu) {
        MessageBox(LoadStringResource(IDS_SELECT_SUBSYSTEM), LoadStringResource(IDS_APPLET_NAME), MB_ICONWARNING);
        return false;
    }
    key = static_cast<ULONG>(data);
    return true;
}

void CFilersPropPage::OnAdd() {
    CFilerDetailsDialog dialog{CFilerEntry(), nullptr,
                               [this](const std::u16string& dnsName) { return Listed(dnsName, kNoKey); }};
    if (dialog.DoModal() != IDOK) return;
    ULONG key = 0;
    CString text;
    if (FAILED(m_filerList.Add(dialog.GetEntry(), key, text))) {
        ShowError(text);
        return;
    }
    // Find(key) returns the record Add just created; its row is placed by key and then selected.
    SelectRow(SetRow(*m_filerList.Find(key), key, -1));
    SetModified(TRUE);
}

void CFilersPropPage::OnRemove() {
    int row = -1;
    ULONG key = 0;
    if (!SelectedKey(row, key)) return;
    // A record the service already knows stays in the list, marked for deletion until the commit,
    // and Listed ignores it meanwhile.
    m_filerList.Remove(key);
    m_listCtrl.DeleteItem(row);
    // Selecting the same index selects the row that moved up into it.
    SelectRow(row);
    SetModified(TRUE);
}

void CFilersPropPage::OnDetails() {
    int row = -1;
    ULONG key = 0;
    if (!SelectedKey(row, key)) return;
    FILER_RECORD* record = m_filerList.Find(key);
    if (!record) return;
    CFilerDetailsDialog dialog{CFilerEntry(*record), nullptr,
                               [this, key](const std::u16string& dnsName) { return Listed(dnsName, key); }};
    if (dialog.DoModal() != IDOK) return;
    // The edit is written into the list's record in place. On false, the out-of-memory text is
    // shown and the row is left as it was.
    if (!dialog.GetEntry().CopyToRecord(*record)) {
        ShowError(LoadStringResource(IDS_OUT_OF_MEMORY));
        return;
    }
    SetRow(*record, key, row);
    SetModified(TRUE);
}

void CFilersPropPage::OnDblclkList(NMHDR*, LRESULT* result) {
    // Runs only with a selection, so a double-click on empty space does not bring up SelectedKey's
    // warning.
    if (m_listCtrl.GetNextItem(-1, LVNI_SELECTED) >= 0) OnDetails();
    *result = 0;
}

void CFilersPropPage::SaveList() {
    CString text;
    if (FAILED(m_filerList.Commit(text))) {
        ShowError(text);
        // On failure the page stays modified, and the list keeps its changes for a later commit.
        SetModified(TRUE);
        return;
    }
    SetModified(FALSE);
}
