#pragma once

// The process-wide allocator set through which every toolkit heap block that is not a class object is
// obtained. The set is chosen from SORREL_MEMORY_MANAGEMENT_METHOD:
//   unset, empty, 0 or 1: the scalable allocator when libtbbmalloc.so.2 lies beside our module
//                         (method 1), else multiple heaps (method 2);
//   2:                    multiple heaps (method 2);
//   anything else:        the C allocator (method 3).
// Start-up calls QRXInitMemoryManager; any entry point called before it makes the choice first, so the
// static libraries need no start-up call. A block is freed by the entry point that matches its
// allocation (aligned with aligned) and, for the heap-class forms, with the heap id the allocation
// returned. Nothing here throws.

#include <atomic>
#include <cstddef>
#include <cstdint>

// Heap ids (in/out): -1 is the unspecified heap. On allocation 1 and 2 ask for heap class 1 or 2 and
// come back tagged with the chosen heap (index | 0x40000000, index | 0x80000000); any other value, or a
// class whose pool is empty, gets the process heap and comes back as 0. The scalable and C methods
// leave the id as it is.
void* QRXMallocDefault(uint64_t nSize);
void* QRXMalloc(uint64_t nSize, int32_t& nHeapId);
void* QRXMallocAlignedDefault(uint64_t nSize, uint64_t nAlignment);
void* QRXMallocAligned(uint64_t nSize, uint64_t nAlignment, int32_t& nHeapId);
void* QRXCallocDefault(uint64_t nCount, uint64_t nSize);
void* QRXReallocDefault(void* pBlock, uint64_t nSize);
void QRXFreeDefault(void* pBlock);
void QRXFree(void* pBlock, int32_t nHeapId);
void QRXFreeAlignedDefault(void* pBlock);
void QRXFreeAligned(void* pBlock, int32_t nHeapId);

// Bytes a block costs beyond its size (64 scalable, 8 multiple heaps, 0 C allocator).
uint32_t QRXGetAllocationOverhead();
// Bytes an aligned block costs beyond its size (64 scalable, alignment + 8 multiple heaps,
// alignment C allocator). Cell buffers add it to their memory statistics.
uint32_t QRXGetAlignedAllocationOverhead(uint32_t nAlignment);

// Makes the choice (again) from the environment; start-up calls it each time it runs.
void QRXInitMemoryManager();
// The text of the choice, owned by the manager.
const char* QRXGetMemoryManagerStatus();
// The method chosen: 1 scalable, 2 multiple heaps, 3 C allocator.
const int32_t* QRXGetMemoryManagerMethod();

// Grows heap pool 1 to a heaps, pool 2 to b and the default pool to (a + b) / 2 + 1; never shrinks.
// Each pool holds at most 1024 heaps; larger counts are capped. Safe while other threads allocate.
void QRXSetHeapCounts(uint32_t nPool1Count, uint32_t nPool2Count);
// Sets the three pool counts to 0. The heaps hold no memory of their own, so blocks still allocated
// stay valid; allocations made afterwards go to the process heap or to the default pool's first heap.
void QRXShutdownMemoryManager();

// Put one method's operations into the set; the method number and the status text stay. A method that
// is not ready (the scalable library cannot be loaded) leaves the set as it is.
void QRXUseMallocMemoryManager();
void QRXUseTbbMemoryManager();
void QRXUseHeapsMemoryManager();

// The scalable allocator's aligned pair, set when its library has been loaded and null otherwise.
// Use it only when both are set, and free through it what it gave.
using QRXScalableAlignedMallocFunction = void* (*)(size_t nSize, size_t nAlignment);
using QRXScalableAlignedFreeFunction = void (*)(void* pBlock);
extern std::atomic<QRXScalableAlignedMallocFunction> QRXScalableAlignedMalloc;
extern std::atomic<QRXScalableAlignedFreeFunction> QRXScalableAlignedFree;
