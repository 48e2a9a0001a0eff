/*
 * Checks, each case in a fresh child process, how the memory manager picks its allocation method
 * from SORREL_MEMORY_MANAGEMENT_METHOD and how the multiple-heaps method behaves. Helpers set the
 * variable and start the manager, then turn results into one string per child: the method number
 * with the status text, the ids that allocations hand back, or the heap index stored in front of
 * default-pool blocks. Pool sizes come from QRXSetHeapCounts. Class requests keep rotating over
 * their pool across calls within one process, so the order of allocations in a test fixes the ids
 * it expects.
 */
#include "runtime/memory_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/multiple_heaps.h"
#include "tests/runtime/fresh_process.h"

namespace {

using QRX::test::ExpectInFreshProcess;
using QRX::test::SetMemoryMethodVariable;

const std::string kTbbText = "Memory Manager is using Tbb malloc memory allocation method";
const std::string kHeapsText = "Memory Manager is using multiple heaps memory allocation method";
const std::string kCrtText = "Memory Manager is using malloc memory allocation method.";
// The failure texts begin with the malloc sentence itself: the status is that sentence with the
// error message appended directly, with no separator, and the offending value or code follows it.
const std::string kParseText = kCrtText + "Error parsing SORREL_MEMORY_MANAGEMENT_METHOD variable. Value is : ";
const std::string kReadText = kCrtText + "Error getting SORREL_MEMORY_MANAGEMENT_METHOD variable. Error code was : ";

// Upper-case hexadecimal with no leading zeros, so -1 read as unsigned gives FFFFFFFF and heap id
// 0 gives 0; eight digits and the terminator fit the buffer.
std::string Hex(uint32_t n)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%X", n);
    return text;
}

// Starts the memory manager the way library start-up does, with the variable set to pszValue.
void StartWith(const char* pszValue)
{
    SetMemoryMethodVariable(pszValue);
    QRXInitMemoryManager();
}

// Method number, a bar, then the status text, as in "2|Memory Manager is using multiple heaps
// memory allocation method".
std::string MethodAndStatus()
{
    return std::to_string(*QRXGetMemoryManagerMethod()) + "|" + QRXGetMemoryManagerStatus();
}

// Default-pool blocks keep their heap index in the four bytes that start 12 bytes before the
// pointer handed out; memcpy reads them without assuming alignment.
uint32_t DefaultHeapIndex(const void* pBlock)
{
    uint32_t nIndex = 0;
    std::memcpy(&nIndex, static_cast<const unsigned char*>(pBlock) - 12, sizeof(nIndex));
    return nIndex;
}

// The ids that n allocations asking for heap class nClass come back with, freed again at once.
std::string IdsOfClassAllocations(int32_t nClass, int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        // Reset on each pass because QRXMalloc writes the chosen id back into nHeapId, and the
        // free needs that id.
        int32_t nHeapId = nClass;
        void* p = QRXMalloc(16, nHeapId);
        text += (text.empty() ? "" : " ") + Hex(static_cast<uint32_t>(nHeapId));
        QRXFree(p, nHeapId);
    }
    return text;
}

// The default-pool heap indexes of n blocks allocated one after another.
std::string DefaultPoolIndexes(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        void* p = QRXMallocDefault(8);
        text += (text.empty() ? "" : " ") + std::to_string(DefaultHeapIndex(p));
        QRXFreeDefault(p);
    }
    return text;
}

