// LIST_ENTRY and SINGLE_LIST_ENTRY, and the link checks that stop on corruption.
#include "kernel.h"
#include "verifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Exercises the kernel's linked list routines on sound links and on links damaged on purpose. An
// Item embeds its LIST_ENTRY, so the helpers get from a link back to the item with
// CONTAINING_RECORD. The fixture provides an empty head and four items valued 1 to 4, which tests
// insert as needed. The corruption tests expect a routine to check the neighbouring links before
// it writes, so that a reported violation leaves the list as it was.
struct Item {
    int value;
    LIST_ENTRY link;
};

// Follows only the forward links until it is back at the head, so wrong back links go unnoticed
// here and need their own checks. A forward chain that never returns to the head would keep it
// looping.
std::vector<int> Values(const LIST_ENTRY& head)
{
    std::vector<int> values;
    for (const LIST_ENTRY* e = head.Flink; e != &head; e = e->Flink) {
        values.push_back(CONTAINING_RECORD(const_cast<LIST_ENTRY*>(e), Item, link)->value);
    }
    return values;
}

// The entry has to be embedded in an Item. It must not be the list head, which is what removing
// from an empty list returns.
int ValueOf(PLIST_ENTRY entry)
{
    return CONTAINING_RECORD(entry, Item, link)->value;
}

class BaseList : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty list is a head that points to itself; inserting before this would follow
        // uninitialised pointers. The items' own links stay unset until they are inserted.
        InitializeListHead(&head);
        for (int i = 0; i < 4; ++i) {
            items[i].value = i + 1;
        }
    }

    platform::Kernel kernel;
    LIST_ENTRY head;
    Item items[4];
};

TEST_F(BaseList, InsertAndRemoveAtBothEnds)
{
    EXPECT_TRUE(IsListEmpty(&head));
    // Starting with the middle item makes the next two inserts land on either side of it, so a
    // mixed-up head and tail would show in the order.
    InsertTailList(&head, &items[1].link);
    InsertHeadList(&head, &items[0].link);
    InsertTailList(&head, &items[2].link);
    EXPECT_EQ(Values(head), (std::vector<int>{1, 2, 3}));

    EXPECT_EQ(ValueOf(RemoveHeadList(&head)), 1);
    EXPECT_EQ(ValueOf(RemoveTailList(&head)), 3);
    EXPECT_EQ(Values(head), (std::vector<int>{2}));
    EXPECT_TRUE(RemoveEntryList(&items[1].link));  // TRUE: the list is empty now
    EXPECT_TRUE(IsListEmpty(&head));
    // Removing from an empty list gives back the head, as on Windows.
    EXPECT_EQ(RemoveHeadList(&head), &head);
    EXPECT_EQ(RemoveTailList(&head), &head);
}

TEST_F(BaseList, RemoveEntryReportsWhetherTheListBecameEmpty)
{
    for (auto& item : items) {
        InsertTailList(&head, &item.link);
    }
    // FALSE because three entries remain after the third one is unlinked.
    EXPECT_FALSE(RemoveEntryList(&items[2].link));
    EXPECT_EQ(Values(head), (std::vector<int>{1, 2, 4}));
}

TEST_F(BaseList, AppendTailListJoinsAHeadlessList)
{
    InsertTailList(&head, &items[0].link);
    LIST_ENTRY second;
    InitializeListHead(&second);
    InsertTailList(&second, &items[1].link);
    InsertTailList(&second, &items[2].link);
    // The usual idiom: take the entries off their head, then append them.
    PLIST_ENTRY first = second.Flink;
    // Unlinking the temporary head leaves its two entries joined to each other in a ring, the
    // headless form that AppendTailList takes. The first entry has to be read before this, while
    // the head still leads to it.
    RemoveEntryList(&second);
    AppendTailList(&head, first);
    EXPECT_EQ(Values(head), (std::vector<int>{1, 2, 3}));
    // Values walks forward only, so the back link and the closing link to the head are checked
    // separately.
    EXPECT_EQ(head.Blink, &items[2].link);
    EXPECT_EQ(items[2].link.Flink, &head);
}

