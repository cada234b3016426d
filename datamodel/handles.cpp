// Handle registries.
#include "datamodel/handles.h"

#include <cstdlib>
#include <cstring>

#include "datamodel/errtable.h"

namespace tnv {

namespace {

struct Guard {
    HandleRegistry *reg;
    explicit Guard(HandleRegistry *r) : reg(r)
    {
        if (reg->locking)
            pthread_mutex_lock(&reg->mutex);
    }
    ~Guard()
    {
        if (reg->locking)
            pthread_mutex_unlock(&reg->mutex);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

}  // namespace

int HandleInit(HandleRegistry *reg, uint32_t tag)
{
    if (!reg)
        return TNV_ERR_GENERAL;
    HandleDone(reg);
    reg->slots = static_cast<HandleSlot *>(std::calloc(HANDLE_STEP, sizeof(HandleSlot)));
    if (!reg->slots)
        return TNV_ERR_MEMORY;
    reg->capacity = HANDLE_STEP;
    reg->allocated = HANDLE_STEP;
    reg->freeSlots = HANDLE_STEP;
    uint16_t t = static_cast<uint16_t>(tag & 0xFFFF);
    reg->tag = t ? t : 0xFFFF;
    return TNV_OK;
}

void HandleSpinlocking(HandleRegistry *reg)
{
    if (!reg || reg->locking)
        return;
    pthread_mutex_init(&reg->mutex, nullptr);
    reg->locking = 1;
}

void HandleDone(HandleRegistry *reg)
{
    if (!reg)
        return;
    std::free(reg->slots);
    if (reg->locking)
        pthread_mutex_destroy(&reg->mutex);
    std::memset(reg, 0, sizeof *reg);
}

int HandleRegister(HandleRegistry *reg, handle_t *handle, void *object)
{
    if (!reg || !handle)
        return TNV_ERR_GENERAL;
    Guard g(reg);
    if (!reg->slots)
        return TNV_ERR_GENERAL;
    // The first free slot from slot 0; every slot below the hint is in use,
    // so the scan may start there.
    uint32_t slot = reg->hint;
    while (slot < reg->capacity && reg->slots[slot].tag != 0)
        slot++;
    if (slot == reg->capacity) {
        // Slot numbers are 16 bits: the registry stops at 65535 slots
        // instead of wrapping its capacity.
        if (reg->capacity >= HANDLE_MAX_SLOTS)
            return TNV_ERR_MEMORY;
        uint32_t cap = reg->capacity + HANDLE_STEP;
        if (cap > HANDLE_MAX_SLOTS)
            cap = HANDLE_MAX_SLOTS;
        if (cap > reg->allocated) {
            // The registry's capacity grows by 5, but the array behind it
            // doubles: an allocator that never grows a block in place (the
            // sanitizers') would otherwise copy a full registry 13,000 times.
            uint32_t want = reg->allocated * 2;
            if (want < cap)
                want = cap;
            if (want > HANDLE_MAX_SLOTS)
                want = HANDLE_MAX_SLOTS;
            auto *slots = static_cast<HandleSlot *>(std::realloc(reg->slots, want * sizeof(HandleSlot)));
            if (!slots)
                return TNV_ERR_MEMORY;
            std::memset(slots + reg->allocated, 0, (want - reg->allocated) * sizeof(HandleSlot));
            reg->slots = slots;
            reg->allocated = want;
        }
        reg->freeSlots = static_cast<uint16_t>(reg->freeSlots + (cap - reg->capacity));
        reg->capacity = static_cast<uint16_t>(cap);
    }
    reg->slots[slot].tag = reg->tag;
    reg->slots[slot].object = object;
    reg->freeSlots--;
    reg->hint = static_cast<uint16_t>(slot + 1 < HANDLE_MAX_SLOTS ? slot + 1 : slot);
    *handle = static_cast<handle_t>(reg->tag) << 16 | slot;
    return TNV_OK;
}

void *HandleValidate(HandleRegistry *reg, handle_t handle)
{
    if (!reg)
        return nullptr;
    Guard g(reg);
    if (!reg->slots)
        return nullptr;
    uint32_t slot = handle & 0xFFFF;
    uint16_t tag = static_cast<uint16_t>(handle >> 16);
    // The registry's own tag is checked too: a handle whose high half is 0
    // must not match a free slot.
    if (tag != reg->tag || slot >= reg->capacity || reg->slots[slot].tag != tag)
        return nullptr;
    return reg->slots[slot].object;
}

void HandleUnregister(HandleRegistry *reg, handle_t handle)
{
    if (!reg)
        return;
    Guard g(reg);
    if (!reg->slots)
        return;
    uint32_t slot = handle & 0xFFFF;
    uint16_t tag = static_cast<uint16_t>(handle >> 16);
    if (tag != reg->tag || slot >= reg->capacity || reg->slots[slot].tag != tag)
        return;
    reg->slots[slot].tag = 0;
    reg->slots[slot].object = nullptr;
    reg->freeSlots++;
    if (slot < reg->hint)
        reg->hint = static_cast<uint16_t>(slot);
}

void HandleLock(HandleRegistry *reg)
{
    if (reg && reg->locking)
        pthread_mutex_lock(&reg->mutex);
}

void HandleUnLock(HandleRegistry *reg)
{
    if (reg && reg->locking)
        pthread_mutex_unlock(&reg->mutex);
}

}  // namespace tnv
