#pragma once

// The MQ arithmetic coder of two-valued decisions, in both directions.
//
// Its representation is chosen for the tier-1 hot loop:
// - a context is a whole copy of one entry of MQStateTable, so a decision reads only the context and a
//   state change is one 16-byte copy;
// - the decoder keeps A (bits 31-16) and C (bits 15-0, the high half of the textbook C register) in
//   one 32-bit register, so a decision is one 16-bit compare and one subtraction;
// - the code bits not yet in the register wait, most significant first, in a 64-bit word with a count,
//   so renormalisation is one count of leading zeros and one double shift, and bytes are fetched
//   several at a time. Bit stuffing is handled where bytes are fetched: after a 0xFF only 7 bits of the
//   next byte enter, and the top bit of a byte 0x80-0x8F after a 0xFF (a carry) is added to the
//   register when the 0xFF's last bit has just been shifted in, exactly where the textbook decoder adds
//   it. Past the end of the data, and from a 0xFF followed by a byte above 0x8F on, 1-bits enter.
//
// The tables are computed at compile time, so every coder sees complete tables from the start and the
// one-time build needs neither a lock nor a flag.

#include <array>
#include <cstdint>
#include <cstring>

namespace QRX::JPC {

// One entry of the state table, and the whole content of one context; 16 bytes, copied faster than 12.
struct alignas(16) MQStateEntry {
    uint32_t Qe;         // Qe << 16
    uint8_t NextIfMps;   // entry after an MPS decision that renormalises: 2 x NMPS + MPS
    uint8_t NextIfLps;   // entry after an LPS decision: 2 x NLPS + (MPS XOR SWITCH)
    uint8_t MpsMask;     // decision value of an MPS: 0x00 when MPS is 0, 0xFF when 1
    uint8_t LpsMask;     // its complement, the decision value of an LPS
    uint32_t QeBoth;     // Qe x 0x10001      (Qe in both halves of the decoder register)
};
static_assert(sizeof(MQStateEntry) == 16);

}  // namespace QRX::JPC

namespace QRX::detail {

struct SMQStateRow {
    uint16_t nQe;
    uint8_t nNextMps;
    uint8_t nNextLps;
    uint8_t nSwitch;
};

// The 47 probability states of the MQ coder: Qe, next state after MPS, next after LPS, MPS switch.
inline constexpr SMQStateRow kMQStates[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

constexpr std::array<JPC::MQStateEntry, 94> BuildMQStateTable()
{
    std::array<JPC::MQStateEntry, 94> table{};
    for (uint32_t nIndex = 0; nIndex < 94; ++nIndex) {
        const SMQStateRow& row = kMQStates[nIndex / 2];
        const uint32_t nMps = nIndex & 1;
        const uint32_t nQe = row.nQe;
        JPC::MQStateEntry& entry = table[nIndex];
        entry.Qe = nQe << 16;
        entry.NextIfMps = static_cast<uint8_t>(2 * row.nNextMps + nMps);
        entry.NextIfLps = static_cast<uint8_t>(2 * row.nNextLps + (nMps ^ row.nSwitch));
        entry.MpsMask = (entry.NextIfMps & 1) ? 0xFF : 0x00;
        entry.LpsMask = static_cast<uint8_t>(~entry.MpsMask);
        entry.QeBoth = nQe * 0x10001u;
    }
    return table;
}

}  // namespace QRX::detail

namespace QRX::JPC {

// The process-wide state table: entry index = 2 x state + MPS. Entries 92 and 93 (state 46) lead to
// themselves on both decisions: the uniform context's state.
inline constexpr std::array<MQStateEntry, 94> MQStateTable = QRX::detail::BuildMQStateTable();

// Context numbers. The standard's numbers differ: run-length 17, zero coding 0-8, sign 9-13,
// refinement 14-16, uniform 18.
inline constexpr int kMQContextRunLength = 0;
inline constexpr int kMQContextZeroCodingFirst = 1;  // 1 to 9
inline constexpr int kMQContextRefinementFirst = 10; // 10 to 12
inline constexpr int kMQContextSignFirst = 13;       // 13 to 17
inline constexpr int kMQContextUniform = 18;
inline constexpr int kMQContextCount = 19;

// The 19 contexts and the shared state table.
class CMQCoder {
public:
    CMQCoder() noexcept { ResetContexts(); }
    virtual ~CMQCoder() = default;
    CMQCoder(const CMQCoder&) = default;
    CMQCoder& operator=(const CMQCoder&) = default;

