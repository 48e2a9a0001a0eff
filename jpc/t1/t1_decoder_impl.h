#pragma once

// Member definitions of T_T1Decoder: the coding passes and the decoding driver. Included only by the
// three translation units that instantiate the decoder, one per coefficient width.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <x86intrin.h>

#include "buffers/cell_kernels.h"
#include "jpc/t1/t1_decoder.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "view/process_values.h"

namespace QRX::detail {

// A pass's contexts as words (MQContextWord), so that a state change loads 8-byte words, not a 16-byte
// copy, and the compiler keeps them out of memory that the state words could alias. They lie in an
// array of the pass function, handed to each step that decides: a step then addresses them on the
// stack directly, where a pointer to them held in CT1PassState took a processor register (and, with
// every register taken, a reload from the stack per decision).
using T1ContextWords = uint64_t[JPC::kMQContextCount];

// One pass's step over a column: what the step changes beyond the column's own significance and
// visited bits waits here until the column ends.
// - A sign's context depends on the sign of the row above, so each decoded sign waits for the one before
//   it. The row after a new significant one reads that sign from nNorth, one operation after its
//   prediction, where through the column word it took a shift and an or into the word and a shift and a
//   mask out.
// - The words beside learn of the column's new significant rows at its end, each with one or. An or to
//   memory for each new row made every sign context wait for the store of the row before it, since each
//   reads the sign bits of those words.
struct CT1ColumnStep {
    uint32_t nStart;      // the column word when the step began
    uint32_t nWest;       // the word before, for its signs, which no step of this column changes
    uint32_t nSigns = 0;  // the signs decoded in the step, at their places in the column word
    uint32_t nNorth = 0;  // the sign of the row just coded if it has just become significant, else 0

    CT1ColumnStep(uint32_t t, uint32_t nWestWord) : nStart(t), nWest(nWestWord) {}

    // The column word t at the end of the step, with its signs; the words beside have taken the new
    // significant rows (row r of this column is the east neighbour, bit 3r + 5, of the word before and
    // the west neighbour, bit 3r + 3, of the word after).
    QRX_MQ_INLINE uint32_t Finish(uint32_t t, uint32_t* pWord) const
    {
        const uint32_t nNew = (t ^ nStart) & kT1SignificantRows;
        pWord[-1] |= nNew << 1;
        pWord[1] |= nNew >> 1;
        return t | nSigns;
    }
};

// What a pass works on, held in locals for the whole pass: the MQ register with its fetched bits, the
// zero-coding table, the state stride and the vertically causal switch. An object holding an array is
// kept in memory whole, register and all, while this one is taken apart into processor registers.
// Rows are template arguments so that every shift is a constant.
struct CT1PassState {
    uint64_t nBits;
    uint32_t nRegister;
    int32_t nCount;
    uint32_t nMargin;
    SMQInput& input;
    const uint8_t* pZeroCoding;
    ptrdiff_t nStride;
    bool bCausal;

    // Takes the decoder's register and fills the pass's context words from its contexts.
    CT1PassState(JPC::CMQDecoder& decoder, T1ContextWords& contexts, const uint8_t* pZeroCodingLUT,
                 ptrdiff_t nStateStride, uint8_t nStyle) noexcept
        : nBits(decoder.m_Register.nBits), nRegister(decoder.m_Register.nRegister), nCount(decoder.m_Register.nCount),
          nMargin(decoder.m_Register.nMargin), input(decoder.m_Input), pZeroCoding(pZeroCodingLUT),
          nStride(nStateStride), bCausal((nStyle & 0x08) != 0)
    {
        for (int i = 0; i < JPC::kMQContextCount; ++i)
            contexts[i] = MQContextWord(decoder.m_Contexts[i]);
    }
    void StoreTo(JPC::CMQDecoder& decoder, const T1ContextWords& contexts) const noexcept
    {
        decoder.m_Register = {nBits, nRegister, nCount, nMargin};
        for (int i = 0; i < JPC::kMQContextCount; ++i)
            decoder.m_Contexts[i] = MQContextOfWord(contexts[i]);
    }

    // The decoded bit (0 or 1); branch-free on near-even contexts, branching on skewed ones.
    QRX_MQ_INLINE uint32_t Decide(uint32_t nContext, T1ContextWords& contexts)
    {
        return MQDecideWordAdaptive(*this, input, contexts[nContext]);
    }
    QRX_MQ_INLINE uint32_t Uniform() { return MQDecideUniform(*this, input); }

