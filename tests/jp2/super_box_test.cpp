/*
 * Tests the super box: how it parses a run of child boxes into the member boxes given by SetBoxes,
 * keeps unmatched boxes as header-only other children, writes members and others back, and
 * searches the tree. CFileTree assembles a small JP2-like file from CSuperBox members and
 * CPayloadBox members, which record their content and how often they were parsed. Its Parse opens
 * a memory stream on the bytes and parses the headerless top-level box over all of them. Most
 * tests fix the resilient-decoding setting with CScopedTolerantReading, because short or cut boxes
 * end the walk without error under tolerant reading and fail it under strict reading. The last
 * part checks the table that chooses a class for a child box.
 */
#include "jp2/boxes/super_box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <typeinfo>
#include <optional>
#include <vector>

#include "jp2/boxes/child_box_makers.h"
#include "runtime/config.h"
#include "runtime/memory_stream.h"

namespace {

using QRX::CError;
using QRX::CIOStream;
using QRX::CMemoryIOStream;
using QRX::JP2::CSuperBox;
using QRX::SDK::CBox;
using QRX::SDK::CFileBase;
using QRX::SDK::MakeBoxType;
using Bytes = std::vector<uint8_t>;

// Big-endian, as box headers are stored.
void PutU32(Bytes& bytes, uint32_t nValue)
{
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        bytes.push_back(static_cast<uint8_t>(nValue >> nShift));
}

// A box as stored: LBox = 8 + data, the type, the data.
Bytes Box(const char (&type)[5], const Bytes& data = {})
{
    Bytes bytes;
    PutU32(bytes, static_cast<uint32_t>(8 + data.size()));
    PutU32(bytes, MakeBoxType(type));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A header with a chosen LBox (and XLBox), followed by `nFill` bytes.
Bytes RawBox(uint32_t nLBox, const char (&type)[5], std::optional<uint64_t> xlBox = std::nullopt, size_t nFill = 0)
{
    Bytes bytes;
    PutU32(bytes, nLBox);
    PutU32(bytes, MakeBoxType(type));
    // XLBox follows the type as a 64-bit big-endian value, high word first; it serves as the
    // length when LBox is 1.
    if (xlBox) {
        PutU32(bytes, static_cast<uint32_t>(*xlBox >> 32));
        PutU32(bytes, static_cast<uint32_t>(*xlBox));
    }
    // Fill bytes are 0x5A, so they differ from the zero fields.
    bytes.resize(bytes.size() + nFill, 0x5A);
    return bytes;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes bytes;
    for (const Bytes& part : parts)
        bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

Bytes Text(const char* pText)
{
    // No terminating zero is included.
    return Bytes(pText, pText + std::strlen(pText));
}

// A member box that keeps its data bytes and writes them back.
class CPayloadBox : public CBox {
public:
    explicit CPayloadBox(const char (&type)[5]) : CBox(MakeBoxType(type)) {}

    CError Parse(CFileBase*, CIOStream& stream) override
    {
        ++m_nParses;
        // A negative data length reads nothing. The parse count lets tests tell a box handed to
        // its member apart from one only kept as a header.
        m_Payload.assign(static_cast<size_t>(m_nDataLength > 0 ? m_nDataLength : 0), 0);
        // Empty content skips the read.
        if (!m_Payload.empty() && !stream.Read(m_Payload.data(), static_cast<uint32_t>(m_Payload.size())))
            return stream.GetError();
        m_bPresent = true;
        return CError();
    }
    CError UnParse(CFileBase* pFile, CIOStream& stream) override
    {
        // The header first, then the kept content.
        CError error = CBox::UnParse(pFile, stream);
        if (error.Failed())
            return error;
        if (!m_Payload.empty() && !stream.Write(m_Payload.data(), static_cast<uint32_t>(m_Payload.size())))
            return stream.GetError();
        return CError();
    }
    // The length is computed from the content the box holds.
    void UpdateLength() override { m_nBoxLength = BoxLengthFor(m_Payload.size()); }

    Bytes m_Payload;
    int m_nParses = 0;
};

// A member that only skips its data (so it can stand for a box cut off by the end of the stream).
class CSkipBox : public CBox {
public:
    explicit CSkipBox(const char (&type)[5]) : CBox(MakeBoxType(type)) {}
    CError Parse(CFileBase*, CIOStream& stream) override
    {
        ++m_nParses;
        m_bPresent = true;
        // Seeks to the end of its data without reading it, so a box that runs past the stream
        // still parses; the seek's result is ignored.
        static_cast<void>(stream.Seek(m_nDataOffset + m_nDataLength, 0));
        return CError();
    }
    int m_nParses = 0;
};

// Configuration code 28 for one test, restored afterwards.
class CScopedTolerantReading {
public:
    explicit CScopedTolerantReading(bool bTolerant)
    {
        // The current setting is saved first, so the destructor can put it back even when a test
        // fails midway.
        EXPECT_EQ(QRXGetConfig(QRXCFG_RESILIENT_DECODING, &m_bSaved), QRX_ERROR_NONE);
        EXPECT_EQ(QRXSetConfig(QRXCFG_RESILIENT_DECODING, int32_t{bTolerant}), QRX_ERROR_NONE);
    }
    ~CScopedTolerantReading() { EXPECT_EQ(QRXSetConfig(QRXCFG_RESILIENT_DECODING, int32_t{m_bSaved}), QRX_ERROR_NONE); }
    // Not copyable, so the setting is restored exactly once.
    CScopedTolerantReading(const CScopedTolerantReading&) = delete;
    CScopedTolerantReading& operator=(const CScopedTolerantReading&) = delete;

private:
    bool m_bSaved = true;
};

// A top-level super box (a file) with the members of a small JP2-like file: signature, file type, a
// header super box holding 'ihdr' and 'bpcc', and the code stream.
struct CFileTree {
    CFileTree()
    {
        // bpcc lists ihdr as a preceding box, and ftyp lists the signature.
        // BoxesOutOfTheirListedOrderStillParse shows that these lists do not stop a box read out
        // of order.
        m_Header.SetBoxes({&m_ImageHeader, &m_Bits});
        m_Bits.AddPrecedingBoxes({&m_ImageHeader});
        m_FileType.AddPrecedingBoxes({&m_Signature});
        m_File.SetBoxes({&m_Signature, &m_FileType, &m_Header, &m_Codestream});
    }

    // Parses `bytes` as the whole file.
    CError Parse(const Bytes& bytes)
    {
        // The bytes are kept in the tree for as long as the stream opened on them is in use.
        m_Bytes = bytes;
        CError error = m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, u"file");
        if (error.Failed())
            return error;
        // The top-level box has no header of its own, so its data length is set to cover every
        // byte.
        m_File.m_nDataLength = static_cast<int64_t>(m_Bytes.size());
        return m_File.Parse(nullptr, m_Stream);
    }

    Bytes m_Bytes;
    CMemoryIOStream m_Stream;
    CSuperBox m_File;
    CPayloadBox m_Signature{"jP  "};
    CPayloadBox m_FileType{"ftyp"};
    CSuperBox m_Header{MakeBoxType("jp2h")};
    CPayloadBox m_ImageHeader{"ihdr"};
    CPayloadBox m_Bits{"bpcc"};
    CPayloadBox m_Codestream{"jp2c"};
};

// Sizes: signature 12, file type 20, header 8 + 22 + 11 = 41, code stream 12, for 85 in all.
const Bytes kSignature = Box("jP  ", {0x0D, 0x0A, 0x87, 0x0A});
const Bytes kFileType = Box("ftyp", Cat({Text("jp2 "), Bytes(4, 0), Text("jp2 ")}));
const Bytes kHeader = Box("jp2h", Cat({Box("ihdr", Bytes(14, 1)), Box("bpcc", {7, 7, 7})}));
const Bytes kCodestream = Box("jp2c", {0xFF, 0x4F, 0xFF, 0x51});

TEST(SuperBoxParse, MembersTakeTheirBoxes)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    ASSERT_FALSE(tree.Parse(Cat({kSignature, kFileType, kHeader, kCodestream})).Failed());

    EXPECT_TRUE(tree.m_File.m_bPresent);
    EXPECT_TRUE(tree.m_Header.m_bPresent);
    EXPECT_TRUE(tree.m_Header.m_bValid);
    // The header box starts after the signature and the file type: 12 + 20 = 32.
    EXPECT_EQ(tree.m_Header.m_nBoxOffset, static_cast<int64_t>(kSignature.size() + kFileType.size()));
    EXPECT_EQ(tree.m_ImageHeader.m_Payload, Bytes(14, 1));
    EXPECT_EQ(tree.m_Bits.m_Payload, (Bytes{7, 7, 7}));
    EXPECT_EQ(tree.m_Codestream.m_Payload, (Bytes{0xFF, 0x4F, 0xFF, 0x51}));
    EXPECT_EQ(tree.m_File.GetChildCount(), 4u);
    EXPECT_EQ(tree.m_File.GetChild(2), &tree.m_Header);
    // Children are indexed 0 to 3, so 4 is out of range.
    EXPECT_EQ(tree.m_File.GetChild(4), nullptr);
}

TEST(SuperBoxParse, SecondFileTypeBecomesAHeaderOnlyChild)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    const Bytes secondFileType = Box("ftyp", Cat({Text("jpx "), Bytes(4, 0), Text("jpxb")}));
    ASSERT_FALSE(tree.Parse(Cat({kSignature, kFileType, secondFileType, kCodestream})).Failed());

