#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <type_traits>

#include "runtime/spin_lock.h"

namespace QRX::detail {

// The number a key stands for: the key itself for integers, its Get() for identifier classes.
template <class K>
constexpr uint64_t KeyNumber(const K& key)
{
    if constexpr (std::is_integral_v<K>)
        return static_cast<uint64_t>(key);
    else
        return static_cast<uint64_t>(key.Get());
}

}  // namespace QRX::detail

namespace QRX::SDK {

// Hash classes give a 64-bit hash through operator(); the map compares keys with ==.

// Unsigned 16- and 64-bit keys and thread identifiers: the number times 0x51F8D237, modulo 2^64.
template <class K>
struct DefaultKeyHash_T {
    static_assert(!std::is_integral_v<K> || std::is_unsigned_v<K>, "integer keys are unsigned");
    uint64_t operator()(const K& key) const { return ::QRX::detail::KeyNumber(key) * 0x51F8D237ull; }
};

// Keys that give their 32-bit number (packet identifiers): the number itself.
template <class K>
struct ItemsDefaultHash_T {
    uint64_t operator()(const K& key) const { return ::QRX::detail::KeyNumber(key); }
};

template <class K, class V, class Hash, class Lock = CSpinRWLockImpl>
class ConcurrentHashMap_T;

// The item (chain node) and the accessors that hold one item's lock for their user.
template <class K, class V, class Lock = CSpinRWLockImpl>
class ConcurrentContainerBase {
public:
    struct Item {
        explicit Item(const K& key) : m_Key(key), m_Value() {}
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

        Lock m_Lock;
        const K m_Key;
        V m_Value;
        Item* m_pNext = nullptr;
    };

    class accessor_type {
    public:
        accessor_type(const accessor_type&) = delete;
        accessor_type& operator=(const accessor_type&) = delete;

        virtual void release() = 0;
        virtual bool try_acquire(Item* pItem) = 0;
        virtual void acquire(Item* pItem) = 0;
        virtual bool empty() const = 0;

        // Only while holding an item.
        const K& key() const { return m_pItem->m_Key; }

    protected:
        explicit accessor_type(bool bExclusive) : m_bExclusive(bExclusive) {}
        ~accessor_type() = default;

        Item* m_pItem = nullptr;

    private:
        template <class, class, class, class>
        friend class ConcurrentHashMap_T;
        const bool m_bExclusive;
    };

    // Exclusive hold: the value may be changed.
    class accessor : public accessor_type {
    public:
        accessor() : accessor_type(true) {}
        virtual ~accessor() { accessor::release(); }

        void release() override
        {
            if (this->m_pItem) {
                this->m_pItem->m_Lock.Unlock();
                this->m_pItem = nullptr;
            }
        }
        bool try_acquire(Item* pItem) override
        {
            this->release();
            if (!pItem->m_Lock.TryLockExclusive())
                return false;
            this->m_pItem = pItem;
            return true;
        }
        void acquire(Item* pItem) override
        {
            this->release();
            pItem->m_Lock.LockExclusive();
            this->m_pItem = pItem;
        }
        bool empty() const override { return this->m_pItem == nullptr; }

        V& value() const { return this->m_pItem->m_Value; }
        V* operator->() const { return &this->m_pItem->m_Value; }
    };

    // Shared hold: the value is read only.
    class const_accessor : public accessor_type {
    public:
        const_accessor() : accessor_type(false) {}
        virtual ~const_accessor() { const_accessor::release(); }

        void release() override
        {
            if (this->m_pItem) {
                this->m_pItem->m_Lock.Unlock();
                this->m_pItem = nullptr;
            }
        }
        bool try_acquire(Item* pItem) override
        {
            this->release();
            if (!pItem->m_Lock.TryLockShared())
                return false;
            this->m_pItem = pItem;
            return true;
        }
        void acquire(Item* pItem) override
        {
            this->release();
            pItem->m_Lock.LockShared();
            this->m_pItem = pItem;
        }
        bool empty() const override { return this->m_pItem == nullptr; }

        const V& value() const { return this->m_pItem->m_Value; }
        const V* operator->() const { return &this->m_pItem->m_Value; }
    };
};

// Segmented concurrent hash map. Every bucket and every item has its own reader/writer spin word; an
// accessor keeps the item's lock, not the bucket's, for as long as its user keeps it. The map grows by
// appending a segment as large as all earlier ones; items move into a new bucket lazily, on the first
// access of that bucket.
//
// A thread must not erase by key, find or insert an item it already holds through another accessor, nor
// clear the map while it holds one of its items: each of these waits for the thread's own hold.
template <class K, class V, class Hash, class Lock>
class ConcurrentHashMap_T : public ConcurrentContainerBase<K, V, Lock> {
    using Base = ConcurrentContainerBase<K, V, Lock>;
    using Item = typename Base::Item;

public:
    using accessor_type = typename Base::accessor_type;
    using accessor = typename Base::accessor;
    using const_accessor = typename Base::const_accessor;