    // The sign of row R of the word t at pWord, by sign context and prediction (1 = negative).
    template <int R>
    QRX_MQ_INLINE uint32_t DecodeSign(uint32_t t, const uint32_t* pWord, T1ContextWords& contexts, uint32_t nNorth,
                                      uint32_t nWest)
    {
        constexpr int k = 3 * R;
        // Each sign is shifted straight to its index bit (north 0, west 2, east 4, south 6); the signs
        // of rows r - 1 and r + 1 lie 6 bits apart, as north and south do in the index, so one shift
        // takes both, except for row 0, whose north sign has a bit of its own.
        uint32_t nIndex = (t >> k) & 0xAA;  // north, west, east, south significant
        if constexpr (R == 0)
            nIndex |= ((t >> 18) & 0x01) | ((t >> 16) & 0x40);
        else
            nIndex |= (t >> (16 + k)) & 0x41;
        nIndex |= (nWest >> (17 + k)) & 0x04;
        nIndex |= (pWord[1] >> (15 + k)) & 0x10;
        if constexpr (R != 0)
            nIndex |= nNorth;  // a sign decoded in this column step, not yet in t
        return Decide(SignContextLUT[nIndex], contexts) ^ SignPredictionLUT[nIndex];
    }

    // Row R of the column at pWord (own word t) becomes significant with sign nSign: its own bits (the
    // sign in the step), and its neighbours' bits in the words above (unless vertically causal) and below;
    // the words beside take theirs when the step finishes.
    template <int R>
    QRX_MQ_INLINE void BecomeSignificant(uint32_t& t, uint32_t* pWord, uint32_t nSign, CT1ColumnStep& step)
    {
        constexpr int k = 3 * R;
        t |= (kT1SignificantRow0 | kT1VisitedRow0) << k;
        step.nSigns |= nSign << (19 + k);
        step.nNorth = nSign;
        if constexpr (R == 0) {
            if (!bCausal) {
                uint32_t* pAbove = pWord - nStride;
                pAbove[0] |= (1u << 16) | (nSign << 31);
                pAbove[-1] |= 1u << 17;
                pAbove[1] |= 1u << 15;
            }
        }
        if constexpr (R == 3) {
            uint32_t* pBelow = pWord + nStride;
            pBelow[0] |= 2u | (nSign << 18);
            pBelow[-1] |= 4u;
            pBelow[1] |= 1u;
        }
    }

    // Significance propagation of row R: an insignificant coefficient with a significant neighbour.
    template <int R>
    QRX_MQ_INLINE void SignificanceRow(uint32_t& t, uint32_t* pWord, T1ContextWords& contexts, CT1ColumnStep& step)
    {
        constexpr int k = 3 * R;
        const uint32_t nNorth = step.nNorth;
        step.nNorth = 0;
        if ((t & (kT1SignificantRow0 << k)) || !(t & (kT1NeighboursRow0 << k)))
            return;
        if (Decide(pZeroCoding[(t >> k) & kT1NeighboursRow0], contexts))
            BecomeSignificant<R>(t, pWord, DecodeSign<R>(t, pWord, contexts, nNorth, step.nWest), step);
        t |= kT1VisitedRow0 << k;
    }

    // Cleanup of row R: a coefficient neither significant nor visited.
    template <int R>
    QRX_MQ_INLINE void CleanupRow(uint32_t& t, uint32_t* pWord, T1ContextWords& contexts, CT1ColumnStep& step)
    {
        constexpr int k = 3 * R;
        const uint32_t nNorth = step.nNorth;
        step.nNorth = 0;
        if (t & ((kT1SignificantRow0 | kT1VisitedRow0) << k))
            return;
        if (Decide(pZeroCoding[(t >> k) & kT1NeighboursRow0], contexts))
            BecomeSignificant<R>(t, pWord, DecodeSign<R>(t, pWord, contexts, nNorth, step.nWest), step);
    }
};

// End of a cleanup column: visited bits off, refine bits on for every significant row.
inline uint32_t T1EndOfCleanupColumn(uint32_t t)
{
    return (t & kT1ClearVisited) | ((t & kT1SignificantRows) << 16);
}

// The number of columns, a multiple of 4, of the run of zero words that starts at pWord, where the
// words at 0 and 3 are known to be 0 and nLeft words are left in the stripe (at least 4).
inline int32_t T1ZeroRunInFours(const uint32_t* pWord, int32_t nLeft)
{
    // Zero words at x and x + 3 mean zero words at x + 1 and x + 2 (no significant column from x - 1
    // to x + 4), so each further four columns need two tests.
    int32_t n = 4;
    while (n + 4 <= nLeft && (pWord[n] | pWord[n + 3]) == 0)
        n += 4;
    return n;
}

// pWord + 1, which the compiler does not see as the address of pWord[1]: a column's steps then address
// the next word from pWord, where the compiler otherwise kept pWord + 1 for the next column in a stack
// slot and reloaded it for every access to pWord[1].
inline uint32_t* T1NextColumn(uint32_t* pWord)
{
    asm("" : "+r"(pWord));
    return pWord + 1;
}

// For the lambdas that run pass steps: a lambda left out of line takes the pass state's address, and
// the whole pass then keeps its MQ register in memory instead of processor registers.
#define QRX_MQ_INLINE_LAMBDA __attribute__((always_inline))

// A magnitude cell after one refinement with bit nBit (0 or 1): v = 2m + 1 becomes 2(2m + b) + 1, in
// unsigned arithmetic, so that a cell past its width wraps.
template <class T>
QRX_MQ_INLINE T T1Refined(T nMagnitude, uint32_t nBit)
{
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(nMagnitude) * U(2) - U(1) + U(2) * static_cast<U>(nBit)));
}