    // The member takes only the first 'ftyp'. The second is kept at offset 32 with its 20-byte
    // length, valid but not present, since no box parsed its content.
    EXPECT_EQ(tree.m_FileType.m_nParses, 1);
    EXPECT_EQ(tree.m_FileType.m_Payload, Bytes(kFileType.begin() + 8, kFileType.end()));
    ASSERT_EQ(tree.m_File.GetOtherChildren().size(), 1u);
    const CBox* pSecond = tree.m_File.GetOtherChildren()[0];
    EXPECT_EQ(pSecond->m_nType, MakeBoxType("ftyp"));
    EXPECT_EQ(pSecond->m_nBoxOffset, static_cast<int64_t>(kSignature.size() + kFileType.size()));
    EXPECT_EQ(pSecond->m_nBoxLength, secondFileType.size());
    EXPECT_TRUE(pSecond->m_bValid);
    EXPECT_FALSE(pSecond->m_bPresent);
    // The code stream after it is still found where it stands.
    EXPECT_EQ(tree.m_Codestream.m_nParses, 1);
    // Searching after the member finds the second 'ftyp', so header-only children take part in
    // searches.
    EXPECT_EQ(tree.m_File.FindBox(MakeBoxType("ftyp"), &tree.m_FileType), pSecond);
}

