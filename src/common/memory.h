// Heap growth for the program's two growable buffers (the Transcript and the report).
//
// Tests can make allocations fail, so that "a failed growth loses only that piece" is
// proven rather than hoped: failAllocationsFrom(n) lets n more reallocations succeed and
// fails every one after that; failAllocationsFrom(-1) turns failures off again.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The largest size a growable buffer may reach. A growth past it is refused like a
// failed reallocation, so that the 32-bit doubling can never wrap around.
const uint32_t kMaxBufferBytes = 0x80000000u;

// realloc: returns the new storage, or nullptr (the old storage is then untouched).
void* reallocateBytes(void* storage, size_t size);
void releaseBytes(void* storage);

// Capacity for a buffer of `capacity` bytes that must hold `needed` bytes: `capacity`
// itself when it is enough, else the doubled capacity (`initial` when it is 0), doubled
// until it fits. Returns 0 when that would pass kMaxBufferBytes.
uint32_t grownCapacity(uint32_t capacity, uint32_t needed, uint32_t initial);

// Appends `count` bytes to a growable buffer whose `storage` holds *length bytes and a
// terminating 0 in *capacity bytes (null storage and both 0: the empty buffer). Room is
// made as grownCapacity says, `initial` bytes first. Returns the storage to keep (moved
// or not), with the bytes, the new 0, *length and *capacity updated; or null when the
// buffer cannot grow, with nothing changed (the piece is lost, the rest stays).
void* appendGrowable(void* storage, uint32_t* length, uint32_t* capacity, uint32_t initial,
                     const void* bytes, uint32_t count);

void failAllocationsFrom(long successesLeft);
