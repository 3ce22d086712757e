// A LUN's mask as vdsctl prints it: a list of distinct initiators in --json,
// the first and how many more in a table.
#include <vdscmd/output.h>

#include <gtest/gtest.h>

#include <sstream>

TEST(VdsMaskOutput, AnInitiatorListedTwiceIsOneEntryAndTheTableCountsTheOthers) {
    struct Case {
        const char* mask;
        std::vector<std::string> list;
        const char* cell;
    };
    const Case cases[] = {
        {"", {}, ""},
        {"iqn.a", {"iqn.a"}, "iqn.a"},
        {"21:00:00:e0:8b:05:05:04;iqn.b;21:00:00:E0:8B:05:05:04", {"21:00:00:e0:8b:05:05:04", "iqn.b"},
         "21:00:00:e0:8b:05:05:04 (+1 more)"},
        {"iqn.a;;iqn.a;iqn.b;iqn.c", {"iqn.a", "iqn.b", "iqn.c"}, "iqn.a (+2 more)"},
    };
    for (const Case& c : cases) {
        const vdscmd::Row list = vdscmd::InitiatorList(c.mask);
        EXPECT_EQ(vdscmd::Row(c.list), list) << c.mask;
        vdscmd::Row row;
        row["mask"] = list;
        std::ostringstream table;
        vdscmd::PrintTable(table, {}, {"mask"}, {row});
        EXPECT_EQ(std::string("MASK\n") + c.cell + "\n", table.str()) << c.mask;
        std::ostringstream json;
        vdscmd::PrintTable(json, {.json = true}, {"mask"}, {row});
        EXPECT_EQ(vdscmd::Row::array({row}).dump() + "\n", json.str()) << c.mask;
    }
}
