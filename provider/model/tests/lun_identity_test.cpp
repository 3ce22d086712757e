// The one rule of a LUN's identity, judged against one reading.
#include <model/lun_identity.h>

#include <gtest/gtest.h>

namespace {

// Judge checks a sighting (path, serial number, volume uuid) against this reading and, when given,
// the reading before it. The same path with the same or an unread serial is same. The serial at
// one other path in the same volume is moved, even when a new LUN took the old path. The old path
// with a new uuid or another serial is replaced. A serial in another volume, on two paths, or at a
// path that held another serial before is gone.
TEST(LunIdentity, WhatBecameOfALunSeenOnce) {
    const LunSighting seen{u"/vol/v1/q/a", "S1", u"uuid-v1"};
    struct Case {
        const char* what;
        std::vector<LunSighting> now, before;
        LunFate fate;
        const char16_t* at;  // the path the verdict names
    };
    const Case cases[] = {
        {"where it was", {{u"/vol/v1/q/a", "S1", u"uuid-v1"}}, {}, LunFate::same, u"/vol/v1/q/a"},
        {"serial number not read", {{u"/vol/v1/q/a", "", u"uuid-v1"}}, {}, LunFate::same, u"/vol/v1/q/a"},
        {"renamed", {{u"/vol/v1/q/b", "S1", u"uuid-v1"}}, {{u"/vol/v1/q/a", "S1", u"uuid-v1"}}, LunFate::moved,
         u"/vol/v1/q/b"},
        {"renamed, another made at its path", {{u"/vol/v1/q/a", "S9", u""}, {u"/vol/v1/q/b", "S1", u""}}, {},
         LunFate::moved, u"/vol/v1/q/b"},
        {"its serial number given to a LUN listed before",
         {{u"/vol/v1/q/b", "S1", u"uuid-v1"}},
         {{u"/vol/v1/q/a", "S1", u"uuid-v1"}, {u"/vol/v1/q/b", "S2", u"uuid-v1"}},
         LunFate::gone, nullptr},
        {"its serial number in another volume", {{u"/vol/v2/q/a", "S1", u"uuid-v2"}}, {}, LunFate::gone, nullptr},
        {"its volume made again", {{u"/vol/v1/q/a", "S1", u"uuid-new"}}, {}, LunFate::replaced, u"/vol/v1/q/a"},
        {"two new paths with its serial number", {{u"/vol/v1/q/b", "S1", u""}, {u"/vol/v1/q/c", "S1", u""}}, {},
         LunFate::gone, nullptr},
        {"another at its path", {{u"/vol/v1/q/a", "S2", u"uuid-v1"}}, {}, LunFate::replaced, u"/vol/v1/q/a"},
        {"nowhere", {{u"/vol/v1/q/z", "S3", u"uuid-v1"}}, {}, LunFate::gone, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LunReading now, before;
        for (const auto& lun : c.now) now.Add(lun);
        for (const auto& lun : c.before) before.Add(lun);
        // An absent earlier reading is passed as null, not as an empty one.
        const LunVerdict verdict = now.Judge(seen, c.before.empty() ? nullptr : &before);
        EXPECT_EQ(static_cast<int>(c.fate), static_cast<int>(verdict.fate));
        // Gone verdicts name no path, so only the others are checked.
        if (c.at) {
            ASSERT_NE(nullptr, verdict.now);
            EXPECT_EQ(std::u16string(c.at), verdict.now->path);
        }
    }
}

}  // namespace