TEST(SuperBoxParse, BoxesOutOfTheirListedOrderStillParse)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    // 'bpcc' before 'ihdr', file type before signature: the members' ordering lists are not consulted.
    const Bytes header = Box("jp2h", Cat({Box("bpcc", {7}), Box("ihdr", Bytes(14, 1))}));
    ASSERT_FALSE(tree.Parse(Cat({kFileType, kSignature, header, kCodestream})).Failed());
    EXPECT_TRUE(tree.m_Bits.m_bPresent);
    EXPECT_TRUE(tree.m_ImageHeader.m_bPresent);
    EXPECT_TRUE(tree.m_Signature.m_bPresent);
    EXPECT_TRUE(tree.m_FileType.m_bPresent);
}

TEST(SuperBoxParse, EmptySuperBoxParsesNoChildrenAndIsPresent)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    ASSERT_FALSE(tree.Parse(Cat({kSignature, Box("jp2h"), kCodestream})).Failed());
    EXPECT_TRUE(tree.m_Header.m_bPresent);
    // An 8-byte box with no content is present with no children, and ihdr stays invalid.
    EXPECT_EQ(tree.m_Header.m_nDataLength, 0);
    EXPECT_FALSE(tree.m_ImageHeader.m_bValid);
    EXPECT_EQ(tree.m_Codestream.m_nParses, 1);

    // With no data length and an empty stream, the lone box finds no children and is still
    // present.
    CSuperBox lone(MakeBoxType("asoc"));
    CMemoryIOStream stream;
    EXPECT_FALSE(lone.Parse(nullptr, stream).Failed());
    EXPECT_TRUE(lone.m_bPresent);
}

TEST(SuperBoxParse, OpenEndedLastBoxRunsToTheEnd)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    // LBox 0 makes the code stream run to the end of the stream: 8 + 5 = 13 bytes, 5 of them data.
    ASSERT_FALSE(tree.Parse(Cat({kSignature, RawBox(0, "jp2c", std::nullopt, 5)})).Failed());
    EXPECT_TRUE(tree.m_Codestream.m_bValid);
    EXPECT_EQ(tree.m_Codestream.m_nBoxLength, 13u);
    EXPECT_EQ(tree.m_Codestream.m_nDataLength, 5);
    EXPECT_EQ(tree.m_Codestream.m_Payload.size(), 5u);
}

TEST(SuperBoxParse, UnknownBoxesAreKeptAsHeadersAndSkipped)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    const Bytes unknown = Box("free", Bytes(20, 9));
    const Bytes xml = Box("xml ", Text("<a/>"));
    // free and 'xml ' have no member, so they are kept as header-only children in the order read,
    // and the members after them are still found.
    ASSERT_FALSE(tree.Parse(Cat({kSignature, unknown, kFileType, xml, kCodestream})).Failed());
    ASSERT_EQ(tree.m_File.GetOtherChildren().size(), 2u);
    EXPECT_EQ(tree.m_File.GetOtherChildren()[0]->m_nType, MakeBoxType("free"));
    EXPECT_EQ(tree.m_File.GetOtherChildren()[1]->m_nType, MakeBoxType("xml "));
    EXPECT_EQ(tree.m_File.GetOtherChildren()[1]->m_nDataLength, 4);
    EXPECT_TRUE(tree.m_FileType.m_bPresent);
    EXPECT_TRUE(tree.m_Codestream.m_bPresent);
}