    // Access modes.
    static constexpr int FIND = 0;
    static constexpr int INSERT = 1;
    static constexpr int ERASE = 2;
    static constexpr int TRY_ERASE = 3;

    static constexpr int32_t kMaxSegments = 22;
    // 22 segments from a larger first segment would overflow the 32-bit bucket count.
    static constexpr uint32_t kMaxFirstSegmentShift = 10;

    // The first segment has 2^shift buckets; a larger shift is taken as kMaxFirstSegmentShift.
    explicit ConcurrentHashMap_T(uint32_t nFirstSegmentShift = 10)
        : m_nFirstShift(nFirstSegmentShift < kMaxFirstSegmentShift ? nFirstSegmentShift : kMaxFirstSegmentShift),
          m_nFirstSize(1u << m_nFirstShift)
    {
        // Without its first bucket array the map stays empty: every access answers false.
        if (Table* pTable = NewTable(m_nFirstSize, 0, false)) {
            m_pSegments[0].store(pTable, std::memory_order_relaxed);
            m_nSegments.store(1, std::memory_order_relaxed);
            m_nBucketCount.store(m_nFirstSize, std::memory_order_relaxed);
        }
    }

    virtual ~ConcurrentHashMap_T()
    {
        for (auto& segment : m_pSegments)
            DeleteTable(segment.load(std::memory_order_relaxed));
    }

    ConcurrentHashMap_T(const ConcurrentHashMap_T&) = delete;
    ConcurrentHashMap_T& operator=(const ConcurrentHashMap_T&) = delete;

    // FIND: true when present; the accessor then holds the item (shared or exclusive by its kind).
    // INSERT: true when a new item was made, false when the key was present; the accessor holds the
    //   item either way. False with an empty accessor: the item could not be made.
    // ERASE: with a holding accessor, erases the held item and releases the accessor; with an empty
    //   one, erases the key's item as soon as nobody holds it. True when an item was erased.
    // TRY_ERASE: with an empty accessor, erases the key's item only when nobody holds it now.
    // FIND and INSERT release what the accessor held before; any other mode answers false.
    bool Access(accessor_type& acc, const K& key, int nMode)
    {
        switch (nMode) {
        case FIND:
            acc.release();
            return Find(acc, key);
        case INSERT:
            acc.release();
            return Insert(acc, key);
        case ERASE:
            if (acc.empty())
                return EraseByKey(key);
            if (acc.m_bExclusive)
                return EraseHeld(acc);
            {
                // A shared hold may have company: let go and erase once every holder has left.
                const K heldKey = acc.key();
                acc.release();
                return EraseByKey(heldKey);
            }
        case TRY_ERASE:
            return acc.empty() && EraseByKey(key, false);
        default:
            return false;
        }
    }

    // Removes and destroys every item, waiting for items that accessors hold. Segments stay.
    void clear()
    {
        const int32_t nSegments = m_nSegments.load(std::memory_order_acquire);
        for (int32_t nSegment = 0; nSegment < nSegments; ++nSegment) {
            Table* pTable = m_pSegments[nSegment].load(std::memory_order_acquire);
            for (uint64_t n = 0; n < pTable->m_nBuckets; ++n)
                ClearBucket(pTable->m_pBuckets[n]);
        }
    }

    // Turns the writer's exclusive hold into a shared hold in the reader without letting go of the
    // item in between; the writer ends empty, and so does the reader when the writer held nothing.
    static void Downgrade(accessor& writer, const_accessor& reader)
    {
        reader.release();
        Item* pItem = writer.m_pItem;
        if (!pItem)
            return;
        pItem->m_Lock.Downgrade();
        writer.m_pItem = nullptr;
        reader.m_pItem = pItem;
    }

    int64_t size() const { return m_nItems.load(std::memory_order_relaxed); }
    uint32_t bucket_count() const { return m_nBucketCount.load(std::memory_order_relaxed); }
    int32_t segment_count() const { return m_nSegments.load(std::memory_order_relaxed); }

private:
    struct Bucket {
        Lock m_Lock;
        Item* m_pHead = nullptr;
        // Set in buckets of a new segment until their items have been pulled out of older buckets.
        uint8_t m_bSplitPending = 0;
    };

