// The operations board hands the LUN a rename of this host left to the
// changes queued behind it on that LUN: a row listed where the rename began
// follows it, in the order the moves were made; a row at another path (the
// LUN another host moved, or another LUN), and a change of another LUN, does
// not. A mask change shows its mask only until it failed or was read again.
#include <vdscmd/operations.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using vdscmd::RunningOperations;

constexpr GUID kProvider{1, 0, 0, {0}};
constexpr GUID kSubsystem{2, 0, 0, {0}};
constexpr GUID kLun{3, 0, 0, {0}};
constexpr GUID kOtherLun{4, 0, 0, {0}};

LunSighting At(const char16_t* path) { return {path, "SERIAL", u"uuid-1"}; }

class OperationsBoard : public ::testing::Test {
protected:
    std::unique_ptr<RunningOperations::Entry> Begin(const char* what, const GUID& lun = kLun) {
        return std::make_unique<RunningOperations::Entry>(m_board, what, kProvider, kSubsystem,
                                                          nlohmann::ordered_json::object(), lun);
    }
    RunningOperations m_board;
};

TEST_F(OperationsBoard, ARowFollowsOnlyThisHostsMovesOfItsLunThatStartWhereItWas) {
    auto first = Begin("rename-lun");
    auto second = Begin("rename-lun");
    auto behind = Begin("extend-lun");
    auto otherLun = Begin("extend-lun", kOtherLun);
    first->WorkOver(0, RunningOperations::LunMove{At(u"/vol/v/a"), At(u"/vol/v/b")});
    second->WorkOver(0, RunningOperations::LunMove{At(u"/vol/v/b"), At(u"/vol/v/c")});

    const struct {
        const char* name;
        std::unique_ptr<RunningOperations::Entry>& entry;
        LunSighting listed;
        std::u16string expected;
    } cases[] = {
        {"listed where the first rename began: both moves, in order", behind, At(u"/vol/v/a"), u"/vol/v/c"},
        {"listed where the second began (read after the first)", behind, At(u"/vol/v/b"), u"/vol/v/c"},
        {"listed where another host moved it: no move of this host's", behind, At(u"/vol/v/x"), u"/vol/v/x"},
        {"another LUN at the path: not the renamed LUN", behind, {u"/vol/v/a", "OTHER", u"uuid-1"}, u"/vol/v/a"},
        {"the same path in a new volume: another LUN", behind, {u"/vol/v/a", "SERIAL", u"uuid-2"}, u"/vol/v/a"},
        {"a change of another LUN follows none", otherLun, At(u"/vol/v/a"), u"/vol/v/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, c.entry->AsLeft(c.listed).path) << c.name;

    // One asked after the renames did their work, before they ended, follows them too.
    auto later = Begin("delete-lun");
    EXPECT_EQ(u"/vol/v/c", later->AsLeft(At(u"/vol/v/a")).path);
    // Once they ended, the picture holds where they left it: nothing is kept.
    first.reset();
    second.reset();
    auto after = Begin("delete-lun");
    EXPECT_EQ(u"/vol/v/a", after->AsLeft(At(u"/vol/v/a")).path);
}

TEST_F(OperationsBoard, AMaskChangeIsListedUntilItFailedOrWasReadAgain) {
    auto mask = Begin("mask-lun");
    EXPECT_TRUE(m_board.MasksUnderWay().empty());
    mask->ChangesMask("21:00:00:e0:8b:05:05:04");
    auto masks = m_board.MasksUnderWay();
    ASSERT_EQ(1u, masks.size());
    EXPECT_EQ("21:00:00:e0:8b:05:05:04", masks[0].mask);
    EXPECT_FALSE(masks[0].workOver);
    mask->WorkOver(0);
    masks = m_board.MasksUnderWay();
    ASSERT_EQ(1u, masks.size());
    EXPECT_TRUE(masks[0].workOver);
    mask->ChangesMask(std::nullopt);
    EXPECT_TRUE(m_board.MasksUnderWay().empty());
}

}  // namespace