// Runs fnRow<R>() for R = 0 .. nRows - 1 (nRows 1 to 4), with R a constant in each call.
template <class F>
QRX_MQ_INLINE void T1ForRows(int32_t nRows, F&& fnRow)
{
    fnRow(std::integral_constant<int, 0>{});
    if (nRows > 1)
        fnRow(std::integral_constant<int, 1>{});
    if (nRows > 2)
        fnRow(std::integral_constant<int, 2>{});
    if (nRows > 3)
        fnRow(std::integral_constant<int, 3>{});
}

}  // namespace QRX::detail

namespace QRX::JPC {

template <class T, int Bits, T Min, T Max>
T_T1Decoder<T, Bits, Min, Max>::T_T1Decoder() noexcept
{
    CJPCCoderLUTs::Init();
}

template <class T, int Bits, T Min, T Max>
T_T1Decoder<T, Bits, Min, Max>::~T_T1Decoder()
{
    if (m_bOwnsMagnitudeBuffer)
        delete m_pMagnitudeBuffer;
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::SignificancePass(int32_t nWidth, int32_t nHeight)
{
    QRX::detail::T1ContextWords contexts;
    QRX::detail::CT1PassState pass(*this, contexts, m_pZeroCodingLUT, StateStride(), m_nCodeBlockStyle);
    const int32_t nFullStripes = nHeight / 4;
    for (int32_t nStripe = 0; nStripe < nFullStripes; ++nStripe) {
        uint32_t* const pEnd = StateWords(nStripe) + nWidth;
        uint32_t* pGroupEnd = StateWords(nStripe);
        for (uint32_t* pWord = StateWords(nStripe); pWord < pEnd; pWord = QRX::detail::T1NextColumn(pWord)) {
            // The pass leaves a column without a row to code as it is. Four such columns are passed over
            // at once; a group with one is taken column by column, since a coded column can give the
            // next one work.
            if (pWord >= pGroupEnd && pEnd - pWord >= 4) {
                if (QRX::detail::T1SignificanceWorkOfFour(pWord) == 0) {
                    pWord += 3;
                    continue;
                }
                pGroupEnd = pWord + 4;
            }
            uint32_t t = *pWord;
            if (!QRX::detail::T1SignificanceWork(t))
                continue;
            QRX::detail::CT1ColumnStep step(t, pWord[-1]);
            pass.SignificanceRow<0>(t, pWord, contexts, step);
            pass.SignificanceRow<1>(t, pWord, contexts, step);
            pass.SignificanceRow<2>(t, pWord, contexts, step);
            pass.SignificanceRow<3>(t, pWord, contexts, step);
            *pWord = step.Finish(t, pWord);
        }
    }
    if (const int32_t nRows = nHeight % 4) {
        uint32_t* pWords = StateWords(nFullStripes);
        for (int32_t x = 0; x < nWidth; ++x) {
            uint32_t t = pWords[x];
            if (t == 0)
                continue;
            uint32_t* pWord = pWords + x;
            QRX::detail::CT1ColumnStep step(t, pWord[-1]);
            QRX::detail::T1ForRows(nRows, [&](auto row) QRX_MQ_INLINE_LAMBDA {
                pass.SignificanceRow<row.value>(t, pWord, contexts, step);
            });
            *pWord = step.Finish(t, pWord);
        }
    }
    pass.StoreTo(*this, contexts);
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::SignificancePassRaw(int32_t nWidth, int32_t nHeight)
{
    // Same order and updates as the MQ pass; the bits come from the raw reader and the sign is read as
    // it is, without prediction.
    QRX::detail::T1ContextWords contexts;
    QRX::detail::CT1PassState pass(*this, contexts, m_pZeroCodingLUT, StateStride(), m_nCodeBlockStyle);
    QRX::detail::CT1RawBitReader& reader = m_RawBitReader;
    const int32_t nStripes = (nHeight + 3) / 4;
    for (int32_t nStripe = 0; nStripe < nStripes; ++nStripe) {
        const int32_t nRows = std::min<int32_t>(4, nHeight - 4 * nStripe);
        uint32_t* pWords = StateWords(nStripe);
        for (int32_t x = 0; x < nWidth; ++x) {
            uint32_t t = pWords[x];
            if (!QRX::detail::T1SignificanceWork(t))
                continue;
            uint32_t* pWord = pWords + x;
            QRX::detail::CT1ColumnStep step(t, pWord[-1]);
            QRX::detail::T1ForRows(nRows, [&](auto row) QRX_MQ_INLINE_LAMBDA {
                constexpr int k = 3 * row.value;
                if ((t & (QRX::detail::kT1SignificantRow0 << k)) || !(t & (QRX::detail::kT1NeighboursRow0 << k)))
                    return;
                if (reader.ReadBit())
                    pass.BecomeSignificant<row.value>(t, pWord, reader.ReadBit(), step);
                t |= QRX::detail::kT1VisitedRow0 << k;
            });
            *pWord = step.Finish(t, pWord);
        }
    }
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::RefinementPass(int32_t nWidth, int32_t nHeight)
{
    QRX::detail::SMQRegister mq = m_Register;
    QRX::detail::SMQInput& input = m_Input;
    // The context of later refinements, which most refinements use, stays in a processor register: its
    // decisions then follow one another without a round trip through memory. The two contexts of first
    // refinements are picked by index.
    uint64_t firstWords[2];
    for (int i = 0; i < 2; ++i)
        firstWords[i] = QRX::detail::MQContextWord(m_Contexts[kMQContextRefinementFirst + i]);
    uint64_t laterWord = QRX::detail::MQContextWord(m_Contexts[kMQContextRefinementFirst + 2]);
    auto row = [&](auto r, uint32_t t, T* pCells) QRX_MQ_INLINE_LAMBDA {
        constexpr int k = 3 * r.value;
        if (!(t & (QRX::detail::kT1RefineRow0 << k)))
            return;
        T& nMagnitude = pCells[r.value];
        const uint32_t nBit =
            nMagnitude > 4 ? QRX::detail::MQDecideWordAdaptive(mq, input, laterWord)
                           : QRX::detail::MQDecideWordAdaptive(
                                 mq, input, firstWords[(t & (QRX::detail::kT1NeighboursRow0 << k)) ? 1 : 0]);
        nMagnitude = QRX::detail::T1Refined(nMagnitude, nBit);
    };
    // A column's four refinements as one run of MPS decisions in the context nWord, taking nTaken.
    auto refineRun = [&](T* pCells, uint64_t nWord, uint32_t nTaken) QRX_MQ_INLINE_LAMBDA {
        QRX::detail::MQTakeMpsRun(mq, nTaken);
        const uint32_t nMps = QRX::detail::MQMpsOfWord(nWord);
        for (int r = 0; r < 4; ++r)
            pCells[r] = QRX::detail::T1Refined(pCells[r], nMps);
    };
    const int32_t nStripes = (nHeight + 3) / 4;
    for (int32_t nStripe = 0; nStripe < nStripes; ++nStripe) {
        const uint32_t* pWords = StateWords(nStripe);
        T* pMagnitudes = MagnitudeCells(nStripe);
        for (int32_t x = 0; x < nWidth; ++x) {
            const uint32_t t = pWords[x];
            if (!(t & QRX::detail::kT1RefineRows))
                continue;
            T* pCells = pMagnitudes + 4 * x;
            // Four refinements in one context that the margin shows to be MPS decisions without
            // renormalisation are one subtraction: common where skewed contexts refine whole columns, all
            // rows for a later time or all for the first time. A column that refines every row is
            // significant throughout, so each row has a significant neighbour and its first refinement
            // the neighboured context. Each test starts with the margin, which needs no memory: near-even
            // contexts, most of a lossless decode, leave it at 0, and their columns pass on at once.
            if (const uint32_t nTaken = QRX::detail::MQMpsRunWithinMargin(mq, static_cast<uint32_t>(laterWord), 4);
                nTaken != 0 && (t & QRX::detail::kT1RefineRows) == QRX::detail::kT1RefineRows &&
                (pCells[0] > 4) & (pCells[1] > 4) & (pCells[2] > 4) & (pCells[3] > 4)) {
                refineRun(pCells, laterWord, nTaken);
                continue;
            }
            if (mq.nMargin != 0 && pCells[0] <= 4 && (t & QRX::detail::kT1RefineRows) == QRX::detail::kT1RefineRows &&
                (pCells[1] <= 4) & (pCells[2] <= 4) & (pCells[3] <= 4)) {
                if (const uint32_t nTaken = QRX::detail::MQMpsRunWithinMargin(mq, static_cast<uint32_t>(firstWords[1]), 4)) {
                    refineRun(pCells, firstWords[1], nTaken);
                    continue;
                }
            }
            row(std::integral_constant<int, 0>{}, t, pCells);
            row(std::integral_constant<int, 1>{}, t, pCells);
            row(std::integral_constant<int, 2>{}, t, pCells);
            row(std::integral_constant<int, 3>{}, t, pCells);
        }
    }
    m_Register = mq;
    for (int i = 0; i < 2; ++i)
        m_Contexts[kMQContextRefinementFirst + i] = QRX::detail::MQContextOfWord(firstWords[i]);
    m_Contexts[kMQContextRefinementFirst + 2] = QRX::detail::MQContextOfWord(laterWord);
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::RefinementPassRaw(int32_t nWidth, int32_t nHeight)
{
    QRX::detail::CT1RawBitReader& reader = m_RawBitReader;
    const int32_t nStripes = (nHeight + 3) / 4;
    for (int32_t nStripe = 0; nStripe < nStripes; ++nStripe) {
        const uint32_t* pWords = StateWords(nStripe);
        T* pMagnitudes = MagnitudeCells(nStripe);
        for (int32_t x = 0; x < nWidth; ++x) {
            const uint32_t t = pWords[x];
            if (!(t & QRX::detail::kT1RefineRows))
                continue;
            for (int r = 0; r < 4; ++r) {
                if (!(t & (QRX::detail::kT1RefineRow0 << (3 * r))))
                    continue;
                T& nMagnitude = pMagnitudes[4 * x + r];
                nMagnitude = QRX::detail::T1Refined(nMagnitude, reader.ReadBit());
            }
        }
    }
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::CleanupPass(int32_t nWidth, int32_t nHeight, bool bSegmentationSymbol)
{
    QRX::detail::T1ContextWords contexts;
    QRX::detail::CT1PassState pass(*this, contexts, m_pZeroCodingLUT, StateStride(), m_nCodeBlockStyle);
    const bool bShortcut = QRX::detail::T1CleanupShortcutEnabled();
    uint64_t& runLength = contexts[kMQContextRunLength];
    const int32_t nFullStripes = nHeight / 4;
    for (int32_t nStripe = 0; nStripe < nFullStripes; ++nStripe) {
        // Columns by pointer: an index beside it would be one more value for the processor registers,
        // which the pass's state already fills.
        uint32_t* const pEnd = StateWords(nStripe) + nWidth;
        // The word before, as this loop stored it (the border column's signs are 0): a sign context then
        // does not wait for that store to reach a load.
        uint32_t nWest = 0;
        for (uint32_t* pWord = StateWords(nStripe); pWord < pEnd; pWord = QRX::detail::T1NextColumn(pWord)) {
            uint32_t t = *pWord;
            if (t != 0) {
                if (!QRX::detail::T1AllRowsCoded(t)) {
                    QRX::detail::CT1ColumnStep step(t, nWest);
                    pass.CleanupRow<0>(t, pWord, contexts, step);
                    pass.CleanupRow<1>(t, pWord, contexts, step);
                    pass.CleanupRow<2>(t, pWord, contexts, step);
                    pass.CleanupRow<3>(t, pWord, contexts, step);
                    t = step.Finish(t, pWord);
                }
                *pWord = nWest = QRX::detail::T1EndOfCleanupColumn(t);
                continue;
            }
            nWest = 0;
            // Run-length mode: the four coefficients and all their neighbours are insignificant.
            if (bShortcut && pEnd - pWord > 3 && pWord[3] == 0 && QRX::detail::MQMpsOfWord(runLength) == 0) {
                // k run-length decisions that would all be MPS without renormalisation (C and
                // A - 0x8000 both at least k Qe) are one subtraction of k Qe from both halves. k is
                // the run of zero words in fours, as far as the register's room reaches.
                const uint32_t nMargin = QRX::detail::MQMarginOf(pass.nRegister) >> 16;
                const uint32_t nQeBoth = static_cast<uint32_t>(runLength);
                const uint32_t nQe = nQeBoth & 0xFFFF;
                if (nMargin >= 4 * nQe) {
                    uint32_t nColumns = uint32_t(QRX::detail::T1ZeroRunInFours(pWord, int32_t(pEnd - pWord)));
                    if (uint64_t(nColumns) * nQe > nMargin)
                        nColumns = (nMargin / nQe) & ~3u;
                    pass.nRegister -= nColumns * nQeBoth;
                    pass.nMargin = QRX::detail::MQMarginOf(pass.nRegister);
                    pWord += nColumns - 1;
                    continue;
                }
            }
            if (!pass.Decide(kMQContextRunLength, contexts))
                continue;  // all four stay insignificant; the word stays 0
            const uint32_t nFirst = pass.Uniform() << 1;
            // The rows above the first are insignificant, and so is the word before (nWest is 0).
            QRX::detail::CT1ColumnStep step(t, nWest);
            switch (nFirst | pass.Uniform()) {
            case 0:
                pass.BecomeSignificant<0>(t, pWord, pass.DecodeSign<0>(t, pWord, contexts, 0, step.nWest), step);
                pass.CleanupRow<1>(t, pWord, contexts, step);
                pass.CleanupRow<2>(t, pWord, contexts, step);
                pass.CleanupRow<3>(t, pWord, contexts, step);
                break;
            case 1:
                pass.BecomeSignificant<1>(t, pWord, pass.DecodeSign<1>(t, pWord, contexts, 0, step.nWest), step);
                pass.CleanupRow<2>(t, pWord, contexts, step);
                pass.CleanupRow<3>(t, pWord, contexts, step);
                break;
            case 2:
                pass.BecomeSignificant<2>(t, pWord, pass.DecodeSign<2>(t, pWord, contexts, 0, step.nWest), step);
                pass.CleanupRow<3>(t, pWord, contexts, step);
                break;
            default:
                pass.BecomeSignificant<3>(t, pWord, pass.DecodeSign<3>(t, pWord, contexts, 0, step.nWest), step);
                break;
            }
            *pWord = nWest = QRX::detail::T1EndOfCleanupColumn(step.Finish(t, pWord));
        }
    }
    if (const int32_t nRows = nHeight % 4) {
        // A partial stripe has no run-length mode.
        uint32_t* pWords = StateWords(nFullStripes);
        for (int32_t x = 0; x < nWidth; ++x) {
            uint32_t* pWord = pWords + x;
            uint32_t t = *pWord;
            QRX::detail::CT1ColumnStep step(t, pWord[-1]);
            QRX::detail::T1ForRows(nRows, [&](auto row) QRX_MQ_INLINE_LAMBDA {
                pass.CleanupRow<row.value>(t, pWord, contexts, step);
            });
            *pWord = QRX::detail::T1EndOfCleanupColumn(step.Finish(t, pWord));
        }
    }
    if (bSegmentationSymbol) {
        uint32_t nSymbol = 0;
        for (int i = 0; i < 4; ++i)
            nSymbol = (nSymbol << 1) | pass.Uniform();
        if (nSymbol != 0xA)
            std::fputs("warning: bad segmentation symbol\n", stderr);
    }
    pass.StoreTo(*this, contexts);
}

template <class T, int Bits, T Min, T Max>
bool T_T1Decoder<T, Bits, Min, Max>::PrepareBlock(int32_t nWidth, int32_t nHeight, int nBand, int nStyle)
{
    // Sizes in 64 bits: a block may be as wide as a buffer can be, and four cells per column are more.
    const int64_t nMagnitudeColumns = 4 * int64_t(nWidth), nMagnitudeRows = nHeight / 4 + 1;
    const int64_t nStateColumns = int64_t(nWidth) + 2, nStateRows = (int64_t(nHeight) + 3) / 4 + 2;
    if (nMagnitudeColumns > INT32_MAX || nStateColumns > INT32_MAX)
        return false;

    // Fresh memory is set up whole, once; after that a block sets up only its own part: magnitude
    // cells of its stripes and columns start at 3, state words of its stripes and columns with their
    // borders at 0. Cells beyond that part are never read as coefficients.
    bool bFreshMagnitudes = false, bFreshState = false;
    if (!m_pMagnitudeBuffer) {
        m_pMagnitudeBuffer = new (std::nothrow) SDK::CBuffer2D(0, 0, uint32_t(nMagnitudeColumns),
                                                              uint32_t(nMagnitudeRows), kMagnitudeCellType, 1);
        if (!m_pMagnitudeBuffer)
            return false;
        bFreshMagnitudes = true;
    } else if (!m_pMagnitudeBuffer->GetData() || m_pMagnitudeBuffer->GetWidth() < nMagnitudeColumns ||
               m_pMagnitudeBuffer->GetHeight() < nMagnitudeRows) {
        if (!m_pMagnitudeBuffer->Alloc(0, 0, uint32_t(nMagnitudeColumns), uint32_t(nMagnitudeRows),
                                       kMagnitudeCellType, 1))
            return false;
        bFreshMagnitudes = true;
    }
    m_bOwnsMagnitudeBuffer = true;
    if (!m_pMagnitudeBuffer->GetData())
        return false;

    if (!m_StateBuffer.GetData() || m_StateBuffer.GetWidth() < nStateColumns || m_StateBuffer.GetHeight() < nStateRows) {
        if (!m_StateBuffer.Alloc(0, 0, uint32_t(nStateColumns), uint32_t(nStateRows), SDK::CELL_INT32, 1))
            return false;
        bFreshState = true;
    }

    const int32_t nStripes = static_cast<int32_t>(nStateRows - 2);
    // A kept buffer: the block's stripes alone, in one call of the vector fill that Fill uses.
    const T nStart = 3;
    if (bFreshMagnitudes)
        (void)m_pMagnitudeBuffer->Fill(nStart);
    else
        (void)QRXFillCells(int32_t(nMagnitudeColumns), nStripes, m_pMagnitudeBuffer->GetStride(), MagnitudeCells(0),
                           kMagnitudeCellType, &nStart);
    if (bFreshState)
        m_StateBuffer.Clear();
    else
        (void)m_StateBuffer.Clear(SDK::CRect2D(0, 0, int32_t(nStateColumns), int32_t(nStateRows)));

    m_bRawMode = false;
    ResetContexts();
    m_nCodeBlockStyle = static_cast<uint8_t>(nStyle);
    static constexpr int kTableOfBand[4] = {0, 2, 1, 3};  // LL, HL, LH, HH
    m_pZeroCodingLUT = ZeroCodingLUT[nBand >= 0 && nBand < 4 ? kTableOfBand[nBand] : 0].data();
    return true;
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::RunPass(uint32_t nPass, int32_t nWidth, int32_t nHeight, int nStyle)
{
    if (__builtin_expect(QRX::detail::T1PassTimingEnabled(), 0)) {
        const uint64_t nStart = __rdtsc();
        RunPassUntimed(nPass, nWidth, nHeight, nStyle);
        QRX::detail::T1PassTicks().m_nTicks[nPass % 3] += __rdtsc() - nStart;
        return;
    }
    RunPassUntimed(nPass, nWidth, nHeight, nStyle);
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::RunPassUntimed(uint32_t nPass, int32_t nWidth, int32_t nHeight, int nStyle)
{
    switch (nPass % 3) {
    case 0:
        CleanupPass(nWidth, nHeight, (nStyle & 0x20) != 0);
        break;
    case 1:
        if (m_bRawMode)
            SignificancePassRaw(nWidth, nHeight);
        else
            SignificancePass(nWidth, nHeight);
        break;
    default:
        if (m_bRawMode)
            RefinementPassRaw(nWidth, nHeight);
        else
            RefinementPass(nWidth, nHeight);
        break;
    }
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::WriteBlock(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight, int nBand,
                                                uint8_t nRoiShift, uint8_t nMagnitudeBitplanes,
                                                uint16_t nBitplaneCounter, const CQuantizationParameter& quantisation,
                                                uint8_t nComponentDepth, uint8_t nResolutionLevel,
                                                float fReconstructionParameter, uint8_t nShift, bool bDoubleRefined)
{
    switch (block.GetCellType()) {
    case SDK::CELL_INT16:
    case SDK::CELL_INT32:
    case SDK::CELL_INT64:
        ScaleMagnitudes(nShift, nWidth, nHeight, bDoubleRefined);
        WriteCoefficients(block, nWidth, nHeight, nRoiShift);
        break;
    case SDK::CELL_IEEE4:
        WriteDequantised(block, nWidth, nHeight, nBand, nRoiShift, nMagnitudeBitplanes, nBitplaneCounter,
                         quantisation, nComponentDepth, nResolutionLevel, fReconstructionParameter, nShift,
                         bDoubleRefined);
        break;
    default:
        break;  // decoded, but there is nothing to write it into
    }
}

template <class T, int Bits, T Min, T Max>
bool T_T1Decoder<T, Bits, Min, Max>::DecodeBlock(int nBand, uint8_t nRoiShift, uint8_t nMagnitudeBitplanes,
                                                 uint8_t nZeroBitplanes, const std::vector<CSegment>& segments,
                                                 uint16_t nLayers, SDK::CBuffer2D& block, int nStyle,
                                                 const CQuantizationParameter& quantisation, uint8_t nComponentDepth,
                                                 uint8_t nResolutionLevel, float fReconstructionParameter)
{
    const int64_t nStart = QRXGetTimeStampUs();
    const int32_t nWidth = static_cast<int32_t>(std::max<int64_t>(0, block.GetWidth()));
    const int32_t nHeight = static_cast<int32_t>(std::max<int64_t>(0, block.GetHeight()));

    if (nWidth > 0 && nHeight > 0) {
        if (!PrepareBlock(nWidth, nHeight, nBand, nStyle))
            return false;

        uint32_t nFirstPass = 0;                  // number of the current segment's first pass
        uint16_t nBitplaneCounter = nZeroBitplanes;
        bool bAnyPass = false;
        uint32_t nLastPass = 0;
        uint8_t nLastBitplane = 0;
        const uint32_t nDecodablePasses =
            QRX::detail::T1DecodablePasses(nRoiShift, nMagnitudeBitplanes, nZeroBitplanes);
        for (const CSegment& segment : segments) {
            // Of the passes at these layers, only those that decode one of the block's bit-planes run:
            // the rest are read past, and a segment that starts below bit-plane 0 runs none.
            const uint32_t nRoom = nFirstPass < nDecodablePasses ? nDecodablePasses - nFirstPass : 0;
            const uint32_t nPasses = std::min<uint32_t>(segment.GetPasses(nLayers), nRoom);
            if (nPasses > 0 && segment.m_pData) {
                if (segment.m_nLength > UINT32_MAX - 2)
                    return false;  // no data block of that size can exist
                // A segment cut short by the layer count is copied, because the decoders end on the
                // 0xFF 0xFF right after the bytes they use.
                const uint32_t nLength = std::min(segment.GetLength(nLayers), segment.m_nLength);
                const uint8_t* pData = segment.m_pData;
                uint8_t* pCopy = nullptr;
                if (nLength != segment.m_nLength) {
                    pCopy = static_cast<uint8_t*>(QRXMemAlloc(nLength + 2, false));
                    if (!pCopy)
                        return false;
                    std::memcpy(pCopy, pData, nLength);
                    pCopy[nLength] = 0xFF;
                    pCopy[nLength + 1] = 0xFF;
                    pData = pCopy;
                }
                m_bRawMode = QRX::detail::T1IsRawSegment(nStyle, nFirstPass);
                if (m_bRawMode) {
                    m_RawBitReader.Open(pData, nLength + 2);
                } else if (!InitDec(pData, nLength)) {
                    QRXMemFree(pCopy);
                    return false;
                }
                for (uint32_t nPass = nFirstPass; nPass < nFirstPass + nPasses; ++nPass) {
                    m_nCurrentBitplane =
                        QRX::detail::T1CurrentBitplane(nRoiShift, nMagnitudeBitplanes, nZeroBitplanes, nPass);
                    RunPass(nPass, nWidth, nHeight, nStyle);
                    if (nPass % 3 == 1)
                        ++nBitplaneCounter;
                    if (nStyle & 0x02)
                        ResetContexts();
                }
                bAnyPass = true;
                nLastPass = nFirstPass + nPasses - 1;
                nLastBitplane = m_nCurrentBitplane;
                if (m_bRawMode)
                    m_RawBitReader.Close();
                QRXMemFree(pCopy);
            }
            // All of the segment's passes, so that the next segment starts at its own first pass even
            // when the layer count cut this one short.
            nFirstPass += segment.m_nPasses;
        }

        // Without a decoded pass every magnitude stays as it is.
        const uint8_t nShift = bAnyPass ? static_cast<uint8_t>(nLastBitplane - 1) : 0;
        WriteBlock(block, nWidth, nHeight, nBand, nRoiShift, nMagnitudeBitplanes, nBitplaneCounter, quantisation,
                   nComponentDepth, nResolutionLevel, fReconstructionParameter, nShift, bAnyPass && nLastPass % 3 == 1);
    } else {
        m_nCodeBlockStyle = static_cast<uint8_t>(nStyle);
    }

    QRX::detail::CViewStatistics& statistics = QRX::detail::ViewStatistics();
    statistics.m_nChannel0.fetch_add(QRXGetTimeStampUs() - nStart, std::memory_order_relaxed);
    statistics.m_nChannel1.fetch_add(uint64_t(nWidth) * uint64_t(nHeight), std::memory_order_relaxed);
    return true;
}

}  // namespace QRX::JPC