    struct Table {
        uint64_t m_nBuckets;
        Bucket* m_pBuckets;
        uint64_t m_nFirstIndex;
    };

    enum class InsertResult { Created, Present, Failed };

    static constexpr int kItemTries = 22;

    static Table* NewTable(uint64_t nBuckets, uint64_t nFirstIndex, bool bSplitPending)
    {
        Table* pTable = new (std::nothrow) Table{nBuckets, nullptr, nFirstIndex};
        if (!pTable)
            return nullptr;
        pTable->m_pBuckets = new (std::nothrow) Bucket[nBuckets];
        if (!pTable->m_pBuckets) {
            delete pTable;
            return nullptr;
        }
        for (uint64_t n = 0; n < nBuckets; ++n)
            pTable->m_pBuckets[n].m_bSplitPending = bSplitPending;
        return pTable;
    }

    static void DeleteTable(Table* pTable)
    {
        if (!pTable)
            return;
        for (uint64_t n = 0; n < pTable->m_nBuckets; ++n) {
            for (Item* pItem = pTable->m_pBuckets[n].m_pHead; pItem;) {
                Item* pNext = pItem->m_pNext;
                delete pItem;
                pItem = pNext;
            }
        }
        delete[] pTable->m_pBuckets;
        delete pTable;
    }

    static Item* NewItem(const K& key)
    {
        // The key's or value's constructor may throw; an item that cannot be made is a failed insert.
        try {
            return new (std::nothrow) Item(key);
        } catch (...) {
            return nullptr;
        }
    }

    Bucket& BucketAt(uint64_t nIndex) const
    {
        int32_t nSegment = 0;
        if (nIndex != 0) {
            const uint32_t nHighBit = static_cast<uint32_t>(std::bit_width(nIndex)) - 1;
            if (nHighBit >= m_nFirstShift)
                nSegment = static_cast<int32_t>(nHighBit - m_nFirstShift + 1);
        }
        Table* pTable = m_pSegments[nSegment].load(std::memory_order_acquire);
        return pTable->m_pBuckets[nIndex - pTable->m_nFirstIndex];
    }

    static Item* FindInChain(const Bucket& bucket, const K& key)
    {
        Item* pItem = bucket.m_pHead;
        while (pItem && !(pItem->m_Key == key))
            pItem = pItem->m_pNext;
        return pItem;
    }

    static bool TryAcquireItem(accessor_type& acc, Item* pItem)
    {
        for (int nTry = 0; nTry < kItemTries; ++nTry) {
            if (nTry)
                ::QRX::detail::PauseCpu();
            if (acc.try_acquire(pItem))
                return true;
        }
        return false;
    }

    static bool TryLockItemExclusive(Item* pItem)
    {
        for (int nTry = 0; nTry < kItemTries; ++nTry) {
            if (nTry)
                ::QRX::detail::PauseCpu();
            if (pItem->m_Lock.TryLockExclusive())
                return true;
        }
        return false;
    }

    // Moves into bucket nIndex the items that still lie in its ancestors, the buckets that held its
    // keys while the map was smaller. The caller holds the bucket exclusively; ancestors have lower
    // indices, so they are always taken after it.
    void PullFromAncestors(Bucket& bucket, uint64_t nIndex, uint64_t nCount)
    {
        uint64_t nPrevious = nIndex;
        for (uint64_t nSize = m_nFirstSize; nSize < nCount; nSize <<= 1) {
            const uint64_t nAncestor = nIndex & (nSize - 1);
            if (nAncestor == nIndex || nAncestor == nPrevious)
                continue;
            nPrevious = nAncestor;
            Bucket& ancestor = BucketAt(nAncestor);
            ancestor.m_Lock.LockExclusive();
            for (Item** ppLink = &ancestor.m_pHead; *ppLink;) {
                Item* pItem = *ppLink;
                if ((m_Hash(pItem->m_Key) & (nCount - 1)) == nIndex) {
                    *ppLink = pItem->m_pNext;
                    pItem->m_pNext = bucket.m_pHead;
                    bucket.m_pHead = pItem;
                } else {
                    ppLink = &pItem->m_pNext;
                }
            }
            ancestor.m_Lock.Unlock();
        }
    }

    void SplitHeld(Bucket& bucket, uint64_t nIndex, uint64_t nCount)
    {
        if (bucket.m_bSplitPending) {
            bucket.m_bSplitPending = 0;
            PullFromAncestors(bucket, nIndex, nCount);
        }
    }