TEST_F(BaseList, SingleListIsLastInFirstOut)
{
    SINGLE_LIST_ENTRY top{nullptr};
    SINGLE_LIST_ENTRY a{}, b{};
    EXPECT_EQ(PopEntryList(&top), nullptr);
    PushEntryList(&top, &a);
    PushEntryList(&top, &b);
    EXPECT_EQ(PopEntryList(&top), &b);
    EXPECT_EQ(PopEntryList(&top), &a);
    EXPECT_EQ(PopEntryList(&top), nullptr);
}

TEST_F(BaseList, BrokenLinksAreReportedAndTheListLeftAlone)
{
    struct Case {
        const char* name;
        // Plain function pointers, so the lambdas cannot capture and get the head and items as
        // arguments.
        void (*corrupt)(LIST_ENTRY& head, Item* items);
        void (*operate)(LIST_ENTRY& head, Item* items);
    };
    // Each row damages a link that the routine under test has to check. In the first, item 1 is to
    // be removed, but the Blink of its successor, item 2, names item 0 instead of item 1.
    const Case cases[] = {
        {"RemoveEntryList, next entry points elsewhere",
         [](LIST_ENTRY&, Item* items) { items[2].link.Blink = &items[0].link; },
         [](LIST_ENTRY&, Item* items) { RemoveEntryList(&items[1].link); }},
        {"InsertTailList, last entry points elsewhere", [](LIST_ENTRY&, Item* items) { items[2].link.Flink = &items[0].link; },
         [](LIST_ENTRY& head, Item* items) { InsertTailList(&head, &items[3].link); }},
        {"InsertHeadList, first entry points elsewhere", [](LIST_ENTRY&, Item* items) { items[0].link.Blink = &items[1].link; },
         [](LIST_ENTRY& head, Item* items) { InsertHeadList(&head, &items[3].link); }},
        {"RemoveHeadList, second entry points elsewhere",
         [](LIST_ENTRY&, Item* items) { items[1].link.Blink = &items[2].link; },
         [](LIST_ENTRY& head, Item*) { RemoveHeadList(&head); }},
        {"RemoveTailList, entry before the last points elsewhere",
         [](LIST_ENTRY&, Item* items) { items[1].link.Flink = &items[0].link; },
         [](LIST_ENTRY& head, Item*) { RemoveTailList(&head); }},
        {"AppendTailList, head never initialised", [](LIST_ENTRY& head, Item*) { head = {}; },
         [](LIST_ENTRY& head, Item* items) { AppendTailList(&head, &items[3].link); }},
    };
    for (const auto& c : cases) {
        // Rebuilt for each row, because the damage from the row before is still in the links.
        InitializeListHead(&head);
        for (int i = 0; i < 3; ++i) {
            InsertTailList(&head, &items[i].link);
        }
        // Item 3 is outside the list. Linked to itself it is a valid one-entry ring for
        // AppendTailList, and its links have a known value to compare afterwards.
        InitializeListHead(&items[3].link);
        c.corrupt(head, items);
        // Taken after the damage and before the operation, so the comparison below shows only what
        // the routine itself changed.
        const LIST_ENTRY headBefore = head;
        LIST_ENTRY linksBefore[4];
        for (int i = 0; i < 4; ++i) {
            linksBefore[i] = items[i].link;
        }

        // Holds the violation so that the loop can go on; without a capture it ends the process,
        // as the death test below expects.
        platform::ViolationCapture capture;
        c.operate(head, items);
        EXPECT_EQ(capture.Count("KERNEL_SECURITY_CHECK_FAILURE"), 1u) << c.name;
        EXPECT_EQ(head.Flink, headBefore.Flink) << c.name;
        EXPECT_EQ(head.Blink, headBefore.Blink) << c.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(items[i].link.Flink, linksBefore[i].Flink) << c.name;
            EXPECT_EQ(items[i].link.Blink, linksBefore[i].Blink) << c.name;
        }
    }
}

using BaseListDeathTest = BaseList;

TEST_F(BaseListDeathTest, CorruptEntryStopsTheTest)
{
    InsertTailList(&head, &items[0].link);
    InsertTailList(&head, &items[1].link);
    // Item 0 still leads forward to item 1, but item 1 now points back to item 2, so the two no
    // longer agree.
    items[1].link.Blink = &items[2].link;  // a stale back link
    EXPECT_DEATH(RemoveEntryList(&items[0].link),
                 "VERIFIER: KERNEL_SECURITY_CHECK_FAILURE: RemoveEntryList: corrupt list entry .*Flink->Blink is "
                 ".*base_list_test.cpp");
}

}  // namespace
