// Handle registries: objects that clients refer to are never exposed by
// address but registered here and named by a 32-bit handle, the registry's
// tag in the high 16 bits and the slot number in the low 16 bits. A handle
// of another registry, or of a freed slot, does not validate (a freed slot
// is reused by the next registration, with the same handle value).
//
// The registry does not own the objects it holds. Codes: 0 success,
// 16 out of memory or the registry is full (65535 slots).
//
// Threads: after HandleSpinlocking, register, validate and unregister each
// hold the registry's mutex and may be called from any thread; the object
// returned by HandleValidate is protected by its owner's locking, not the
// registry's. HandleLock/HandleUnLock let a caller walk all slots; they must
// not be held across the three calls above (the mutex is not recursive).
// HandleInit, HandleSpinlocking and HandleDone run before and after the
// threads that use a registry.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "datamodel/records.h"

namespace tnv {

struct HandleSlot {
    uint16_t tag;    // 0 = free, otherwise the registry's tag
    void *object;    // not owned
};

struct HandleRegistry {
    uint16_t tag;
    uint16_t capacity;
    uint16_t freeSlots;
    HandleSlot *slots;
    uint32_t locking;
    pthread_mutex_t mutex;
    uint16_t hint;   // every slot below it is in use (a search start, not state)
    uint32_t allocated;  // slots behind the array; capacity of them are in use
};

// Well-known tags.
enum : uint16_t {
    HANDLE_TAG_SERVER = 0xAAAA,
    HANDLE_TAG_CONNECTION = 0xBBBB,
    HANDLE_TAG_CURSOR = 0xCCCC,
    HANDLE_TAG_JAVA_CONNECTION = 0x1000,
    HANDLE_TAG_JAVA_STATEMENT = 0x2000,
    HANDLE_TAG_SHUTDOWN = 0x000B
};

constexpr uint16_t HANDLE_STEP = 5;
constexpr uint32_t HANDLE_MAX_SLOTS = 0xFFFF;

// reg must be zeroed or previously initialised.
int HandleInit(HandleRegistry *reg, uint32_t tag);
void HandleSpinlocking(HandleRegistry *reg);
void HandleDone(HandleRegistry *reg);
int HandleRegister(HandleRegistry *reg, handle_t *handle, void *object);
void *HandleValidate(HandleRegistry *reg, handle_t handle);
void HandleUnregister(HandleRegistry *reg, handle_t handle);
void HandleLock(HandleRegistry *reg);
void HandleUnLock(HandleRegistry *reg);

}  // namespace tnv