    // Takes the bucket shared, after pulling in its items if it has not been touched since it was made.
    void LockBucketShared(Bucket& bucket, uint64_t nIndex, uint64_t nCount)
    {
        bucket.m_Lock.LockShared();
        if (bucket.m_bSplitPending) {
            bucket.m_Lock.Upgrade();
            SplitHeld(bucket, nIndex, nCount);
            bucket.m_Lock.Downgrade();
        }
    }

    void LockBucketExclusive(Bucket& bucket, uint64_t nIndex, uint64_t nCount)
    {
        bucket.m_Lock.LockExclusive();
        SplitHeld(bucket, nIndex, nCount);
    }

    bool Find(accessor_type& acc, const K& key)
    {
        const uint64_t nHash = m_Hash(key);
        for (;;) {
            const uint32_t nCount = m_nBucketCount.load(std::memory_order_acquire);
            if (nCount == 0)
                return false;
            const uint64_t nIndex = nHash & (nCount - 1);
            Bucket& bucket = BucketAt(nIndex);
            LockBucketShared(bucket, nIndex, nCount);
            while (Item* pItem = FindInChain(bucket, key)) {
                if (TryAcquireItem(acc, pItem)) {
                    bucket.m_Lock.Unlock();
                    return true;
                }
                // Let the holder reach the bucket, then look again: the item may be gone meanwhile.
                bucket.m_Lock.Unlock();
                ::QRX::detail::YieldCpu();
                bucket.m_Lock.LockShared();
            }
            bucket.m_Lock.Unlock();
            // A growth may have moved the item into a newer bucket.
            if (m_nBucketCount.load(std::memory_order_acquire) == nCount)
                return false;
        }
    }

    bool Insert(accessor_type& acc, const K& key)
    {
        const uint64_t nHash = m_Hash(key);
        for (;;) {
            const uint32_t nCount = m_nBucketCount.load(std::memory_order_acquire);
            if (nCount == 0)
                return false;
            const uint64_t nIndex = nHash & (nCount - 1);
            Bucket& bucket = BucketAt(nIndex);
            LockBucketShared(bucket, nIndex, nCount);
            bucket.m_Lock.Unlock();

            // The growth lock, held shared, keeps the bucket count fixed while the item goes in.
            if (m_nBucketCount.load(std::memory_order_acquire) != nCount)
                continue;
            m_GrowthLock.LockShared();
            if (m_nBucketCount.load(std::memory_order_acquire) != nCount) {
                m_GrowthLock.Unlock();
                continue;
            }
            if (InsertIntoBucket(acc, bucket, key) != InsertResult::Created) {
                m_GrowthLock.Unlock();
                return false;
            }
            if (m_nItems.fetch_add(1) + 1 >= static_cast<int64_t>(nCount))
                Grow();
            else
                m_GrowthLock.Unlock();
            return true;
        }
    }

    InsertResult InsertIntoBucket(accessor_type& acc, Bucket& bucket, const K& key)
    {
        for (;;) {
            bucket.m_Lock.LockShared();
            bool bExclusive = false;
            if (!bucket.m_pHead) {
                bucket.m_Lock.Upgrade();
                bExclusive = true;
                if (bucket.m_pHead) {
                    bucket.m_Lock.Downgrade();
                    bExclusive = false;
                }
            }
            Item* pItem = FindInChain(bucket, key);
            if (!pItem && !bExclusive) {
                bExclusive = true;
                if (bucket.m_Lock.Upgrade())
                    pItem = FindInChain(bucket, key);
            }
            if (pItem) {
                if (TryAcquireItem(acc, pItem)) {
                    bucket.m_Lock.Unlock();
                    return InsertResult::Present;
                }
                bucket.m_Lock.Unlock();
                ::QRX::detail::YieldCpu();
                continue;
            }
            // Held exclusively and the key is absent.
            pItem = NewItem(key);
            if (!pItem) {
                bucket.m_Lock.Unlock();
                return InsertResult::Failed;
            }
            pItem->m_pNext = bucket.m_pHead;
            bucket.m_pHead = pItem;
            acc.acquire(pItem);
            bucket.m_Lock.Unlock();
            return InsertResult::Created;
        }
    }

    // Called with the growth lock held shared; releases it.
    void Grow()
    {
        m_GrowthLock.Unlock();
        if (!m_GrowthLock.TryLockExclusive())
            return;  // another thread is busy with the map
        const uint32_t nCount = m_nBucketCount.load(std::memory_order_relaxed);
        const int32_t nSegments = m_nSegments.load(std::memory_order_relaxed);
        // Another thread may have grown the map between our insert and here.
        if (nSegments < kMaxSegments && m_nItems.load() >= static_cast<int64_t>(nCount)) {
            // Without memory for the segment the map simply stays this size and its chains lengthen.
            if (Table* pTable = NewTable(nCount, nCount, true)) {
                m_pSegments[nSegments].store(pTable, std::memory_order_release);
                m_nBucketCount.exchange(nCount * 2);
                m_nSegments.fetch_add(1);
            }
        }
        m_GrowthLock.Unlock();
    }