TEST(MemoryManagerChoice, FollowsTheVariable)
{
    // The test program has no scalable allocator library beside it, so the automatic choices fall to
    // multiple heaps; the library's presence is covered by its own test.
    const std::string s255(255, '2');
    // s255 still reaches parsing and fails there as too large, while values of 256 or more
    // characters fail at reading the variable, with the code shown after the read-error text.
    const std::string s256(256, '2');
    const std::string s300(300, '2');
    struct Case {
        const char* pszValue;  // null: unset
        std::string expected;
    };
    // The table traces the parse. Leading blanks and a plus sign are accepted and trailing text is
    // ignored. Unset, empty, 0, 1 and 2 end on heaps. Any other number in the 32-bit range,
    // negative ones included, takes malloc with no error. -1, a bare sign and values outside the
    // 32-bit range are parse errors, and -2 is reported as a read error with code 0.
    const Case cases[] = {
        {nullptr, "2|" + kHeapsText},
        {"", "2|" + kHeapsText},
        {"0", "2|" + kHeapsText},
        {"1", "2|" + kHeapsText},
        {"2", "2|" + kHeapsText},
        {" +2", "2|" + kHeapsText},
        {"2abc", "2|" + kHeapsText},
        {"3", "3|" + kCrtText},
        {"7", "3|" + kCrtText},
        {"-5", "3|" + kCrtText},
        {"2147483647", "3|" + kCrtText},
        {"letters", "3|" + kParseText + "letters"},
        {"-", "3|" + kParseText + "-"},
        {"-1", "3|" + kParseText + "-1"},
        {"99999999999", "3|" + kParseText + "99999999999"},
        {"2147483648", "3|" + kParseText + "2147483648"},
        {"-2147483649", "3|" + kParseText + "-2147483649"},
        {s255.c_str(), "3|" + kParseText + s255},
        {"-2", "3|" + kReadText + "0"},
        {s256.c_str(), "3|" + kReadText + "34"},
        {s300.c_str(), "3|" + kReadText + "34"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszValue ? c.pszValue : "(unset)");
        // Each case runs in its own process, so the manager initializes for the first time with
        // that value, and the returned string is compared there.
        ExpectInFreshProcess(
            [&] {
                StartWith(c.pszValue);
                return MethodAndStatus();
            },
            c.expected);
    }
}

TEST(MemoryManagerChoice, AnEntryPointCalledBeforeStartUpMakesTheChoiceFirst)
{
    ExpectInFreshProcess(
        [] {
            // QRXInitMemoryManager is not called: the first allocation call reads the variable
            // itself and settles on method 3.
            SetMemoryMethodVariable("3");
            QRXFreeDefault(QRXMallocDefault(10));
            return MethodAndStatus();
        },
        "3|" + kCrtText);
    ExpectInFreshProcess(
        [] {
            SetMemoryMethodVariable("2");
            // The overhead query also triggers the choice; under heaps the aligned overhead is the
            // alignment plus the plain overhead, 32 + 8 = 40.
            return std::to_string(QRXGetAlignedAllocationOverhead(32)) + "|" + MethodAndStatus();
        },
        "40|2|" + kHeapsText);
}

TEST(MemoryManagerChoice, SwitchesChangeOnlyTheOperationsAndSkipAMethodThatIsNotReady)
{
    ExpectInFreshProcess(
        [] {
            StartWith("3");
            std::string text;
            QRXUseTbbMemoryManager();  // no library beside the program: stays as it is
            text += std::to_string(QRXGetAllocationOverhead()) + " ";
            QRXUseHeapsMemoryManager();
            text += std::to_string(QRXGetAllocationOverhead()) + " ";
            void* p = QRXMallocDefault(8);
            text += std::to_string(DefaultHeapIndex(p)) + " ";
            QRXFreeDefault(p);
            QRXUseMallocMemoryManager();
            text += std::to_string(QRXGetAllocationOverhead()) + " ";
            text += QRXScalableAlignedMalloc.load() || QRXScalableAlignedFree.load() ? "loaded " : "none ";
            // The switches swap only the allocation operations. The overhead follows them (0, 8,
            // 0) and a default block under heaps sits on heap 0, yet the method and status stay
            // those of start-up, and no scalable entry points get loaded.
            return text + MethodAndStatus();
        },
        "0 8 0 0 none 3|" + kCrtText);
}

TEST(MemoryManagerHeaps, ClassRequestsTakeThePoolHeapsInTurn)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            // Three class-1 heaps and no class-2 heaps: class 1 ids rotate 40000000, 40000001,
            // 40000002 and back to 40000000, while class 2 falls to the process heap and comes
            // back as 0.
            QRXSetHeapCounts(3, 0);
            std::string text = IdsOfClassAllocations(1, 4) + " | " + IdsOfClassAllocations(2, 2);
            // Once class 2 has two heaps, its ids alternate from 80000000, starting at its first
            // heap.
            QRXSetHeapCounts(0, 2);
            return text + " | " + IdsOfClassAllocations(2, 3);
        },
        "40000000 40000001 40000002 40000000 | 0 0 | 80000000 80000001 80000000");
}

