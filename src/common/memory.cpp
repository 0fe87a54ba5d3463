/*
 * Grows heap buffers by doubling and appends bytes to them. An append works out its need, asks for
 * a capacity, reallocates and only then updates the caller's sizes, so a refusal leaves the buffer
 * as it was. A shared countdown can make reallocations fail on purpose.
 */
#include "common/memory.h"

#include <stdlib.h>
#include <string.h>

namespace {
long allocationsLeft = -1;  // -1: never fail
}

void failAllocationsFrom(long successesLeft) { allocationsLeft = successesLeft; }

void* reallocateBytes(void* storage, size_t size) {
    if (allocationsLeft == 0) return nullptr;
    // After failAllocationsFrom(2) the count goes 2, 1, 0, and then stays at 0 so that later calls
    // fail too.
    if (allocationsLeft > 0) allocationsLeft--;
    return realloc(storage, size);
}

void releaseBytes(void* storage) { free(storage); }

uint32_t grownCapacity(uint32_t capacity, uint32_t needed, uint32_t initial) {
    if (needed <= capacity) return capacity;
    // In 64 bits, doubling 0x80000000 gives 2^32 and is refused below instead of wrapping to 0.
    uint64_t grown = capacity == 0 ? initial : (uint64_t)capacity * 2;
    while (grown < needed) grown *= 2;
    if (grown > kMaxBufferBytes) return 0;
    return (uint32_t)grown;
}

void* appendGrowable(void* storage, uint32_t* length, uint32_t* capacity, uint32_t initial,
                     const void* bytes, uint32_t count) {
    // Worked out in 64 bits: a count near 2^32 must not wrap around into a small need.
    uint64_t needed = (uint64_t)*length + count + 1;  // + the terminating 0
    if (needed > *capacity) {
        if (needed > kMaxBufferBytes) return nullptr;
        uint32_t grown = grownCapacity(*capacity, (uint32_t)needed, initial);
        if (grown == 0) return nullptr;
        void* moved = reallocateBytes(storage, grown);
        if (moved == nullptr) return nullptr;
        storage = moved;
        *capacity = grown;
    }
    char* text = (char*)storage;
    if (count > 0) memcpy(text + *length, bytes, count);
    *length += count;
    text[*length] = 0;
    return storage;
}