// Fault 1: a child whose length is below its header length. Under tolerant reading the walk ends there
// without error (the boxes after it are not read); under strict reading the parse fails with 87.
TEST(SuperBoxParse, ShortBoxEndsTheWalk)
{
    struct SCase {
        const char* pName;
        Bytes box;
    };
    // LBox 1 means an XLBox follows, making a 16-byte header, so XLBox values of 0, 8 and 15 are
    // all short. LBox values of 2 to 7 are shorter than the 8-byte header.
    const SCase cases[] = {
        {"LBox 1, XLBox 0", RawBox(1, "free", 0)},
        {"LBox 1, XLBox 8", RawBox(1, "free", 8)},
        {"LBox 1, XLBox 15", RawBox(1, "free", 15)},
        {"LBox 2", RawBox(2, "free", std::nullopt, 8)},
        {"LBox 7", RawBox(7, "free", std::nullopt, 8)},
        {"LBox 7 of a member's type", RawBox(7, "ftyp", std::nullopt, 8)},
    };
    for (const SCase& testCase : cases) {
        for (const bool bTolerant : {true, false}) {
            SCOPED_TRACE(testing::Message() << testCase.pName << (bTolerant ? ", tolerant" : ", strict"));
            CScopedTolerantReading reading(bTolerant);

            CFileTree inside;
            const CError error = inside.Parse(Cat({kSignature, testCase.box, kCodestream}));
            EXPECT_EQ(error.GetCode(), bTolerant ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID);
            // Strict reading leaves the file not present. In both modes the signature before the
            // fault stays read and nothing after it is reached.
            EXPECT_EQ(inside.m_File.m_bPresent, bTolerant);
            EXPECT_TRUE(inside.m_Signature.m_bPresent);
            EXPECT_EQ(inside.m_Codestream.m_nParses, 0);
            // Even a short box of the member's own type is not handed to the member, nor kept as
            // an other child.
            EXPECT_FALSE(inside.m_FileType.m_bValid);
            EXPECT_TRUE(inside.m_File.GetOtherChildren().empty());

            // At offset 0 as well: the header-read check that skips offset 0 does not let it through.
            CFileTree first;
            EXPECT_EQ(first.Parse(Cat({testCase.box, kSignature})).GetCode(),
                      bTolerant ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID);
            EXPECT_EQ(first.m_Signature.m_nParses, 0);
        }
    }
}

TEST(SuperBoxParse, ShortBoxInsideANestedSuperBox)
{
    for (const bool bTolerant : {true, false}) {
        CScopedTolerantReading reading(bTolerant);
        CFileTree tree;
        // bpcc is short inside jp2h: LBox 1 with an XLBox of 0.
        const Bytes header = Box("jp2h", Cat({Box("ihdr", Bytes(14, 1)), RawBox(1, "bpcc", 0)}));
        const CError error = tree.Parse(Cat({kSignature, header, kCodestream}));
        EXPECT_EQ(error.GetCode(), bTolerant ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID);
        EXPECT_TRUE(tree.m_ImageHeader.m_bPresent);
        EXPECT_FALSE(tree.m_Bits.m_bValid);
        // Tolerant: the header box ends at the short box; the file goes on after the header box.
        EXPECT_EQ(tree.m_Codestream.m_bPresent, bTolerant);
    }
}