    // Every context to state 0 with MPS 0; then the uniform context to state 46, the run-length context
    // to state 3 and the first zero-coding context to state 4.
    void ResetContexts() noexcept
    {
        for (MQStateEntry& context : m_Contexts)
            context = MQStateTable[0];
        m_Contexts[kMQContextUniform] = MQStateTable[92];
        m_Contexts[kMQContextRunLength] = MQStateTable[6];
        m_Contexts[kMQContextZeroCodingFirst] = MQStateTable[8];
    }

    // Public because the coding passes and the block encoder work on the contexts directly.
    MQStateEntry m_Contexts[kMQContextCount];
};

}  // namespace QRX::JPC

namespace QRX::detail {

#define QRX_MQ_INLINE inline __attribute__((always_inline))

// The decoder's register with the code bits fetched ahead of it and its margin. The inline steps below
// take any object with these four fields: a pass holds them as members of its own, which the compiler
// keeps in processor registers more readily than a nested structure.
struct SMQRegister {
    uint64_t nBits;      // fetched code bits not yet shifted in, the next one at bit 63
    uint32_t nRegister;  // A (bits 31-16) and C (bits 15-0)
    int32_t nCount;      // how many of nBits are code bits; the bits below them are 0
    uint32_t nMargin;    // at most MQMarginOf(nRegister): see there
};

// The three fields that the out-of-line refill takes and gives back: 16 bytes, which pass in processor
// registers both ways.
struct SMQRefillState {
    uint64_t nBits;
    uint32_t nRegister;
    int32_t nCount;
};

// How much a run of MPS decisions without renormalisation may take from the register, min(C, A - 0x8000),
// in the high half; A is at least 0x8000 between decisions. A decision whose Qe x 0x10001 the margin
// still holds (the margin minus it not negative) is such a decision, since then Qe < min(C, A - 0x8000):
// one subtraction and a sign test stand for the two compares on A and C. The decisions keep the margin
// at most this value: a decision on the longer way sets it anew (the branch-free form and the entry
// form to 0), and such an MPS takes Qe x 0x10001 off it, at least what min(C, A - 0x8000) loses in the
// high half.
constexpr uint32_t MQMarginOf(uint32_t nRegister)
{
    const uint32_t nC = nRegister << 16, nA = (nRegister & 0xFFFF0000u) - 0x80000000u;
    return nC < nA ? nC : nA;
}

// Where the decoder fetches its bytes: pNext is past the segment's first byte, so pNext[-1] is the
// byte before the next one; pNext == pEnd once the data has ended.
struct SMQInput {
    const uint8_t* pNext = nullptr;
    const uint8_t* pEnd = nullptr;
};

// Shifts nShift fetched bits (at most nCount, at most 31) into the register.
template <class TRegister>
QRX_MQ_INLINE void MQShiftIn(TRegister& state, uint32_t nShift)
{
    state.nRegister = (state.nRegister << nShift) | static_cast<uint32_t>((state.nBits >> 1) >> (63 - nShift));
    state.nBits <<= nShift;
    state.nCount -= static_cast<int32_t>(nShift);
}

// 0 when no byte of w is 0xFF.
constexpr uint64_t MQFFBytes(uint64_t w)
{
    const uint64_t nInverse = ~w;
    return (nInverse - 0x0101010101010101u) & ~nInverse & 0x8080808080808080u;
}

// The data has ended: 1-bits from here on, for as long as the decoder reads.
QRX_MQ_INLINE void MQFillWithOnes(SMQRefillState& state, SMQInput& input)
{
    input.pNext = input.pEnd;
    state.nBits |= ~uint64_t(0) >> state.nCount;
    state.nCount = 64;
}

// Fetches whole bytes while a byte fits: eight at once when none of them, nor the byte before them, is
// 0xFF, else one by one, 7 bits after a 0xFF. Stops before a byte 0x80-0x8F after a 0xFF: its top bit
// is a carry into the 0xFF's last bit, which has to be in the register first (MQFetchAtEmpty).
QRX_MQ_INLINE void MQFetchBytes(SMQRefillState& state, SMQInput& input)
{
    const uint8_t* p = input.pNext;
    if (input.pEnd - p >= 8 && p[-1] != 0xFF) {
        uint64_t w;
        std::memcpy(&w, p, sizeof(w));
        w = __builtin_bswap64(w);
        if (MQFFBytes(w) == 0) {
            const int32_t nBytes = (64 - state.nCount) >> 3;
            state.nBits |= (w & (~uint64_t(0) << (64 - 8 * nBytes))) >> state.nCount;
            state.nCount += 8 * nBytes;
            input.pNext = p + nBytes;
            return;
        }
    }
    while (state.nCount <= 56) {
        if (p == input.pEnd)
            return MQFillWithOnes(state, input);
        const uint32_t nByte = *p;
        if (p[-1] != 0xFF) {
            state.nBits |= uint64_t(nByte) << (56 - state.nCount);
            state.nCount += 8;
        } else if (nByte > 0x8F) {
            return MQFillWithOnes(state, input);  // a marker ends the data
        } else if (nByte < 0x80) {
            state.nBits |= uint64_t(nByte) << (57 - state.nCount);
            state.nCount += 7;
        } else {
            return;
        }
        input.pNext = ++p;
    }
}

// Fetches when every fetched bit has been shifted in, so that the register's last bit is the last one
// fetched: a carry waiting after a 0xFF is added to it now, just before the next bit enters.
QRX_MQ_INLINE void MQFetchAtEmpty(SMQRefillState& state, SMQInput& input)
{
    const uint8_t* p = input.pNext;
    if (p != input.pEnd && p[-1] == 0xFF && *p >= 0x80 && *p <= 0x8F) {
        state.nRegister += 1;
        state.nBits = uint64_t(*p & 0x7F) << 57;
        state.nCount = 7;
        input.pNext = p + 1;
    }
    MQFetchBytes(state, input);
}

// The renormalisation at fewer than 16 fetched bits: fetches bytes, then shifts in as many bits as leave
// bit 31 set; bit by bit when a carry waits within reach, since a carry can end it early. Out of line:
// it runs about once per two bytes, and a copy in every decision made each pass several times larger
// (the cleanup pass 24 KB), beyond what the instruction caches hold. The register goes in and out by
// value, in processor registers, so the passes keep theirs out of memory all the same.
__attribute__((noinline)) inline SMQRefillState MQRenormaliseRefilling(SMQRefillState state, SMQInput& input)
{
    MQFetchBytes(state, input);
    const uint32_t nShift = static_cast<uint32_t>(__builtin_clz(state.nRegister));
    if (state.nCount >= int32_t(nShift)) {
        MQShiftIn(state, nShift);
        return state;
    }
    while ((state.nRegister & 0x80000000u) == 0) {
        if (state.nCount == 0)
            MQFetchAtEmpty(state, input);
        MQShiftIn(state, 1);
    }
    return state;
}

// Shifts code bits in until A is at least 0x8000 again (none when it already is). A is never 0, so at
// most 15 bits are needed, and with 16 fetched they are at hand. The caller sets the margin.
template <class TRegister>
QRX_MQ_INLINE void MQRenormalise(TRegister& state, SMQInput& input)
{
    if (__builtin_expect(state.nCount < 16, 0)) {
        const SMQRefillState refilled = MQRenormaliseRefilling({state.nBits, state.nRegister, state.nCount}, input);
        state.nBits = refilled.nBits;
        state.nRegister = refilled.nRegister;
        state.nCount = refilled.nCount;
        return;
    }
    MQShiftIn(state, static_cast<uint32_t>(__builtin_clz(state.nRegister)));
}

// MPS decisions without renormalisation, all at once: A, C and the margin lose what they take.
template <class TRegister>
QRX_MQ_INLINE void MQTakeMpsRun(TRegister& state, uint32_t nTaken)
{
    state.nMargin -= nTaken;
    state.nRegister -= nTaken;
}

// The common case of every decision, an MPS without renormalisation, when the margin shows it: A and C
// lose Qe, and so does the margin. False, with nothing changed, when the margin does not show it. One
// subtraction and its sign test stand for the compare of MQMpsRunWithinMargin.
template <class TRegister>
QRX_MQ_INLINE bool MQTakeMpsWithinMargin(TRegister& state, uint32_t nQeBoth)
{
    if (__builtin_expect(static_cast<int32_t>(state.nMargin - nQeBoth) < 0, 0))
        return false;
    MQTakeMpsRun(state, nQeBoth);
    return true;
}

// What n decisions of one context take from the register when the margin shows every one of them to be
// an MPS without renormalisation, which leaves the context as it is; 0 when it does not. The margin is
// below 2^31, so one step's signed test is Qe x 0x10001 <= margin, and n steps hold exactly when their
// sum does.
template <class TRegister>
QRX_MQ_INLINE uint32_t MQMpsRunWithinMargin(const TRegister& state, uint32_t nQeBoth, uint32_t nDecisions)
{
    const uint64_t nTaken = uint64_t(nQeBoth) * nDecisions;
    return nTaken <= state.nMargin ? static_cast<uint32_t>(nTaken) : 0;
}

// One decision with a context: the decision as a mask (0x00 or 0xFF); the context follows its state.
// It branches on the sub-interval, which suits skewed contexts: with a right guess a decision does not
// wait for the previous one's state change. For near-even contexts see MQDecideWordAdaptive.
template <class TRegister>
QRX_MQ_INLINE uint32_t MQDecide(TRegister& state, SMQInput& input, JPC::MQStateEntry& context)
{
    // This form, the decoder's own Decode, keeps to its compares and leaves the margin at 0, which always
    // holds: a margin kept here cost each decision on near-even contexts more than it saved.
    state.nMargin = 0;
    const uint32_t nQeWord = context.Qe;
    uint32_t nRegister = state.nRegister;
    bool bLps;
    if ((nRegister & 0xFFFF) < (nQeWord >> 16)) {
        // The LPS sub-interval; with A < 2 Qe the conditional exchange makes it the MPS.
        bLps = nRegister >= (nQeWord << 1);
        nRegister = nQeWord | (nRegister & 0xFFFF);
    } else {
        nRegister -= context.QeBoth;
        if (nRegister & 0x80000000u) {
            state.nRegister = nRegister;
            return context.MpsMask;
        }
        bLps = nRegister < nQeWord;
    }
    state.nRegister = nRegister;
    MQRenormalise(state, input);
    const uint32_t nDecision = bLps ? context.LpsMask : context.MpsMask;
    context = JPC::MQStateTable[bLps ? context.NextIfLps : context.NextIfMps];
    return nDecision;
}

// One decision of the uniform context: state 46 never changes, so its constants stand in for the
// context, which is never read or written. The decoded bit (1 = LPS).
template <class TRegister>
QRX_MQ_INLINE uint32_t MQDecideUniform(TRegister& state, SMQInput& input)
{
    if (MQTakeMpsWithinMargin(state, 0x56015601u))
        return 0;
    uint32_t nRegister = state.nRegister;
    uint32_t nBit;
    if ((nRegister & 0xFFFF) < 0x5601) {
        nBit = nRegister >= 0xAC020000u;
        nRegister = 0x56010000u | (nRegister & 0xFFFF);
    } else {
        nRegister -= 0x56015601u;
        if (nRegister & 0x80000000u) {
            state.nRegister = nRegister;
            state.nMargin = MQMarginOf(nRegister);
            return 0;
        }
        nBit = nRegister < 0x56010000u;
    }
    state.nRegister = nRegister;
    MQRenormalise(state, input);
    state.nMargin = MQMarginOf(state.nRegister);
    return nBit;
}

// A context as one 64-bit word, for a pass that keeps its few contexts in processor registers: Qe x
// 0x10001 in bits 0-31 and 4 x the state-table index in bits 32-40, so that the next state's word is one
// table load away, with no copy of an entry through memory in between.
constexpr uint64_t MQContextWordOfIndex(uint32_t nIndex)
{
    return (uint64_t(4 * nIndex) << 32) | JPC::MQStateTable[nIndex].QeBoth;
}

// The word after a decision, at 4 x index + outcome: 0 an MPS without renormalisation (the state stays),
// 1 an MPS with renormalisation, 3 an LPS (which always renormalises); 2 never occurs.
constexpr std::array<uint64_t, 4 * 94> BuildMQNextContextWords()
{
    std::array<uint64_t, 4 * 94> words{};
    for (uint32_t nIndex = 0; nIndex < 94; ++nIndex) {
        words[4 * nIndex] = words[4 * nIndex + 2] = MQContextWordOfIndex(nIndex);
        words[4 * nIndex + 1] = MQContextWordOfIndex(JPC::MQStateTable[nIndex].NextIfMps);
        words[4 * nIndex + 3] = MQContextWordOfIndex(JPC::MQStateTable[nIndex].NextIfLps);
    }
    return words;
}
inline constexpr std::array<uint64_t, 4 * 94> kMQNextContextWords = BuildMQNextContextWords();

// The state of each pair (next state after MPS, next state after LPS), which no two states share.
constexpr std::array<uint8_t, 47 * 47> BuildMQStateOfSuccessors()
{
    std::array<uint8_t, 47 * 47> states{};
    for (uint8_t nState = 0; nState < 47; ++nState)
        states[47 * kMQStates[nState].nNextMps + kMQStates[nState].nNextLps] = nState;
    return states;
}
inline constexpr std::array<uint8_t, 47 * 47> kMQStateOfSuccessors = BuildMQStateOfSuccessors();

// The table index of a context, which holds a copy of a table entry.
constexpr uint32_t MQStateIndexOf(const JPC::MQStateEntry& context)
{
    return 2u * kMQStateOfSuccessors[47 * (context.NextIfMps >> 1) + (context.NextIfLps >> 1)] + (context.NextIfMps & 1u);
}

// A context's word, and back.
constexpr uint64_t MQContextWord(const JPC::MQStateEntry& context)
{
    return MQContextWordOfIndex(MQStateIndexOf(context));
}

constexpr const JPC::MQStateEntry& MQContextOfWord(uint64_t nWord)
{
    return JPC::MQStateTable[(nWord >> 34) & 0x7F];
}

// The decision value of an MPS in a context word (0 or 1): the low bit of the state-table index.
inline constexpr int kMQMpsBitOfWord = 34;
constexpr uint32_t MQMpsOfWord(uint64_t nWord)
{
    return static_cast<uint32_t>(nWord >> kMQMpsBitOfWord) & 1;
}

// The word after a decision whose picked sub-interval was nPicked (before renormalisation) and whose
// outcome was bLps. Both successors are loaded from the word itself and one is picked by conditional
// moves: the loads start as soon as the word is known instead of waiting for the outcome, which takes
// several cycles off each decision when the next one uses the same context.
QRX_MQ_INLINE uint64_t MQNextContextWord(uint64_t nContextWord, uint32_t nPicked, uint32_t bLps)
{
    const uint64_t* pSuccessors = &kMQNextContextWords[nContextWord >> 32];
    const uint64_t nAfterMps = pSuccessors[1], nAfterLps = pSuccessors[3];
    uint64_t nNext = nContextWord;
    // A picked interval below 0x8000 renormalises, which an MPS does not always do; an LPS always does.
    __asm__("test %[picked], %[picked]\n\t"
            "cmovns %[mps], %[next]\n\t"
            "test %[lps], %[lps]\n\t"
            "cmovnz %[lpsword], %[next]"
            : [next] "+&r"(nNext)
            : [picked] "r"(nPicked), [mps] "r"(nAfterMps), [lps] "r"(bLps), [lpsword] "r"(nAfterLps)
            : "cc");
    return nNext;
}

// One decision with a context word, without a branch on the outcome: the decoded bit (0 or 1). Both
// sub-intervals are formed and one is picked by a conditional move, the renormalisation shift is the
// leading zero count of the picked one (0 when none is due), and the state change is a pick between
// words loaded early (MQNextContextWord). For near-even contexts, where branches on the outcome are
// guessed wrong about every other time.
template <class TRegister>
QRX_MQ_INLINE uint32_t MQDecideBranchFree(TRegister& state, SMQInput& input, uint64_t& nContextWord)
{
    const uint32_t nQeBoth = static_cast<uint32_t>(nContextWord);
    const uint32_t nQeWord = nQeBoth & 0xFFFF0000u;
    const uint32_t nRegister = state.nRegister;
    // C < Qe: the LPS sub-interval, A := Qe. Otherwise A and C both lose Qe. One compare sets the flag
    // that both the pick and the LPS bit read. C and Qe are compared as the low halves of the register
    // and the word, and the LPS interval takes C by a 16-bit move into Qe's word: neither waits for a
    // zero extension, which shortens the chain from one decision's register to the next.
    uint32_t nPicked = nRegister - nQeBoth;
    uint32_t nLpsInterval = nQeBoth;
    uint32_t bLpsInterval;
    __asm__("xor %k[below], %k[below]\n\t"
            "movw %w[reg], %w[lps]\n\t"
            "cmpw %w[qe], %w[reg]\n\t"
            "cmovb %[lps], %[picked]\n\t"
            "setb %b[below]"
            : [picked] "+r"(nPicked), [below] "=&q"(bLpsInterval), [lps] "+&r"(nLpsInterval)
            : [reg] "r"(nRegister), [qe] "r"(nQeBoth)
            : "cc");
    // A < 2 Qe: the conditional exchange swaps the meaning of the two sub-intervals.
    const uint32_t bExchange = nRegister < (nQeWord << 1);
    const uint32_t bLps = bLpsInterval ^ bExchange;
    state.nRegister = nPicked;
    MQRenormalise(state, input);
    // A margin of 0 holds whatever the register: the next skewed decision takes its longer way and sets
    // the margin anew. Setting it here cost every branch-free decision, most of a lossless decode, seven
    // instructions.
    state.nMargin = 0;
    const uint32_t nBit = MQMpsOfWord(nContextWord) ^ bLps;
    nContextWord = MQNextContextWord(nContextWord, nPicked, bLps);
    return nBit;
}

// MQDecide with a context word: the branches guess right on skewed contexts. Their common case, an MPS
// without renormalisation, is the margin's subtraction and sign test (MQTakeMpsWithinMargin) and a bit
// test of the MPS, written out so that its branch becomes the caller's test of the decoded bit: in C the
// compiler formed the bit as a value first.
template <class TRegister>
QRX_MQ_INLINE uint32_t MQDecideWord(TRegister& state, SMQInput& input, uint64_t& nContextWord)
{
    const uint32_t nQeBoth = static_cast<uint32_t>(nContextWord);
    if (MQTakeMpsWithinMargin(state, nQeBoth)) {
        asm goto("btq %[mpsBit], %[word]\n\t"
                 "jc %l[mpsIsOne]"
                 :
                 : [word] "r"(nContextWord), [mpsBit] "i"(kMQMpsBitOfWord)
                 : "cc"
                 : mpsIsOne);
        return 0;
    mpsIsOne:
        return 1;
    }
    uint32_t nRegister = state.nRegister;
    uint32_t bLps;
    if ((nRegister & 0xFFFF) < (nQeBoth & 0xFFFF)) {
        // C < Qe: A := Qe; with A < 2 Qe the conditional exchange makes it the MPS.
        bLps = (nRegister >> 16) >= 2 * (nQeBoth >> 16);
        nRegister = (nQeBoth & 0xFFFF0000u) | (nRegister & 0xFFFF);
    } else {
        nRegister -= nQeBoth;
        if (nRegister & 0x80000000u) {
            // An MPS without renormalisation all the same: the margin was below min(C, A - 0x8000).
            state.nRegister = nRegister;
            state.nMargin = MQMarginOf(nRegister);
            return MQMpsOfWord(nContextWord);
        }
        // A - Qe < 0x8000: an MPS, unless the conditional exchange (A - Qe < Qe) makes it the LPS.
        bLps = (nRegister >> 16) < (nQeBoth >> 16);
    }
    state.nRegister = nRegister;
    MQRenormalise(state, input);
    state.nMargin = MQMarginOf(state.nRegister);
    // A load after the outcome, not MQNextContextWord: only renormalising decisions get here, and loading
    // both successors early measured slower in this form.
    const uint32_t nMps = MQMpsOfWord(nContextWord);
    nContextWord = kMQNextContextWords[(nContextWord >> 32) + (bLps << 1 | 1)];
    return nMps ^ bLps;
}

// A decision with a context word, in the form that suits the context's state: without branches from Qe
// 0x1601 up, where decisions are close enough to even that wrong guesses of the branches cost more than
// the longer dependency chain of the branch-free form (so measured on real blocks, lossless and lossy;
// the crossover moved down from 0x3001 once the branch-free form picked its next word by conditional
// moves); with branches below. A context stays long in one range of states, so this test itself is
// guessed well.
template <class TRegister>
QRX_MQ_INLINE uint32_t MQDecideWordAdaptive(TRegister& state, SMQInput& input, uint64_t& nContextWord)
{
    if (static_cast<uint32_t>(nContextWord) >= (0x1601u << 16))
        return MQDecideBranchFree(state, input, nContextWord);
    return MQDecideWord(state, input, nContextWord);
}

}  // namespace QRX::detail

namespace QRX::JPC {

// Decodes one terminated segment into decisions.
class CMQDecoder : public CMQCoder {
public:
    CMQDecoder() noexcept;
    ~CMQDecoder() override;
    CMQDecoder(const CMQDecoder&) = delete;
    CMQDecoder& operator=(const CMQDecoder&) = delete;

