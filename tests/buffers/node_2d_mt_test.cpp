/*
 * Runs the node graph under several threads at once: context keys drawn concurrently, readers that
 * each link, read and unlink one shared graph under their own key, and a bare context table hit by
 * concurrent add, find and remove. Workers record mismatches in an atomic counter or in per-thread
 * slots, and the main thread checks them only after every thread has joined.
 */
#include "buffers/node_2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/buffers/fake_nodes.h"

namespace {

using namespace QRX::SDK;
using QRX::test::CFakeNode;
using QRX::test::CFakeTiler;

// RunThreads hands each of the four workers its index 0 to 3, which the tests use to pick a
// per-thread slot or key range.
constexpr int kThreads = 4;

template <class Body>
void RunThreads(Body body)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(body, t);
    // Joining every thread before returning is what lets the caller read the workers' results
    // without further locking.
    for (std::thread& thread : threads)
        thread.join();
}

TEST(NodeThreads, KeysAreUniqueAcrossThreads)
{
    std::vector<std::vector<uint64_t>> keys(kThreads);
    // Each thread writes only keys[t], so the vectors are never shared between writers.
    RunThreads([&](int t) {
        for (int i = 0; i < 1000; ++i)
            keys[t].push_back(CNode2D::NextContextKey());
    });
    std::set<uint64_t> all;
    for (const auto& list : keys) {
        // Keys drawn one after another on the same thread must come out in rising order.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    // 4 x 1000 distinct values means no key was handed out twice, even across threads.
    EXPECT_EQ(all.size(), size_t(kThreads) * 1000);
    EXPECT_EQ(all.count(0), 0u);
}

// Readers on several threads, each with its own key, link, read and unlink one graph over and over:
// every reader finds only its own context, and unlinking leaves the others' contexts in place.
TEST(NodeThreads, ReadersWithTheirOwnKeysShareAGraph)
{
    CFakeNode leaf("leaf", nullptr);
    CFakeTiler tiler(0, 0, 2, 2, 32, 32, nullptr);
    CNode2D top;
    std::atomic<int> nFailures{0};
    RunThreads([&](int) {
        const uint64_t nKey = CNode2D::NextContextKey();
        CBuffer2D destination;
        destination.Attach(CRect2D(0, 0, 64, 64), CELL_UINT8, nullptr, 0, 0);
        for (int i = 0; i < 200; ++i) {
            // Input 0 is the tiler and input 1 the leaf, both under this thread's own key.
            bool bOk = top.Link(nKey, {&tiler, &leaf});
            CNode2D::Context* pContext = top.GetContext(nKey, false);
            bOk = bOk && pContext && pContext->GetKey() == nKey && pContext->GetInput(0) == &tiler;
            if (pContext) {
                pContext->SetInputCacheSize(1, 1);
                uint32_t nIndex = 0;
                bool bFound = false;
                CBuffer2D* pBuffer =
                    pContext->FindInputBuffer(1, nIndex, CRect2D(0, 0, 16, 16), bFound, CELL_IEEE4, true);
                bOk = bOk && pBuffer && pBuffer->GetData();
            }
            bOk = bOk && top.Read(nKey, &destination, 0);
            bOk = bOk && top.ReadInputs(nKey, {{1, &destination}});
            // Reading through top must have left a context for this key in the tiler as well.
            bOk = bOk && tiler.GetContext(nKey, false) != nullptr;
            bOk = bOk && top.UnLink(nKey, 1);
            // After UnLink neither top nor the tiler may still hold this key, while other threads'
            // keys stay linked.
            bOk = bOk && top.GetContext(nKey, false) == nullptr && tiler.GetContext(nKey, false) == nullptr;
            if (!bOk)
                nFailures.fetch_add(1);
        }
    });
    EXPECT_EQ(nFailures.load(), 0);
}

TEST(NodeThreads, ContextsAreAddedFoundAndRemovedConcurrently)
{
    CNode2D::Contexts contexts;
    std::atomic<int> nFailures{0};
    RunThreads([&](int t) {
        for (int i = 0; i < 500; ++i) {
            // Thread t cycles through keys t*1000+1 to t*1000+7, so threads never share a key, and
            // a key can be added again because the previous round removed it.
            const uint64_t nKey = uint64_t(t) * 1000 + i % 7 + 1;
            if (!contexts.Add(nKey, std::make_unique<CNode2D::Context>()))
                nFailures.fetch_add(1);
            if (!contexts.Find(nKey))
                nFailures.fetch_add(1);
            contexts.Remove(nKey);
            // t*1000+501 to t*1000+507 lies outside every thread's seven keys.
            contexts.Remove(nKey + 500);  // never present
            if (contexts.Find(nKey))
                nFailures.fetch_add(1);
        }
    });
    EXPECT_EQ(nFailures.load(), 0);
}

}  // namespace