TEST(MemoryManagerHeaps, PoolSizesFollowTheStartUpCounts)
{
    // Start-up passes configuration codes 49 and 48: 1 and 1 by default.
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            // With one heap per class each class repeats its one id, and the default pool, one
            // heap larger, alternates 0 and 1.
            QRXSetHeapCounts(1, 1);
            return IdsOfClassAllocations(1, 2) + " | " + IdsOfClassAllocations(2, 2) + " | " +
                   DefaultPoolIndexes(4);
        },
        "40000000 40000000 | 80000000 80000000 | 0 1 0 1");
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            // With no class heaps both classes come back 0, and the default pool keeps its single
            // heap 0.
            QRXSetHeapCounts(0, 0);
            return IdsOfClassAllocations(1, 1) + " | " + IdsOfClassAllocations(2, 1) + " | " +
                   DefaultPoolIndexes(3);
        },
        "0 | 0 | 0 0 0");
}

TEST(MemoryManagerHeaps, OtherIdsAndTaggedIdsAllocateOnTheProcessHeap)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            QRXSetHeapCounts(2, 2);
            const uint32_t nTagged = 0x40000001;
            // Id 0, a number that names no class (5) and an id that already carries the class-1
            // tag all allocate on the process heap and come back as 0.
            return IdsOfClassAllocations(0, 1) + " " + IdsOfClassAllocations(5, 1) + " " +
                   IdsOfClassAllocations(static_cast<int32_t>(nTagged), 1);
        },
        "0 0 0");
}

TEST(MemoryManagerHeaps, DefaultPoolBlocksAreAlignedAndCarryTheirHeapIndex)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            QRXSetHeapCounts(4, 4);  // default pool: 5 heaps
            std::string text;
            for (int i = 0; i < 7; ++i) {
                auto* p = static_cast<unsigned char*>(QRXMallocDefault(100 + i));
                void* pRaw = nullptr;
                // The raw pointer that the block was carved from sits in the eight bytes just
                // before it.
                std::memcpy(&pRaw, p - 8, sizeof(pRaw));
                const auto nOffset = p - static_cast<unsigned char*>(pRaw);
                // The offset from the raw start must cover the 12-byte header plus at most 15
                // bytes of padding to reach 16-byte alignment, so 12 to 27; any other offset
                // leaves a ! in the text and the comparison fails. Indexes rotate over five heaps,
                // so the sixth and seventh blocks reuse 0 and 1.
                text += std::to_string(reinterpret_cast<uintptr_t>(p) % 16) + "/" +
                        std::to_string(DefaultHeapIndex(p)) + (nOffset >= 12 && nOffset <= 27 ? " " : "! ");
                QRXFreeDefault(p);
            }
            return text;
        },
        "0/0 0/1 0/2 0/3 0/4 0/0 0/1 ");
}

TEST(MemoryManagerHeaps, DefaultPoolResizeAndZeroedAllocationKeepTheLayout)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            QRXSetHeapCounts(2, 2);
            std::string text;
            // Resizing null allocates a fresh default-pool block.
            auto* p = static_cast<unsigned char*>(QRXReallocDefault(nullptr, 10));
            const uint32_t nIndex = DefaultHeapIndex(p);
            std::memcpy(p, "0123456789", 10);
            // Growing to 100000 bytes keeps the first ten bytes, the heap index and the 16-byte
            // alignment; shrinking to 4 later keeps the first four.
            p = static_cast<unsigned char*>(QRXReallocDefault(p, 100000));
            text += std::string(reinterpret_cast<char*>(p), 10) + " ";
            text += (DefaultHeapIndex(p) == nIndex ? "same-heap " : "other-heap ");
            text += std::to_string(reinterpret_cast<uintptr_t>(p) % 16) + " ";
            p = static_cast<unsigned char*>(QRXReallocDefault(p, 4));
            text += std::string(reinterpret_cast<char*>(p), 4) + " ";
            QRXFreeDefault(p);
            // Freeing null is accepted and has no visible effect.
            QRXFreeDefault(nullptr);

            // 50 elements of 3 bytes, so the loop checks all 150 bytes.
            auto* pZeroed = static_cast<unsigned char*>(QRXCallocDefault(50, 3));
            bool bZero = true;
            for (int i = 0; i < 150; ++i)
                bZero = bZero && pZeroed[i] == 0;
            text += bZero ? "zeroed" : "dirty";
            QRXFreeDefault(pZeroed);
            return text;
        },
        "0123456789 same-heap 0 0123 zeroed");
}