    bool EraseHeld(accessor_type& acc)
    {
        Item* pHeld = acc.m_pItem;
        const uint64_t nHash = m_Hash(pHeld->m_Key);
        for (;;) {
            const uint32_t nCount = m_nBucketCount.load(std::memory_order_acquire);
            const uint64_t nIndex = nHash & (nCount - 1);
            Bucket& bucket = BucketAt(nIndex);
            LockBucketExclusive(bucket, nIndex, nCount);
            for (Item** ppLink = &bucket.m_pHead; *ppLink; ppLink = &(*ppLink)->m_pNext) {
                if (*ppLink == pHeld) {
                    *ppLink = pHeld->m_pNext;
                    bucket.m_Lock.Unlock();
                    acc.release();
                    delete pHeld;
                    m_nItems.fetch_sub(1);
                    return true;
                }
            }
            bucket.m_Lock.Unlock();
            if (m_nBucketCount.load(std::memory_order_acquire) == nCount)
                return false;
        }
    }

    // Without bWait an item that someone holds is left alone (false).
    bool EraseByKey(const K& key, bool bWait = true)
    {
        const uint64_t nHash = m_Hash(key);
        for (;;) {
            const uint32_t nCount = m_nBucketCount.load(std::memory_order_acquire);
            if (nCount == 0)
                return false;
            const uint64_t nIndex = nHash & (nCount - 1);
            Bucket& bucket = BucketAt(nIndex);
            LockBucketExclusive(bucket, nIndex, nCount);
            for (;;) {
                Item** ppLink = &bucket.m_pHead;
                while (*ppLink && !((*ppLink)->m_Key == key))
                    ppLink = &(*ppLink)->m_pNext;
                Item* pItem = *ppLink;
                if (!pItem)
                    break;
                if (TryLockItemExclusive(pItem)) {
                    *ppLink = pItem->m_pNext;
                    bucket.m_Lock.Unlock();
                    pItem->m_Lock.Unlock();
                    delete pItem;
                    m_nItems.fetch_sub(1);
                    return true;
                }
                bucket.m_Lock.Unlock();
                if (!bWait)
                    return false;
                // Someone holds the item: let them reach the bucket, then look again.
                ::QRX::detail::YieldCpu();
                bucket.m_Lock.LockExclusive();
            }
            bucket.m_Lock.Unlock();
            if (m_nBucketCount.load(std::memory_order_acquire) == nCount)
                return false;
        }
    }

    // Detaches every item nobody holds; held items are waited for, the bucket being let go meanwhile so
    // that their holders can finish. Items are destroyed outside the bucket lock.
    void ClearBucket(Bucket& bucket)
    {
        for (;;) {
            Item* pDetached = nullptr;
            bool bSomeHeld = false;
            bucket.m_Lock.LockExclusive();
            for (Item** ppLink = &bucket.m_pHead; *ppLink;) {
                Item* pItem = *ppLink;
                if (TryLockItemExclusive(pItem)) {
                    *ppLink = pItem->m_pNext;
                    pItem->m_pNext = pDetached;
                    pDetached = pItem;
                } else {
                    bSomeHeld = true;
                    ppLink = &pItem->m_pNext;
                }
            }
            bucket.m_Lock.Unlock();
            while (pDetached) {
                Item* pNext = pDetached->m_pNext;
                pDetached->m_Lock.Unlock();
                delete pDetached;
                m_nItems.fetch_sub(1);
                pDetached = pNext;
            }
            if (!bSomeHeld)
                return;
            ::QRX::detail::YieldCpu();
        }
    }

    // Slots beyond the segment count are null. Written under the growth lock, read without a lock.
    std::atomic<Table*> m_pSegments[kMaxSegments] = {};
    std::atomic<int64_t> m_nItems{0};
    std::atomic<uint32_t> m_nBucketCount{0};  // a power of two; 0 only when the first segment is missing
    const uint32_t m_nFirstShift;
    const uint32_t m_nFirstSize;
    std::atomic<int32_t> m_nSegments{0};
    Lock m_GrowthLock;
    [[no_unique_address]] Hash m_Hash;
};

}  // namespace QRX::SDK