// Bytes behind the last box of a super box. Fewer than a box header (a CR LF, padding) hold no box and
// are passed over in either reading mode, at the top level and at the end of a nested super box. From
// 8 bytes on they are read as a box header as before: a length that runs past the end (garbage, a box
// cut short) gives a header-only child under tolerant reading and 87 under strict reading.
TEST(SuperBoxParse, TailBehindTheLastBox)
{
    struct SCase {
        const char* pName;
        Bytes tail;
        bool bStrictReads;  // strict reading reads the file without error
        size_t nOthers;     // header-only children under tolerant reading
    };
    const SCase cases[] = {
        {"1 byte", {0x0A}, true, 0},
        {"CR LF", {0x0D, 0x0A}, true, 0},
        {"4 zero bytes", Bytes(4, 0), true, 0},
        {"7 bytes", Bytes(7, 0x5A), true, 0},
        {"8 zero bytes: a box to the end", Bytes(8, 0), true, 1},
        {"8 bytes of garbage", Text("garbage!"), false, 1},
        {"a box cut short", RawBox(100, "free", std::nullopt, 10), false, 1},
    };
    for (const SCase& testCase : cases) {
        for (const bool bTolerant : {true, false}) {
            SCOPED_TRACE(testing::Message() << testCase.pName << (bTolerant ? ", tolerant" : ", strict"));
            CScopedTolerantReading reading(bTolerant);
            // Strict reading fails only on tails whose header claims more than is there.
            const bool bReads = bTolerant || testCase.bStrictReads;

            CFileTree top;
            EXPECT_EQ(top.Parse(Cat({kSignature, kFileType, kHeader, kCodestream, testCase.tail})).GetCode(),
                      bReads ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID);
            EXPECT_EQ(top.m_File.m_bPresent, bReads);
            EXPECT_TRUE(top.m_Codestream.m_bPresent);
            if (bTolerant) {
                EXPECT_EQ(top.m_File.GetOtherChildren().size(), testCase.nOthers);
            }

            // Tails of 8 bytes or more are read as boxes and are left out of the nested check.
            if (testCase.tail.size() >= 8)
                continue;
            CFileTree nested;
            // The tail sits after bpcc inside jp2h, so the nested super box's end is what must
            // pass over it.
            const Bytes header = Box("jp2h", Cat({Box("ihdr", Bytes(14, 1)), Box("bpcc", {7}), testCase.tail}));
            ASSERT_FALSE(nested.Parse(Cat({kSignature, header, kCodestream})).Failed());
            EXPECT_TRUE(nested.m_Header.m_bPresent);
            EXPECT_TRUE(nested.m_Header.GetOtherChildren().empty());
            EXPECT_EQ(nested.m_Codestream.m_Payload, (Bytes{0xFF, 0x4F, 0xFF, 0x51}));
        }
    }
}

// A child that runs past the end of the stream: tolerant reading still hands it to its member, strict
// reading gives the member its header only and fails.
TEST(SuperBoxParse, ChildPastTheEndOfTheStream)
{
    for (const bool bTolerant : {true, false}) {
        SCOPED_TRACE(bTolerant ? "tolerant" : "strict");
        CScopedTolerantReading reading(bTolerant);
        CSuperBox file;
        CSkipBox codestream("jp2c");
        file.SetBoxes({&codestream});
        // 12 bytes of signature, then a header claiming 1000 bytes with only 10 behind it.
        const Bytes bytes = Cat({kSignature, RawBox(1000, "jp2c", std::nullopt, 10)});
        CMemoryIOStream stream;
        Bytes copy = bytes;
        ASSERT_FALSE(stream.OpenBuffer(copy.data(), static_cast<uint32_t>(copy.size()), false, false, u"cut").Failed());
        // The headerless file box covers exactly the bytes there are.
        file.m_nDataLength = static_cast<int64_t>(copy.size());

        const CError error = file.Parse(nullptr, stream);
        EXPECT_EQ(error.GetCode(), bTolerant ? QRX_ERROR_NONE : QRX_ERROR_FILE_INVALID);
        EXPECT_EQ(codestream.m_nParses, bTolerant ? 1 : 0);
        EXPECT_EQ(codestream.m_bPresent, bTolerant);
        // Invalid in both modes, though its header fields are recorded: offset 12, length 1000,
        // data at 12 + 8 = 20.
        EXPECT_FALSE(codestream.m_bValid);
        EXPECT_EQ(codestream.m_nBoxOffset, static_cast<int64_t>(kSignature.size()));
        EXPECT_EQ(codestream.m_nBoxLength, 1000u);
        EXPECT_EQ(codestream.m_nDataOffset, static_cast<int64_t>(kSignature.size() + 8));
        // The signature before it is no member here: a header-only child either way.
        EXPECT_EQ(file.GetOtherChildren().size(), 1u);
    }
}

TEST(SuperBoxParse, HugeLengthOfAnUnknownChildDoesNotWrapBack)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    // Offset + length wraps to a position before the box in 64 bits; held at the largest position, the
    // end lies beyond any seek, and the parse fails instead of reading on.
    const Bytes huge = RawBox(1, "free", UINT64_MAX - 8, 4);
    // The free box starts at 12, so 12 + (UINT64_MAX - 8) wraps to 3, before the box. Even under
    // tolerant reading this gives a read/write error, after the signature is parsed and the free
    // box is kept as a header.
    EXPECT_EQ(tree.Parse(Cat({kSignature, huge, kCodestream})).GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(tree.m_Signature.m_nParses, 1);
    EXPECT_EQ(tree.m_Codestream.m_nParses, 0);
    EXPECT_EQ(tree.m_File.GetOtherChildren().size(), 1u);
}

