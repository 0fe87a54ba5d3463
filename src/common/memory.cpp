#include "common/memory.h"

#include <stdlib.h>

namespace {
long allocationsLeft = -1;  // -1: never fail
}

void failAllocationsFrom(long successesLeft) { allocationsLeft = successesLeft; }

void* reallocateBytes(void* storage, size_t size) {
    if (allocationsLeft == 0) return nullptr;
    if (allocationsLeft > 0) allocationsLeft--;
    return realloc(storage, size);
}

void releaseBytes(void* storage) { free(storage); }

uint32_t grownCapacity(uint32_t capacity, uint32_t needed, uint32_t initial) {
    if (needed <= capacity) return capacity;
    uint64_t grown = capacity == 0 ? initial : (uint64_t)capacity * 2;
    while (grown < needed) grown *= 2;
    if (grown > kMaxBufferBytes) return 0;
    return (uint32_t)grown;
}
