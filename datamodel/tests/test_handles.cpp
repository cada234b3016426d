// Handle registries: growth, reuse, foreign tags and the 65535-slot limit.
#include <gtest/gtest.h>

#include "datamodel/errtable.h"
#include "datamodel/handles.h"

namespace tnv {
namespace {

TEST(Handles, GrowReuseAndRefuse)
{
    // Starts zeroed because HandleInit also releases what a registry already holds.
    HandleRegistry reg{};
    // Only the low 16 bits of the value become the tag: 0x0DBCCCCC gives 0xCCCC. A handle is the
    // tag in its upper half and the slot index in its lower half.
    ASSERT_EQ(HandleInit(&reg, 0x0DBCCCCC), 0);
    EXPECT_EQ(reg.tag, 0xCCCC);
    EXPECT_EQ(reg.capacity, 5);
    int objs[8];
    handle_t h[8];
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(HandleRegister(&reg, &h[i], &objs[i]), 0);
    EXPECT_EQ(reg.capacity, 10);  // the sixth registration grew the array
    EXPECT_EQ(h[5], 0xCCCC0005u);
    EXPECT_EQ(reg.freeSlots, 4);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(HandleValidate(&reg, h[i]), &objs[i]);

    HandleUnregister(&reg, h[2]);
    EXPECT_EQ(HandleValidate(&reg, h[2]), nullptr);
    HandleUnregister(&reg, h[2]);  // twice: nothing changes
    EXPECT_EQ(reg.freeSlots, 5);
    handle_t again;
    ASSERT_EQ(HandleRegister(&reg, &again, &objs[7]), 0);
    // A stale copy of h[2] is therefore valid again and now leads to objs[7].
    EXPECT_EQ(again, h[2]);  // same slot, same value
    EXPECT_EQ(HandleValidate(&reg, again), &objs[7]);

    // In order: a foreign tag, an index past the capacity, an empty slot within it, and two
    // handles without a tag, the last naming a slot in use.
    const handle_t refused[] = {0xBBBB0001u, 0xCCCCFFFFu, 0xCCCC0009u, 0x00000009u, 0x00000001u};
    for (handle_t x : refused)
        EXPECT_EQ(HandleValidate(&reg, x), nullptr) << std::hex << x;
    EXPECT_EQ(HandleValidate(nullptr, h[0]), nullptr);

    // Growth stays in steps of 5 however much the array behind it holds:
    // slots past the capacity are refused.
    handle_t more;
    // Four calls fill slots 6 to 9; the fifth grows the array and takes slot 10, leaving 15 - 11 =
    // 4 free.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(HandleRegister(&reg, &more, &objs[0]), 0);
    EXPECT_EQ(more, 0xCCCC000Au);
    EXPECT_EQ(reg.capacity, 15);
    EXPECT_EQ(reg.freeSlots, 4);
    // Index 0x11 is 17, past the capacity of 15.
    EXPECT_EQ(HandleValidate(&reg, 0xCCCC0011u), nullptr);
    HandleUnregister(&reg, 0xCCCC0011u);
    EXPECT_EQ(reg.freeSlots, 4);
    HandleDone(&reg);
    EXPECT_EQ(reg.slots, nullptr);
}

TEST(Handles, TagZeroBecomesFFFF)
{
    HandleRegistry reg{};
    // The low 16 bits are zero here; with a zero tag, slot 0 would get the handle 0.
    ASSERT_EQ(HandleInit(&reg, 0x10000), 0);
    handle_t h;
    int x;
    ASSERT_EQ(HandleRegister(&reg, &h, &x), 0);
    EXPECT_EQ(h, 0xFFFF0000u);
    HandleDone(&reg);
}

TEST(Handles, RefusesPastSixtyFiveThousandSlots)
{
    HandleRegistry reg{};
    ASSERT_EQ(HandleInit(&reg, 0x1000), 0);
    int x;
    handle_t h = 0;
    for (uint32_t i = 0; i < HANDLE_MAX_SLOTS; i++)
        ASSERT_EQ(HandleRegister(&reg, &h, &x), 0) << i;
    // Indexes run from 0 to 0xFFFE, so 0xFFFF is never handed out.
    EXPECT_EQ(h, 0x1000FFFEu);
    EXPECT_EQ(reg.capacity, 0xFFFF);
    EXPECT_EQ(HandleRegister(&reg, &h, &x), TNV_ERR_MEMORY);
    EXPECT_EQ(HandleValidate(&reg, 0x1000FFFFu), nullptr);
    // Slot 7 is now the only free one, so the next registration must return it.
    HandleUnregister(&reg, 0x10000007u);
    ASSERT_EQ(HandleRegister(&reg, &h, &x), 0);
    EXPECT_EQ(h, 0x10000007u);
    HandleDone(&reg);
}

TEST(Handles, ReinitReleasesAndLockingToggles)
{
    HandleRegistry reg{};
    ASSERT_EQ(HandleInit(&reg, 0xAAAA), 0);
    HandleSpinlocking(&reg);
    EXPECT_EQ(reg.locking, 1u);
    HandleLock(&reg);
    HandleUnLock(&reg);
    ASSERT_EQ(HandleInit(&reg, 0xBBBB), 0);  // releases the old slots and mutex
    EXPECT_EQ(reg.locking, 0u);
    HandleDone(&reg);
}

}  // namespace
}  // namespace tnv