TEST(MemoryManagerOverheads, DependOnTheMethod)
{
    struct Case {
        const char* pszValue;
        std::string expected;  // plain overhead, aligned overhead for 32
    };
    // Heaps add 8 bytes per block and the C allocator adds none; for alignment 32 the aligned
    // overhead is 32 more than the plain one under both.
    const Case cases[] = {{"2", "8 40"}, {"3", "0 32"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszValue);
        ExpectInFreshProcess(
            [&] {
                StartWith(c.pszValue);
                return std::to_string(QRXGetAllocationOverhead()) + " " +
                       std::to_string(QRXGetAlignedAllocationOverhead(32));
            },
            c.expected);
    }
}

// The aligned forms, for every method available here: the block is aligned and usable, the id comes
// back as the method says, and the matching free releases it (leak checks run at the child's exit).
TEST(MemoryManagerAligned, BlocksAreAlignedAndFreedWithTheirId)
{
    struct Case {
        const char* pszValue;
        std::string expected;
    };
    const Case cases[] = {
        // Multiple heaps: the unspecified heap keeps -1 (no exception), classes are tagged.
        {"2", "0:FFFFFFFF 0:FFFFFFFF 0:40000000 0:80000000 0:0"},
        // The C allocator leaves every id as it was.
        {"3", "0:FFFFFFFF 0:FFFFFFFF 0:1 0:2 0:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszValue);
        ExpectInFreshProcess(
            [&] {
                StartWith(c.pszValue);
                QRXSetHeapCounts(1, 1);
                std::string text;
                void* pDefault = QRXMallocAlignedDefault(1000, 32);
                std::memset(pDefault, 0xAB, 1000);
                // The default aligned form takes no id, so a fixed FFFFFFFF is appended to keep
                // both expected texts in the same shape.
                text += std::to_string(reinterpret_cast<uintptr_t>(pDefault) % 32) + ":FFFFFFFF";
                QRXFreeAlignedDefault(pDefault);
                for (int32_t nClass : {-1, 1, 2, 7}) {
                    int32_t nHeapId = nClass;
                    // Under heaps, class 7 names no class and lands on the process heap as 0; the
                    // memset checks that all 777 bytes are usable.
                    void* p = QRXMallocAligned(777, 64, nHeapId);
                    std::memset(p, 0xCD, 777);
                    text += " " + std::to_string(reinterpret_cast<uintptr_t>(p) % 64) + ":" +
                            Hex(static_cast<uint32_t>(nHeapId));
                    QRXFreeAligned(p, nHeapId);
                }
                // A null block is ignored whatever the id.
                QRXFreeAligned(nullptr, 1);
                return text;
            },
            c.expected);
    }
}

TEST(MemoryManagerHeaps, AResizeWithATaggedIdResizesOnItsHeapAndKeepsTheId)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            QRXSetHeapCounts(2, 2);
            // The resize is called through the multiple-heaps set itself, with the tagged id that
            // QRXMalloc returned.
            const QRX::detail::SAllocatorSet& heaps = QRX::detail::MultipleHeapsAllocatorSet();
            int32_t nHeapId = 2;
            auto* p = static_cast<char*>(QRXMalloc(8, nHeapId));
            const int32_t nAllocated = nHeapId;
            std::memcpy(p, "abcdefgh", 8);
            // Growing to 50000 with the tagged id keeps the data and leaves the id unchanged.
            p = static_cast<char*>(heaps.pfnRealloc(p, 50000, nHeapId));
            std::string text = std::string(p, 8) + " " + (nHeapId == nAllocated ? "kept" : "changed");
            QRXFree(p, nHeapId);
            // A null block with the tagged id allocates afresh on that same heap, again without
            // changing the id.
            void* pFresh = heaps.pfnRealloc(nullptr, 16, nHeapId);
            text += std::string(" ") + (nHeapId == nAllocated && pFresh ? "kept" : "changed");
            QRXFree(pFresh, nHeapId);
            return text;
        },
        "abcdefgh kept kept");
}