// A member whose parse moves the stream back to its own header.
class CRewindingBox : public CBox {
public:
    CRewindingBox() : CBox(MakeBoxType("rwnd")) {}
    CError Parse(CFileBase*, CIOStream& stream) override
    {
        m_bPresent = true;
        // Moves the stream back to this box's own header, so a walk that simply continued from the
        // stream position would read this box again without end.
        static_cast<void>(stream.Seek(m_nBoxOffset, 0));
        return CError();
    }
};

TEST(SuperBoxParse, EveryStepMovesForward)
{
    CScopedTolerantReading tolerant(true);
    CSuperBox file;
    CRewindingBox rewinding;
    CPayloadBox after("aftr");
    file.SetBoxes({&rewinding, &after});
    // 11 + 8 + 9 bytes. The first 'rwnd' goes to the member, the second becomes the one other
    // child, and 'aftr' is still read after them.
    Bytes bytes = Cat({Box("rwnd", {1, 2, 3}), Box("rwnd"), Box("aftr", {9})});
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"rw").Failed());
    file.m_nDataLength = static_cast<int64_t>(bytes.size());
    ASSERT_FALSE(file.Parse(nullptr, stream).Failed());
    EXPECT_EQ(file.GetOtherChildren().size(), 1u);
    EXPECT_EQ(after.m_Payload, Bytes{9});
}

TEST(SuperBoxParse, NestingDepthIsBounded)
{
    CScopedTolerantReading tolerant(true);
    // kMaxDepth - 1 nested boxes must parse. For 200, the expected result is chosen by comparing
    // with kMaxDepth.
    for (const int nDepth : {QRX::detail::CBoxNestingGuard::kMaxDepth - 1, 200}) {
        SCOPED_TRACE(nDepth);
        // nDepth super boxes, each the only member of the one above.
        std::vector<std::unique_ptr<CSuperBox>> chain;
        // nDepth + 1 objects: chain[0] is the headerless top, and each box is the only member of
        // the one before it.
        for (int n = 0; n <= nDepth; ++n) {
            chain.push_back(std::make_unique<CSuperBox>(MakeBoxType("nest")));
            if (n > 0)
                chain[n - 1]->SetBoxes({chain[n].get()});
        }
        Bytes bytes;
        // Built from the inside out: each pass wraps the bytes so far in an 8-byte 'nest' header,
        // and the innermost box is empty.
        for (int n = nDepth; n > 0; --n) {
            Bytes box;
            PutU32(box, static_cast<uint32_t>(8 + bytes.size()));
            PutU32(box, MakeBoxType("nest"));
            box.insert(box.end(), bytes.begin(), bytes.end());
            bytes = std::move(box);
        }
        CMemoryIOStream stream;
        ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"n").Failed());
        chain[0]->m_nDataLength = static_cast<int64_t>(bytes.size());
        const CError error = chain[0]->Parse(nullptr, stream);
        EXPECT_EQ(error.GetCode(), nDepth < QRX::detail::CBoxNestingGuard::kMaxDepth ? QRX_ERROR_NONE
                                                                                      : QRX_ERROR_FILE_INVALID);
    }
}

// ---- Writing ------------------------------------------------------------------------------------

Bytes Written(CMemoryIOStream& stream)
{
    // All bytes written, from the start, whatever the current position.
    return Bytes(stream.GetData(), stream.GetData() + stream.GetLength());
}

TEST(SuperBoxWrite, ParseUnParseParseReproducesTheBytes)
{
    CScopedTolerantReading tolerant(true);
    const Bytes bytes = Cat({kSignature, kFileType, kHeader, kCodestream});
    CFileTree first;
    ASSERT_FALSE(first.Parse(bytes).Failed());
    CMemoryIOStream out;
    // The top-level box writes no header, so its length equals the 85 bytes of its children.
    ASSERT_FALSE(first.m_File.UnParse(nullptr, out).Failed());
    EXPECT_EQ(Written(out), bytes);
    EXPECT_EQ(first.m_File.m_nBoxLength, bytes.size());
    // A nested super box's length is then the bytes of its children (its header was its parent's).
    EXPECT_EQ(first.m_Header.m_nBoxLength, kHeader.size() - 8);

    CFileTree second;
    ASSERT_FALSE(second.Parse(Written(out)).Failed());
    EXPECT_EQ(second.m_ImageHeader.m_Payload, first.m_ImageHeader.m_Payload);
    EXPECT_EQ(second.m_Bits.m_Payload, first.m_Bits.m_Payload);
    EXPECT_EQ(second.m_Codestream.m_Payload, first.m_Codestream.m_Payload);
}

