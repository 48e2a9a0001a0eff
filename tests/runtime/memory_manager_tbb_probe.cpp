// Started by memory_manager_tbb.sh from a directory that may hold libtbbmalloc.so.2. Arguments: the
// method the choice must make, and "tbb" or "no-tbb" for whether the scalable allocator can be loaded
// from there. Exits 0 when everything holds, 1 with a list of what did not.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/memory_manager.h"

namespace {

int g_nFailures = 0;

void Expect(bool bHolds, const std::string& what)
{
    if (!bHolds) {
        ++g_nFailures;
        std::fprintf(stderr, "not as expected: %s\n", what.c_str());
    }
}

const char* StatusOf(int32_t nMethod)
{
    switch (nMethod) {
    case 1: return "Memory Manager is using Tbb malloc memory allocation method";
    case 2: return "Memory Manager is using multiple heaps memory allocation method";
    default: return "Memory Manager is using malloc memory allocation method.";
    }
}

// Every entry point once, so that a set that calls through a missing function fails here.
void RoundTrip()
{
    auto* p = static_cast<char*>(QRXMallocDefault(100));
    std::memcpy(p, "scalable", 9);
    p = static_cast<char*>(QRXReallocDefault(p, 100000));
    Expect(std::strcmp(p, "scalable") == 0, "resize keeps the data");
    QRXFreeDefault(p);

    auto* pZeroed = static_cast<unsigned char*>(QRXCallocDefault(10, 10));
    bool bZero = true;
    for (int i = 0; i < 100; ++i)
        bZero = bZero && pZeroed[i] == 0;
    Expect(bZero, "zeroed allocation");
    QRXFreeDefault(pZeroed);

    void* pAligned = QRXMallocAlignedDefault(1000, 32);
    Expect(reinterpret_cast<uintptr_t>(pAligned) % 32 == 0, "aligned to 32");
    QRXFreeAlignedDefault(pAligned);

    int32_t nHeapId = 2;
    void* pClass = QRXMalloc(64, nHeapId);
    Expect(pClass != nullptr, "heap class 2 allocation");
    QRXFree(pClass, nHeapId);
    nHeapId = 1;
    void* pClassAligned = QRXMallocAligned(64, 64, nHeapId);
    Expect(reinterpret_cast<uintptr_t>(pClassAligned) % 64 == 0, "heap class 1 aligned to 64");
    QRXFreeAligned(pClassAligned, nHeapId);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <expected method> tbb|no-tbb\n", argv[0]);
        return 2;
    }
    const int32_t nExpected = std::atoi(argv[1]);
    const bool bTbbBeside = std::strcmp(argv[2], "tbb") == 0;

    QRXInitMemoryManager();
    QRXSetHeapCounts(1, 1);
    const int32_t nMethod = *QRXGetMemoryManagerMethod();
    Expect(nMethod == nExpected, "method " + std::to_string(nMethod));
    Expect(std::strcmp(QRXGetMemoryManagerStatus(), StatusOf(nExpected)) == 0,
           std::string("status \"") + QRXGetMemoryManagerStatus() + "\"");
    const bool bPointersSet = QRXScalableAlignedMalloc.load() && QRXScalableAlignedFree.load();
    Expect(bPointersSet == (nExpected == 1), "aligned pair set only when the library was loaded");
    const uint32_t nOverhead = nExpected == 1 ? 64 : nExpected == 2 ? 40 : 32;
    Expect(QRXGetAlignedAllocationOverhead(32) == nOverhead,
           "aligned overhead " + std::to_string(QRXGetAlignedAllocationOverhead(32)));
    RoundTrip();

    if (bPointersSet) {
        void* p = QRXScalableAlignedMalloc.load()(256, 16);
        Expect(p && reinterpret_cast<uintptr_t>(p) % 16 == 0, "the aligned pair allocates");
        QRXScalableAlignedFree.load()(p);
    }

    // Switching to the scalable allocator works exactly when it can be loaded from beside us.
    QRXUseTbbMemoryManager();
    Expect((QRXGetAllocationOverhead() == 64) == bTbbBeside,
           "switch to the scalable allocator, overhead " + std::to_string(QRXGetAllocationOverhead()));
    RoundTrip();

    if (g_nFailures)
        std::fprintf(stderr, "%d failure(s) for method %d\n", g_nFailures, nExpected);
    return g_nFailures ? 1 : 0;
}
