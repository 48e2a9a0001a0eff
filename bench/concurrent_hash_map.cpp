// Operations per second of the concurrent map and of its least-recently-used list, at 1, 2 and 4
// threads, beside a std::unordered_map under one std::shared_mutex. Lookups of different buckets should
// not contend, so the map's find rate ought to grow with the threads while the peer's stays flat.
//
// The default size is 1,024 keys; pass --large to measure 1,048,576 keys instead.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/concurrent_hash_map.h"
#include "runtime/hash_list.h"
#include "runtime/packet_id.h"

namespace {

class QrxTable {
public:
    using Map = QRX::SDK::ConcurrentHashMap_T<uint64_t, int, QRX::SDK::DefaultKeyHash_T<uint64_t>>;

    bool Find(uint64_t key)
    {
        Map::const_accessor acc;
        return m_Map.Access(acc, key, Map::FIND);
    }
    bool Insert(uint64_t key)
    {
        Map::accessor acc;
        return m_Map.Access(acc, key, Map::INSERT);
    }
    bool Erase(uint64_t key)
    {
        Map::accessor none;
        return m_Map.Access(none, key, Map::ERASE);
    }

private:
    Map m_Map;
};

class PeerTable {
public:
    bool Find(uint64_t key)
    {
        std::shared_lock hold(m_Lock);
        return m_Map.find(key) != m_Map.end();
    }
    bool Insert(uint64_t key)
    {
        std::unique_lock hold(m_Lock);
        return m_Map.emplace(key, 0).second;
    }
    bool Erase(uint64_t key)
    {
        std::unique_lock hold(m_Lock);
        return m_Map.erase(key) != 0;
    }

private:
    std::shared_mutex m_Lock;
    std::unordered_map<uint64_t, int> m_Map;
};

// A cheap per-thread sequence of keys spread over the whole range.
class KeyStream {
public:
    KeyStream(int nThread, uint64_t nKeys) : m_nState(0x9E3779B97F4A7C15ull * (nThread + 1)), m_nKeys(nKeys) {}
    uint64_t Next()
    {
        m_nState ^= m_nState << 13;
        m_nState ^= m_nState >> 7;
        m_nState ^= m_nState << 17;
        return m_nState % m_nKeys;
    }

private:
    uint64_t m_nState;
    uint64_t m_nKeys;
};

template <class Table>
std::unique_ptr<Table>& SharedTable()
{
    static std::unique_ptr<Table> s_pTable;
    return s_pTable;
}

template <class Table>
void FillTable(const benchmark::State& state)
{
    auto& pTable = SharedTable<Table>();
    pTable = std::make_unique<Table>();
    for (uint64_t key = 0; key < static_cast<uint64_t>(state.range(0)); ++key)
        pTable->Insert(key);
    // One pass of finds first, so that the figures show the steady state and not the first touches that
    // move items into the buckets of the last growth.
    for (uint64_t key = 0; key < static_cast<uint64_t>(state.range(0)); ++key)
        pTable->Find(key);
}

template <class Table>
void DropTable(const benchmark::State&)
{
    SharedTable<Table>().reset();
}

template <class Table>
void FindOnly(benchmark::State& state)
{
    Table& table = *SharedTable<Table>();
    KeyStream keys(state.thread_index(), state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(table.Find(keys.Next()));
    state.SetItemsProcessed(state.iterations());
}

// New keys come from a range of their own per thread, so that every insert really inserts.
template <class Table>
void FindWithTenPercentInserts(benchmark::State& state)
{
    Table& table = *SharedTable<Table>();
    KeyStream keys(state.thread_index(), state.range(0));
    uint64_t nNextNew = (uint64_t{1} << 40) * (state.thread_index() + 1);
    uint64_t nStep = 0;
    for (auto _ : state) {
        if (++nStep % 10 == 0)
            benchmark::DoNotOptimize(table.Insert(nNextNew++));
        else
            benchmark::DoNotOptimize(table.Find(keys.Next()));
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Table>
void InsertEraseChurn(benchmark::State& state)
{
    Table& table = *SharedTable<Table>();
    KeyStream keys(state.thread_index(), state.range(0));
    const uint64_t nBase = (uint64_t{1} << 40) * (state.thread_index() + 1);
    for (auto _ : state) {
        const uint64_t key = nBase + keys.Next();
        benchmark::DoNotOptimize(table.Insert(key));
        benchmark::DoNotOptimize(table.Erase(key));
    }
    state.SetItemsProcessed(2 * state.iterations());
}

struct CachedBlock {
    uint32_t nLength = 0;
};

class QrxList {
public:
    using List = QRX::SDK::HashList_T<QRX::CPacketId, CachedBlock, QRX::SDK::ItemsDefaultHash_T<QRX::CPacketId>>;

    bool Insert(uint64_t key)
    {
        List::write_accessor acc;
        return m_List.insert(acc, static_cast<uint32_t>(key));
    }
    // A find through the list moves the item to the recent end under the list lock.
    bool Find(uint64_t key)
    {
        List::read_accessor acc;
        return m_List.find(acc, static_cast<uint32_t>(key));
    }

private:
    List m_List;
};

template <class Table>
void Register(const std::string& name, void (*body)(benchmark::State&), int64_t nKeys)
{
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->Arg(nKeys)
        ->Setup(FillTable<Table>)
        ->Teardown(DropTable<Table>)
        ->Threads(1)
        ->Threads(2)
        ->Threads(4)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    int64_t nKeys = 1024;
    std::vector<char*> arguments;
    for (int n = 0; n < argc; ++n) {
        if (std::strcmp(argv[n], "--large") == 0)
            nKeys = 1024 * 1024;
        else
            arguments.push_back(argv[n]);
    }
    int nArguments = static_cast<int>(arguments.size());

    Register<QrxTable>("ConcurrentHashMap/FindOnly", FindOnly<QrxTable>, nKeys);
    Register<PeerTable>("SharedMutexUnorderedMap/FindOnly", FindOnly<PeerTable>, nKeys);
    Register<QrxTable>("ConcurrentHashMap/Find90Insert10", FindWithTenPercentInserts<QrxTable>, nKeys);
    Register<PeerTable>("SharedMutexUnorderedMap/Find90Insert10", FindWithTenPercentInserts<PeerTable>, nKeys);
    Register<QrxTable>("ConcurrentHashMap/InsertEraseChurn", InsertEraseChurn<QrxTable>, nKeys);
    Register<PeerTable>("SharedMutexUnorderedMap/InsertEraseChurn", InsertEraseChurn<PeerTable>, nKeys);
    Register<QrxList>("HashList/FindWithTouch", FindOnly<QrxList>, nKeys);

    benchmark::Initialize(&nArguments, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(nArguments, arguments.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