TEST(SuperBoxWrite, MembersInTheirOrderOthersJustBeforeTheCodestream)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    // Read in another order; written in the members' order.
    ASSERT_FALSE(tree.Parse(Cat({kFileType, kSignature, kCodestream, kHeader})).Failed());
    // An other child added by hand and marked present, so it is written just before the code
    // stream.
    CPayloadBox xml("xml ");
    xml.m_Payload = Text("<x/>");
    xml.m_bPresent = true;
    // Never marked present, so it is neither written nor counted.
    CPayloadBox notPresent("lbl ");
    tree.m_File.AddOtherChild(&xml);
    tree.m_File.AddOtherChild(&notPresent);

    tree.m_File.UpdateLength();
    // 12 + 20 + 41 + 12 for 'xml ' (8 + 4) + 12 = 97; the box length adds 8 to give 105.
    const uint64_t nExpected = kSignature.size() + kFileType.size() + kHeader.size() + 12 + kCodestream.size();
    EXPECT_EQ(tree.m_File.m_nBoxLength, 8 + nExpected);

    CMemoryIOStream out;
    ASSERT_FALSE(tree.m_File.UnParse(nullptr, out).Failed());
    EXPECT_EQ(Written(out), Cat({kSignature, kFileType, kHeader, Box("xml ", Text("<x/>")), kCodestream}));
}

TEST(SuperBoxWrite, WithoutCodestreamOtherChildrenAreNeitherWrittenNorCounted)
{
    CSuperBox association(MakeBoxType("asoc"));
    CPayloadBox label("lbl ");
    label.m_Payload = Text("gml.data");
    label.m_bPresent = true;
    association.AddOtherChild(&label);
    association.m_bPresent = true;

    CSuperBox file;
    file.SetBoxes({&association});
    file.UpdateLength();
    // Only the 8-byte header: the label, an other child, is not counted because the association
    // has no code stream member to place it before.
    EXPECT_EQ(association.m_nBoxLength, 8u);
    CMemoryIOStream out;
    ASSERT_FALSE(file.UnParse(nullptr, out).Failed());
    EXPECT_EQ(Written(out), Box("asoc"));

    // Built from known children instead, the label is written inside it.
    CSuperBox built(MakeBoxType("asoc"));
    // As a member given by SetBoxes, the label is written inside the association.
    built.SetBoxes({&label});
    built.m_bPresent = true;
    CSuperBox file2;
    file2.SetBoxes({&built});
    CMemoryIOStream out2;
    ASSERT_FALSE(file2.UnParse(nullptr, out2).Failed());
    EXPECT_EQ(Written(out2), Box("asoc", Box("lbl ", Text("gml.data"))));
}

// A stream whose writes fail once `m_nBudget` bytes are written.
class CFailingStream : public CMemoryIOStream {
public:
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        // A write is refused whole once it exceeds what is left of the budget, so none of its
        // bytes land.
        if (nCount > m_nBudget) {
            SetError(QRX_ERROR_FILE_READ_WRITE);
            return false;
        }
        m_nBudget -= nCount;
        return CMemoryIOStream::Write(pBuffer, nCount);
    }
    uint32_t m_nBudget = 0;
};

TEST(SuperBoxWrite, StreamFailureEndsTheWrite)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    ASSERT_FALSE(tree.Parse(Cat({kSignature, kFileType, kHeader, kCodestream})).Failed());
    // Each budget is below the 85 bytes the file needs, so some write is refused, and UnParse must
    // pass that error back.
    for (const uint32_t nBudget : {0u, 4u, 12u, 30u, 50u}) {
        CFailingStream out;
        out.m_nBudget = nBudget;
        EXPECT_EQ(tree.m_File.UnParse(nullptr, out).GetCode(), QRX_ERROR_FILE_READ_WRITE) << nBudget;
    }
}

// ---- Searching -------------------------------------------------------------------------------------