    // Prepares the decoding of nLength bytes at pData. The two bytes after them are read too and should
    // be 0xFF 0xFF: the data ends at the first 0xFF followed by a byte above 0x8F, and nothing beyond
    // nLength + 2 bytes is ever read. The decoder decodes from a copy of its own, so that passes run
    // after the caller's bytes are gone (a later segment's cleanup pass under the bypass style, or the
    // next block's) read what they read before. The contexts stay as they are. False when the copy
    // cannot be allocated; the decoder then reads 1-bits only.
    [[nodiscard]] bool InitDec(const uint8_t* pData, uint32_t nLength);

    // A decision with context nContext, as a mask (0x00 or 0xFF).
    uint32_t Decode(int nContext) noexcept { return QRX::detail::MQDecide(m_Register, m_Input, m_Contexts[nContext]); }
    // A uniform decision: 0 or 1.
    uint32_t DecodeUniform() noexcept { return QRX::detail::MQDecideUniform(m_Register, m_Input); }

    // A (bits 31-16) and C (bits 15-0).
    uint32_t Register() const { return m_Register.nRegister; }
    // Bytes held for the copy of the input (0 when none); it grows to the longest segment and stays.
    uint32_t GetInputCopySize() const { return m_nInputCopySize; }

    // Public, for the passes' local copies.
    QRX::detail::SMQRegister m_Register;
    QRX::detail::SMQInput m_Input;

private:
    uint8_t* m_pInputCopy = nullptr;
    uint32_t m_nInputCopySize = 0;
};

// Encodes decisions into the bytes of a segment, with the textbook registers of the MQ encoder.
class CMQEncoder : public CMQCoder {
public:
    CMQEncoder() noexcept = default;

