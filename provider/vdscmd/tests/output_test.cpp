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

// A listing's rows: by subsystem, then name or what stands for it, then id;
// rows alike in all three keep the order they came in.
TEST(VdsListingOrder, RowsSortBySubsystemThenNameThenIdAndKeepTheirOrderOtherwise) {
    using vdscmd::Row;
    const auto row = [](const char* subsystem, const char* field, Row name, const char* id, int seen) {
        Row r;
        r["id"] = id;
        if (field) r[field] = std::move(name);
        if (subsystem) r["subsystem"] = subsystem;
        r["seen"] = seen;
        return r;
    };
    std::vector<Row> rows = {
        row("b", "name", "lun1", "2", 0),      row("a", "name", "lun2", "1", 1),
        row("a", "name", "lun1", "9", 2),      row("a", "name", "lun1", "3", 3),
        row("a", "name", "lun1", "3", 4),      row(nullptr, "name", "zz", "1", 5),
        row("a", nullptr, nullptr, "0", 6),    row("c", "tag", 10, "1", 7),
        row("c", "tag", 9, "2", 8),            row("c", "address", "10.0.0.2", "1", 9),
        row("a", "owner", "drive d1", "1", 10),
    };
    vdscmd::SortRows(rows);
    std::vector<int> order;
    for (const Row& r : rows) order.push_back(r["seen"]);
    EXPECT_EQ((std::vector<int>{5, 6, 10, 3, 4, 2, 1, 0, 8, 7, 9}), order);
}
