#pragma once
// A deletion's fence: before the last read of its maps, the LUN is moved to a
// path of its own folder that no caller holds, so a map asked by its old path
// fails as gone and the maps read at the new one are the last the LUN gets
// while its volume is online. Nothing of an offline volume is ever read.
#include <model/filer_control.h>

#include <string>
#include <string_view>

namespace delete_fence {

// A fresh path beside `path` (same volume and qtree) whose name an appliance
// takes (a letter or '_' first, then letters, digits, '_', '.', '-') and which
// fits a LUN path; empty when the folder leaves no room for one.
std::u16string PathBeside(const std::u16string& path);

// Whether `path` is a deletion's fence (of any host): a LUN there is being
// deleted, and nothing may be mapped to it or named so.
bool IsFence(const std::u16string& path);
bool IsFenceName(std::u16string_view name);

// Where a look finds a LUN: at the path looked at, not there (the appliance
// says so by its "no such LUN"), or unknown (the look failed, or its reply
// did not list the LUN: nothing is concluded from it).
enum class Seen { present, gone, unknown };

// The appliance's answer for `path`; `hr`, when given, is the look's own, and
// `lun`, when given, receives the LUN found there.
Seen Look(CFilerControl& filer, const std::u16string& path, HRESULT* hr = nullptr, fapi_lun_info_t* lun = nullptr);

// What a move did: the LUN is at `to` (moved), still at `from` (the
// appliance refused), at neither (gone from `from`), or unknown.
enum class Moved { moved, refused, gone, unknown };

// Moves the LUN from `from` to `to`, judged by the appliance's state where
// the reply does not tell: a move whose reply was lost is done when the LUN
// is found at `to`, and a reply that says no LUN is at `from` is believed
// only once a look finds none there. `hr` is the move's own answer.
Moved Move(CFilerControl& filer, const std::u16string& from, const std::u16string& to, HRESULT& hr);
HRESULT Move(CFilerControl& filer, const std::u16string& from, const std::u16string& to);

// A deletion of this process runs on the LUN at `path` of the appliance while
// one lives: a reading leaves its fence to it.
class Running {
public:
    Running(std::u16string appliance, std::u16string path);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    static bool On(const std::u16string& appliance, const std::u16string& path);

private:
    std::u16string m_key;
};

}  // namespace delete_fence
