/*
 * Builds a quad-tree over a grid of leaves and codes leaf values against a threshold, one bit at a
 * time. All levels sit in one flat vector, leaves first, and each node points at its parent, so
 * the nodes must never move after Init. Decode and Encode walk the same root-to-leaf path from
 * CollectPath and carry a lower bound down it. Each node keeps the bound it reached and whether
 * its value was signalled, so a later call with a higher threshold goes on from there. The encoder
 * must have every leaf value set through SetValue before its first Encode.
 */
#include "jpc/codestream/tag_tree.h"

#include <cstdio>

#include "runtime/format_engine.h"
#include "runtime/io_stream.h"

namespace QRX::JPC {

// Each level halves the one below, rounding up, until a level holds at most one node. For 5 x 3
// leaves the levels are 5x3, 3x2, 2x1 and 1x1: 24 nodes over 4 levels. A width or height of 0
// gives a single empty level and no nodes.
void CTagTree::Init(uint32_t nWidth, uint32_t nHeight)
{
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_vNodes.clear();
    m_nLevels = 0;
    std::vector<uint32_t> vWidths;
    std::vector<uint32_t> vHeights;
    uint64_t nCount = 0;
    uint32_t w = nWidth;
    uint32_t h = nHeight;
    while (true) {
        vWidths.push_back(w);
        vHeights.push_back(h);
        const uint64_t nLevelCount = uint64_t{w} * h;
        nCount += nLevelCount;
        if (nLevelCount <= 1)
            break;
        w = static_cast<uint32_t>((uint64_t{w} + 1) / 2);
        h = static_cast<uint32_t>((uint64_t{h} + 1) / 2);
    }
    m_nLevels = static_cast<uint16_t>(vWidths.size());
    // The vector is sized once, before any parent address is taken. A later resize would leave
    // every m_pParent dangling.
    m_vNodes.resize(nCount);
    if (nCount == 0)
        return;
    size_t nLevelStart = 0;
    // The last level is the root and gets no parent. In level k, node (x, y) points at node (x/2,
    // y/2) of level k+1.
    for (size_t k = 0; k + 1 < vWidths.size(); ++k) {
        const size_t nParentStart = nLevelStart + size_t{vWidths[k]} * vHeights[k];
        for (uint32_t y = 0; y < vHeights[k]; ++y) {
            for (uint32_t x = 0; x < vWidths[k]; ++x) {
                m_vNodes[nLevelStart + size_t{y} * vWidths[k] + x].m_pParent =
                    &m_vNodes[nParentStart + size_t{y / 2} * vWidths[k + 1] + x / 2];
            }
        }
        nLevelStart = nParentStart;
    }
}

uint32_t CTagTree::CollectPath(uint32_t nX, uint32_t nY, SNode* (&path)[kMaxDepth])
{
    if (nX >= m_nWidth || nY >= m_nHeight)
        return 0;
    // Leaf first, then reversed so that the root comes first.
    uint32_t nDepth = 0;
    // The walk ends at the root, whose parent is null, or after kMaxDepth nodes.
    for (SNode* pNode = &m_vNodes[size_t{nY} * m_nWidth + nX]; pNode != nullptr && nDepth < kMaxDepth;
         pNode = pNode->m_pParent)
        path[nDepth++] = pNode;
    for (uint32_t i = 0; i < nDepth / 2; ++i) {
        SNode* pSwap = path[i];
        path[i] = path[nDepth - 1 - i];
        path[nDepth - 1 - i] = pSwap;
    }
    return nDepth;
}

namespace {

// The bound known from the ancestors and the node's own state: the larger of the two, kept in both.
uint32_t CarryLowerBound(CTagTree::SNode& node, uint32_t nLow)
{
    // Keeps the node's state at least as high as the bound handed down from its parent.
    if (node.m_nState < nLow)
        node.m_nState = static_cast<uint16_t>(nLow);
    return node.m_nState;
}

}  // namespace

// Each 0 bit raises the bound by one. A 1 bit fixes the node's value at the bound, which ends the
// loop. For example, with threshold 2 and an uncoded root, bits 0 then 1 set the root to 1, and
// the child starts from 1. A node already known at or above the bound reads nothing.
bool CTagTree::Decode(CIOStream& stream, uint32_t nX, uint32_t nY, uint16_t nThreshold, bool& bBelow)
{
    SNode* path[kMaxDepth];
    const uint32_t nDepth = CollectPath(nX, nY, path);
    if (nDepth == 0)
        return false;
    uint32_t nLow = 0;
    for (uint32_t i = 0; i < nDepth; ++i) {
        SNode& node = *path[i];
        nLow = CarryLowerBound(node, nLow);
        while (nLow < nThreshold && nLow < node.m_nValue) {
            bool bBit = false;
            if (!stream.ReadBit(bBit))
                return false;
            if (bBit) {
                node.m_nValue = static_cast<uint16_t>(nLow);
                node.m_bKnown = 1;
            } else {
                ++nLow;
            }
        }
        // Stores how far this node got, so that the next layer's call does not read the same bits
        // again.
        node.m_nState = static_cast<uint16_t>(nLow);
    }
    // A leaf not yet coded still holds kUnknownValue, so it never counts as below the threshold.
    bBelow = path[nDepth - 1]->m_nValue < nThreshold;
    return true;
}

// Mirrors Decode step for step: one 0 for each step below the node's value, then a single 1 once
// the value is reached. For value 1 and threshold 3 it writes 0 then 1. A later call with
// threshold 5 resumes at state 1, finds the node known and writes nothing.
bool CTagTree::Encode(CIOStream& stream, uint32_t nX, uint32_t nY, uint16_t nThreshold)
{
    SNode* path[kMaxDepth];
    const uint32_t nDepth = CollectPath(nX, nY, path);
    if (nDepth == 0)
        return false;
    bool bWritten = true;
    uint32_t nLow = 0;
    for (uint32_t i = 0; i < nDepth; ++i) {
        SNode& node = *path[i];
        nLow = CarryLowerBound(node, nLow);
        while (nLow < nThreshold) {
            if (nLow >= node.m_nValue) {
                if (!node.m_bKnown) {
                    // The write comes first in the expression, so it still happens after an
                    // earlier failure. The walk goes on and updates the states as the decoder
                    // would, and the result reports whether every write succeeded.
                    bWritten = stream.WriteBit(true) && bWritten;
                    node.m_bKnown = 1;
                }
                break;
            }
            bWritten = stream.WriteBit(false) && bWritten;
            ++nLow;
        }
        node.m_nState = static_cast<uint16_t>(nLow);
    }
    return bWritten;
}

// After every leaf is set this way, each parent holds the smallest value in its subtree, and
// Encode's bits depend on that. The walk stops at the first ancestor already at or below the
// value, because every node above it is too.
void CTagTree::SetValue(uint32_t nX, uint32_t nY, uint16_t nValue)
{
    if (nX >= m_nWidth || nY >= m_nHeight)
        return;
    for (SNode* pNode = &m_vNodes[size_t{nY} * m_nWidth + nX]; pNode != nullptr && pNode->m_nValue > nValue;
         pNode = pNode->m_pParent)
        pNode->m_nValue = nValue;
}

bool CTagTree::Dump()
{
    // Prints one line per node, in storage order, leaves first.
    for (const SNode& node : m_vNodes) {
        char line[128];
        (void)QRX::detail::Format(line, sizeof line, "node %p, parent %p, value %d, state %d, known %hs\n",
                                  static_cast<const void*>(&node), static_cast<const void*>(node.m_pParent),
                                  int32_t{node.m_nValue}, int32_t{node.m_nState}, node.m_bKnown ? "true" : "false");
        std::fputs(line, stdout);
    }
    return true;
}

}  // namespace QRX::JPC
