#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/concurrent_hash_map.h"
#include "runtime/spin_lock.h"

namespace QRX::SDK {

// A concurrent hash map whose items also form a least-recently-used list: the head is the least
// recently used item, the tail the most recent. Owners purge from the head with try_erase_front.
// K is a 32-bit key class such as QRX::CPacketId; K(0xFFFFFFFF) is the "no item" key.
//
// The list lock is innermost: it is taken while an item is held, never while waiting for a bucket or
// an item.
template <class K, class T, class Hash>
class HashList_T {
public:
    class read_accessor;
    class write_accessor;

    // The stored value: the owner's T plus the list's bookkeeping. The bookkeeping counters and links
    // change under shared holds (in-use and hit counts) or under the list lock (links), hence mutable.
    class Item_T : public T {
    public:
        Item_T() = default;
        Item_T(const Item_T&) = delete;
        ~Item_T()
        {
            if (m_pOwner)
                m_pOwner->Detach(*this);
        }

        // Copies the T part and the bookkeeping; this item takes the other's place in the list and leaves
        // its own.
        Item_T& operator=(const Item_T& other)
        {
            if (this == &other)
                return *this;
            T::operator=(other);
            if (m_pOwner)
                m_pOwner->Detach(*this);
            m_pOwner = other.m_pOwner;
            m_nSequence = other.m_nSequence;
            m_nHits.store(other.m_nHits.load());
            m_KeyCopy = other.m_KeyCopy;
            m_nInUse.store(other.m_nInUse.load());
            if (m_pOwner)
                m_pOwner->TakePlace(other, *this);
            return *this;
        }

        HashList_T* GetOwner() const { return m_pOwner; }
        uint64_t GetSequence() const { return m_nSequence; }
        uint64_t GetHitCount() const { return m_nHits.load(std::memory_order_relaxed); }
        const K& GetKey() const { return m_KeyCopy; }
        uint32_t GetInUseCount() const { return m_nInUse.load(std::memory_order_relaxed); }

    private:
        friend class HashList_T;
        friend class read_accessor;
        friend class write_accessor;

        HashList_T* m_pOwner = nullptr;
        uint64_t m_nSequence = 0;
        mutable std::atomic<uint64_t> m_nHits{0};
        K m_KeyCopy = DefaultKey();
        mutable std::atomic<uint32_t> m_nInUse{0};  // list accessors that hold the item now
        mutable const Item_T* m_pPrev = nullptr;
        mutable const Item_T* m_pNext = nullptr;
    };

    using MapType = ConcurrentHashMap_T<K, Item_T, Hash, CSpinRWLockImpl>;

    // Shared hold that also counts itself in the item's in-use count.
    class read_accessor : public MapType::const_accessor {
    public:
        read_accessor() = default;
        ~read_accessor() override { read_accessor::release(); }
        void release() override
        {
            if (!this->empty())
                this->value().m_nInUse.fetch_sub(1);
            MapType::const_accessor::release();
        }
    };

    // Exclusive hold that also counts itself in the item's in-use count.
    class write_accessor : public MapType::accessor {
    public:
        write_accessor() = default;
        ~write_accessor() override { write_accessor::release(); }
        void release() override
        {
            if (!this->empty())
                this->value().m_nInUse.fetch_sub(1);
            MapType::accessor::release();
        }
    };

    static K DefaultKey() { return K(0xFFFFFFFFu); }

    explicit HashList_T(uint32_t nFirstSegmentShift = 10) : m_Map(nFirstSegmentShift) {}

    virtual ~HashList_T()
    {
        m_Map.clear();
        m_pHead = m_pTail = nullptr;
        m_HeadKey = m_TailKey = DefaultKey();
        m_ListLock.Unlock();
    }

    HashList_T(const HashList_T&) = delete;
    HashList_T& operator=(const HashList_T&) = delete;

    // Appends a new item at the tail.
    virtual bool push_back(write_accessor& acc)
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        m_nListLength.fetch_add(1);
        LinkAtTail(acc.value());
        return true;
    }

    // Both move the held item to the tail.
    virtual bool touch_read(read_accessor& acc)
    {
        MoveToTail(acc.value());
        return true;
    }
    virtual bool touch_write(write_accessor& acc)
    {
        MoveToTail(acc.value());
        return true;
    }

    bool find(read_accessor& acc, const K& key)
    {
        if (!m_Map.Access(acc, key, MapType::FIND))
            return false;
        const Item_T& item = acc.value();
        item.m_nHits.fetch_add(1);
        item.m_nInUse.fetch_add(1);
        touch_read(acc);
        return true;
    }

    bool find(write_accessor& acc, const K& key)
    {
        if (!m_Map.Access(acc, key, MapType::FIND))
            return false;
        const Item_T& item = acc.value();
        item.m_nHits.fetch_add(1);
        item.m_nInUse.store(1);
        touch_write(acc);
        return true;
    }

    // True for a new item, which joins the tail. False when the key was present (the accessor holds
    // that item, now at the tail) or when no item could be made (the accessor is empty).
    bool insert(write_accessor& acc, const K& key)
    {
        if (m_Map.Access(acc, key, MapType::INSERT)) {
            m_nResident.fetch_add(1);
            Item_T& item = acc.value();
            item.m_pOwner = this;
            item.m_nSequence = m_nNextSequence.fetch_add(1);
            item.m_nHits.store(1);
            item.m_KeyCopy = key;
            item.m_nInUse.store(1);
            push_back(acc);
            return true;
        }
        if (acc.empty())
            return false;
        const Item_T& item = acc.value();
        item.m_nHits.fetch_add(1);
        item.m_nInUse.fetch_add(1);
        MoveToTail(item);
        return false;
    }