TEST(SuperBoxFind, DepthFirstKnownThenOthers)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    // 'xml ' boxes a and c sit at the top level, before the signature and after the header; b sits
    // inside jp2h.
    const Bytes header = Box("jp2h", Cat({Box("ihdr", Bytes(14, 1)), Box("bpcc", {7}), Box("xml ", Text("b"))}));
    ASSERT_FALSE(tree.Parse(Cat({Box("xml ", Text("a")), kSignature, header, Box("xml ", Text("c")), kCodestream}))
                     .Failed());
    const uint32_t xml = MakeBoxType("xml ");
    std::vector<const CBox*> found;
    // Each call resumes after the box the previous call found.
    for (const CBox* pBox = tree.m_File.FindBox(xml); pBox != nullptr; pBox = tree.m_File.FindBox(xml, pBox))
        found.push_back(pBox);
    ASSERT_EQ(found.size(), 3u);
    // The header box (a known child) is searched into before the file's other children.
    EXPECT_EQ(found[0]->m_nDataLength, 1);
    EXPECT_EQ(found[0], tree.m_Header.GetOtherChildren()[0]);
    EXPECT_EQ(found[1], tree.m_File.GetOtherChildren()[0]);
    EXPECT_EQ(found[2], tree.m_File.GetOtherChildren()[1]);

    // Searches reach the members of nested super boxes.
    EXPECT_EQ(tree.m_File.FindBox(MakeBoxType("bpcc")), &tree.m_Bits);
    EXPECT_EQ(tree.m_File.FindBox(MakeBoxType("none")), nullptr);
    // The caller's flag carries a search on: 'after' found in the first call ends skipping.
    bool bSkipping = true;
    // Skipping starts set: 'none' is never found, but passing found[0] clears the flag. A second
    // call with the cleared flag then returns found[0] itself, the first 'xml ' met once skipping
    // is over.
    EXPECT_EQ(tree.m_File.FindBox(MakeBoxType("none"), found[0], bSkipping), nullptr);
    EXPECT_FALSE(bSkipping);
    EXPECT_EQ(tree.m_File.FindBox(xml, found[0], bSkipping), found[0]);
}

TEST(SuperBoxFind, OpenEndedBox)
{
    CScopedTolerantReading tolerant(true);
    CFileTree tree;
    ASSERT_FALSE(tree.Parse(Cat({kSignature, kFileType, RawBox(0, "jp2c", std::nullopt, 6)})).Failed());
    bool bSkipping = false;
    // Only the LBox 0 code stream counts as open-ended; the closed file gives null.
    EXPECT_EQ(tree.m_File.FindOpenEndedBox(tree.m_Stream, nullptr, bSkipping), &tree.m_Codestream);

    CFileTree closed;
    ASSERT_FALSE(closed.Parse(Cat({kSignature, kFileType, kCodestream})).Failed());
    bSkipping = false;
    EXPECT_EQ(closed.m_File.FindOpenEndedBox(closed.m_Stream, nullptr, bSkipping), nullptr);
}

// ---- The child dispatch table ------------------------------------------------------------------

std::unique_ptr<CBox> MakeLabelForTest(const CBox&, CIOStream&)
{
    return std::make_unique<CPayloadBox>("lbl ");
}

std::unique_ptr<CBox> MakeNothing(const CBox&, CIOStream&)
{
    return nullptr;
}

TEST(ChildBoxMakers, TableChoosesTheClassAndCopiesTheHeader)
{
    // Both entries match 'lbl '. The first makes nothing, and the box returned is the second
    // entry's.
    const QRX::detail::SJP2ChildBoxMaker makers[] = {
        {MakeBoxType("lbl "), &MakeNothing},
        {MakeBoxType("lbl "), &MakeLabelForTest},
    };
    CMemoryIOStream stream;
    CBox header(MakeBoxType("lbl "));
    header.m_nBoxOffset = 20;
    header.m_nDataLength = 3;
    header.m_bValid = true;
    bool bMade = false;
    std::unique_ptr<CBox> pBox = QRX::detail::MakeJP2ChildBox(makers, header, stream, bMade);
    EXPECT_TRUE(bMade);
    EXPECT_NE(dynamic_cast<CPayloadBox*>(pBox.get()), nullptr);
    // The made box carries the header's offset and data length.
    EXPECT_EQ(pBox->m_nBoxOffset, 20);
    EXPECT_EQ(pBox->m_nDataLength, 3);

    // No entry matches 'free', so bMade is false and a plain CBox comes back with the header's
    // type and validity.
    header.m_nType = MakeBoxType("free");
    pBox = QRX::detail::MakeJP2ChildBox(makers, header, stream, bMade);
    EXPECT_FALSE(bMade);
    EXPECT_EQ(typeid(*pBox), typeid(CBox));
    EXPECT_EQ(pBox->m_nType, MakeBoxType("free"));
    EXPECT_TRUE(pBox->m_bValid);
}

}  // namespace