    // Starts a segment in pBuffer (nLength bytes). pBuffer[0] is the byte before the first code byte
    // and never part of the segment; the code bytes follow it. Nothing is ever written past the buffer:
    // a segment that needs more room sets m_bOverflow and loses its further bytes.
    void InitEnc(uint8_t* pBuffer, int32_t nLength) noexcept
    {
        m_bOverflow = false;
        m_nC = 0;
        m_nA = 0x8000;
        m_pBufferEnd = pBuffer + nLength;
        m_nBP = -nLength;
        pBuffer[0] = 0;
        m_nCT = 12;
    }

    // Encodes one decision (0 or non-zero) with context nContext; the uniform context is context 18.
    void Encode(int nContext, uint32_t nDecision) noexcept
    {
        MQStateEntry& context = m_Contexts[nContext];
        const uint16_t nQe = static_cast<uint16_t>(context.Qe >> 16);
        if ((nDecision != 0) == ((context.NextIfMps & 1) != 0)) {
            m_nA = static_cast<uint16_t>(m_nA - nQe);
            if (m_nA & 0x8000) {
                m_nC += nQe;
                return;
            }
            if (m_nA < nQe)
                m_nA = nQe;
            else
                m_nC += nQe;
            context = MQStateTable[context.NextIfMps];
        } else {
            m_nA = static_cast<uint16_t>(m_nA - nQe);
            if (m_nA < nQe)
                m_nC += nQe;
            else
                m_nA = nQe;
            context = MQStateTable[context.NextIfLps];
        }
        Renormalise();
    }

    // Terminates the segment. Its length is then m_nBP + the InitEnc length - 1.
    void Flush() noexcept;

    uint32_t m_nC = 0;               // code register; carry at bit 27
    uint16_t m_nA = 0;               // interval
    uint16_t m_nCT = 0;              // bits left before the next byte out
    int32_t m_nBP = 0;               // the current byte B is m_pBufferEnd[m_nBP]
    uint8_t* m_pBufferEnd = nullptr; // one past the end of the caller's buffer
    bool m_bOverflow = false;        // a byte found no room since InitEnc: the segment is incomplete

private:
    void Renormalise() noexcept
    {
        do {
            m_nA = static_cast<uint16_t>(m_nA << 1);
            m_nC <<= 1;
            if (--m_nCT == 0)
                ByteOut();
        } while ((m_nA & 0x8000) == 0);
    }
    void ByteOut() noexcept;
};

}  // namespace QRX::JPC