    // Hands the writer's item to the reader, held all along (a purge cannot take it in between) and
    // counted once in its in-use count; the writer ends empty.
    static void downgrade(write_accessor& writer, read_accessor& reader)
    {
        reader.release();
        MapType::Downgrade(writer, reader);
    }

    // Erases the head when no list accessor holds it.
    bool try_erase_front()
    {
        K key = DefaultKey();
        {
            CSpinLockImpl::CScopedLock hold(&m_ListLock);
            if (!m_pHead || m_pHead->m_nInUse.load() != 0)
                return false;
            key = m_HeadKey;
        }
        // A holder that arrived since the test above keeps its item: a purge never waits.
        typename MapType::accessor none;
        if (!m_Map.Access(none, key, MapType::TRY_ERASE))
            return false;
        m_nResident.fetch_sub(1);
        return true;
    }

    // Erases the key's item as soon as no accessor holds it; true when one was erased. Counted in the
    // resident count like the erases of try_erase_front.
    bool erase(const K& key)
    {
        typename MapType::accessor none;
        if (!m_Map.Access(none, key, MapType::ERASE))
            return false;
        m_nResident.fetch_sub(1);
        return true;
    }

    void clear() { m_Map.clear(); }

    K GetHeadKey() const
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        return m_HeadKey;
    }
    K GetTailKey() const
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        return m_TailKey;
    }
    uint64_t GetResidentCount() const { return m_nResident.load(std::memory_order_relaxed); }
    uint64_t GetListLength() const { return m_nListLength.load(std::memory_order_relaxed); }

    MapType& Map() { return m_Map; }

    // Calls fn(item) for every item from the head to the tail under the list lock, so that no insert,
    // move or erase changes the links meanwhile. fn sees the item without its bucket lock and must not
    // reach this list.
    template <class Fn>
    void ForEachInOrder(Fn&& fn) const
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        for (const Item_T* pItem = m_pHead; pItem; pItem = pItem->m_pNext)
            fn(*pItem);
    }

protected:
    // Items inserted through insert minus items erased through try_erase_front; owners that erase
    // otherwise keep it right themselves.
    std::atomic<uint64_t> m_nResident{0};

private:
    bool IsLinked(const Item_T& item) const { return item.m_pPrev || item.m_pNext || m_pHead == &item; }

    void LinkAtTail(const Item_T& item)
    {
        item.m_pPrev = m_pTail;
        item.m_pNext = nullptr;
        if (m_pTail) {
            m_pTail->m_pNext = &item;
        } else {
            m_pHead = &item;
            m_HeadKey = item.m_KeyCopy;
        }
        m_pTail = &item;
        m_TailKey = item.m_KeyCopy;
    }

    void Unlink(const Item_T& item)
    {
        if (item.m_pPrev) {
            item.m_pPrev->m_pNext = item.m_pNext;
        } else if (m_pHead == &item) {
            m_pHead = item.m_pNext;
            m_HeadKey = m_pHead ? m_pHead->m_KeyCopy : DefaultKey();
        }
        if (item.m_pNext) {
            item.m_pNext->m_pPrev = item.m_pPrev;
        } else if (m_pTail == &item) {
            m_pTail = item.m_pPrev;
            m_TailKey = m_pTail ? m_pTail->m_KeyCopy : DefaultKey();
        }
        item.m_pPrev = item.m_pNext = nullptr;
    }

    void MoveToTail(const Item_T& item)
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        if (m_pTail == &item)
            return;
        Unlink(item);
        LinkAtTail(item);
    }

    // An item leaves the list for good (destroyed, or overwritten by another item).
    void Detach(const Item_T& item)
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        if (!IsLinked(item))
            return;
        Unlink(item);
        m_nListLength.fetch_sub(1);
    }

    // The destination stands where the source stood; the source is left unlinked.
    void TakePlace(const Item_T& source, const Item_T& destination)
    {
        CSpinLockImpl::CScopedLock hold(&m_ListLock);
        destination.m_pPrev = destination.m_pNext = nullptr;
        if (!IsLinked(source))
            return;
        destination.m_pPrev = source.m_pPrev;
        destination.m_pNext = source.m_pNext;
        if (source.m_pPrev)
            source.m_pPrev->m_pNext = &destination;
        else
            m_pHead = &destination;
        if (source.m_pNext)
            source.m_pNext->m_pPrev = &destination;
        else
            m_pTail = &destination;
        source.m_pPrev = source.m_pNext = nullptr;
    }

    // Guarded by the list lock.
    K m_HeadKey = DefaultKey();
    K m_TailKey = DefaultKey();
    const Item_T* m_pHead = nullptr;
    const Item_T* m_pTail = nullptr;

    std::atomic<uint64_t> m_nNextSequence{0};
    std::atomic<uint64_t> m_nListLength{0};
    mutable CSpinLockImpl m_ListLock;
    // Last, so that it is destroyed first, while the list it unlinks its items from still exists.
    MapType m_Map;
};

}  // namespace QRX::SDK