TEST(MemoryManagerRefusals, ImpossibleRequestsGiveNull)
{
    for (const char* pszValue : {"2", "3"}) {
        SCOPED_TRACE(pszValue);
        ExpectInFreshProcess(
            [&] {
                StartWith(pszValue);
                constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
                int32_t nHeapId = -1;
                // Each request is impossible: 2^33 times 2^33 is 2^66, beyond 64 bits; alignments
                // 0, 24 and 3 are not powers of two; kMax - 8 at alignment 64 cannot be met. Both
                // methods must give null rather than a short block.
                const void* results[] = {
                    QRXCallocDefault(uint64_t{1} << 33, uint64_t{1} << 33),  // count x size overflows
                    QRXMallocAlignedDefault(64, 0),
                    QRXMallocAlignedDefault(64, 24),                          // not a power of two
                    QRXMallocAlignedDefault(kMax - 8, 64),
                    QRXMallocAligned(64, 3, nHeapId),
                };
                std::string text;
                for (const void* p : results)
                    text += p ? "block " : "null ";
                return text;
            },
            "null null null null null ");
    }
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
            void* pBlock = QRXMallocDefault(4);
            // A resize to kMax - 3 cannot be met, so it must return null.
            const bool bKept = QRXReallocDefault(pBlock, kMax - 3) == nullptr;
            QRXFreeDefault(pBlock);  // a failed resize leaves the old block in place
            return std::string(QRXMallocDefault(kMax) ? "block " : "null ") + (bKept ? "kept" : "lost");
        },
        "null kept");
}

TEST(MemoryManagerHeaps, PoolsAreCappedAndShutdownLeavesEveryPathWorking)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            QRXSetHeapCounts(5000, 5000);
            // 1024 heaps: the 1025th request lands on the first request's heap again.
            int32_t nFirst = 1;
            QRXFree(QRXMalloc(1, nFirst), nFirst);
            int32_t nLast = 0;
            // 1024 more class-1 requests go once around the capped pool, so the last id equals the
            // first.
            for (int i = 0; i < 1024; ++i) {
                nLast = 1;
                QRXFree(QRXMalloc(1, nLast), nLast);
            }
            std::string text = nLast == nFirst ? "wrapped " : "not-wrapped ";

            void* pBeforeShutdown = QRXMallocDefault(32);
            // A block allocated before shutdown must still free through the default pool
            // afterwards.
            QRXShutdownMemoryManager();
            QRXFreeDefault(pBeforeShutdown);
            // With every count at 0 the default pool still uses its first heap, class requests the
            // process heap, and nothing divides by zero.
            return text + DefaultPoolIndexes(2) + " | " + IdsOfClassAllocations(1, 1) + " " +
                   IdsOfClassAllocations(2, 1);
        },
        "wrapped 0 0 | 0 0");
}

TEST(MemoryManagerHeaps, AnIdNamingAHeapPastThePoolFreesOnTheProcessHeap)
{
    ExpectInFreshProcess(
        [] {
            StartWith("2");
            // Id 0 puts both blocks on the process heap.
            int32_t nHeapId = 0;
            void* p = QRXMalloc(64, nHeapId);
            // The ids tag heap 5000 of class 2 and, below, heap 1024 of class 1, both beyond the
            // one-heap pools that start-up made; the frees fall back to the process heap, and the
            // leak check at exit confirms the blocks went back.
            QRXFree(p, static_cast<int32_t>(0x80000000u | 5000u));
            void* pAligned = QRXMallocAligned(64, 16, nHeapId);
            QRXFreeAligned(pAligned, 0x40000000 | 1024);
            return std::string("freed");
        },
        "freed");
}

}  // namespace
