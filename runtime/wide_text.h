#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QRX {
class CWideText;
}

// Decodes narrow text by the toolkit's rule (UTF-8 when the whole string is valid UTF-8, else byte by
// byte without zero bytes) and replaces the whole text of `out` with the result.
void QRXUtf8ToWide(const std::string& narrow, QRX::CWideText& out);

namespace QRX {

// The toolkit's string value. The UTF-16 text is the master copy; the two narrow forms are caches
// that only ToUtf8 and ToLatin1 rebuild, so that a caller can hand a narrow pointer to a system call
// without owning memory.
//
// Length rule: whatever takes another CWideText or a C string takes it up to its first zero unit;
// whatever takes a std::u16string takes all of it.
//
// Not safe for concurrent use: even the const ToUtf8 and ToLatin1 rewrite a cache.
class CWideText {
public:
    // What Find returns when there is no match.
    static constexpr size_t npos = static_cast<size_t>(-1);

    CWideText() = default;
    CWideText(const CWideText& other);
    CWideText(const std::u16string& text);
    CWideText(const char* narrow);     // decoding rule; null gives an empty text
    CWideText(const char16_t* text);   // null gives an empty text
    ~CWideText();

    // Copy and append take the other value's text only; this value's caches stay as they were.
    CWideText& operator=(const CWideText& other);
    CWideText& operator=(const char* narrow);  // as AssignUtf8
    CWideText& AssignUtf8(const char* narrow); // decoding rule; null leaves the text unchanged

    CWideText& operator+=(const CWideText& other);
    CWideText& operator+=(const std::string& narrow);  // up to its first zero byte, decoding rule
    CWideText& operator+=(const std::u16string& text); // whole length
    CWideText& operator+=(const char* narrow);         // decoding rule; null appends nothing
    CWideText& operator+=(const char16_t* text);       // null appends nothing
    CWideText& AppendNarrow(const char* narrow);       // the worker of the narrow appends

    // Numbers append their decimal text; the char types are numbers here, not characters.
    // Integers keep the digit grouping of the global C++ locale; float is "%.*g" with precision 9,
    // double with precision 17, in the C locale; NaN and infinity are "nan" and "inf", signed.
    CWideText& operator+=(signed char value);
    CWideText& operator+=(unsigned char value);
    CWideText& operator+=(int16_t value);
    CWideText& operator+=(uint16_t value);
    CWideText& operator+=(int32_t value);
    CWideText& operator+=(uint32_t value);
    CWideText& operator+=(float value);
    CWideText& operator+=(double value);
    CWideText& operator+=(int64_t value);
    CWideText& operator+=(uint64_t value);
    // A plain char or char16_t would silently pick a number overload and append its code.
    CWideText& operator+=(char) = delete;
    CWideText& operator+=(char16_t) = delete;

    // The left operand's text up to its first zero unit, then the whole of the right operand's text.
    friend CWideText operator+(const CWideText& left, const CWideText& right);

    // UTF-8 of the text up to its first zero unit, from the cache. The pointer stays valid, and
    // unchanged, until the next ToUtf8 on this value or its destruction. Never fails: a lone
    // surrogate is encoded as U+FFFD.
    const char* ToUtf8() const;
    // UTF-8 of the whole text into `out`; the cache is not touched.
    void ToUtf8(std::string& out) const;
    // UTF-8 into a caller's buffer: at most size - 1 bytes, cut between characters, always terminated
    // when size > 0.
    void ToUtf8Buffer(char* buffer, size_t size) const;

    // The low byte of every unit of the whole text, zero bytes skipped; cache and pointer as ToUtf8.
    const char* ToLatin1() const;
    void ToLatin1(std::string& out) const;

    // The text in the multibyte encoding of the current C locale (LC_CTYPE). Returns 0 on success or
    // an errno value (EINVAL, EILSEQ, ERANGE, ENOMEM); on failure the output holds an empty text.
    [[nodiscard]] int ToMultiByte(char* buffer, size_t size) const;
    // The same into a block from QRXMemAlloc stored in *out (free it with QRXMemFree).
    [[nodiscard]] int ToMultiByteDup(char** out) const;

    // The units. Length counts every unit, zero units included; an index out of range reads 0.
    size_t Length() const { return m_wsText.size(); }
    char16_t operator[](size_t index) const { return index < m_wsText.size() ? m_wsText[index] : u'\0'; }
    const char16_t* c_str() const { return m_wsText.c_str(); }
    // Position of the first occurrence of `text` (up to its first zero unit) at or after `from`,
    // or npos.
    size_t Find(const CWideText& text, size_t from = 0) const;

    // ---- Text utilities ------------------------------------------------------------------------
    // Comparison, formatting, editing and number parsing members are declared here and defined in
    // runtime/text_utilities.cpp. They work on m_wsText only, never on the caches.

    // ---- end of text utilities -------------------------------------------------------------------

private:
    friend void ::QRXUtf8ToWide(const std::string& narrow, CWideText& out);

    std::u16string m_wsText;
    mutable std::string m_sLatin1Cache;
    mutable std::string m_sUtf8Cache;
};

}  // namespace QRX

// ---- Free conversions -----------------------------------------------------------------------------

// Decoding rule over the whole string.
std::u16string QRXUtf8ToWide(const std::string& narrow);
// The byte-by-byte widening alone (each byte one unit, zero bytes dropped), assigned to `out`.
void QRXWidenBytes(const std::string& bytes, std::u16string& out);

// UTF-8 of the whole string; never fails (a lone surrogate becomes U+FFFD).
std::string QRXWideToUtf8(const std::u16string& text);
void QRXWideToUtf8(const std::u16string& text, std::string& out);

// Unit-for-unit copies between wide strings and sequences of 16-bit units.
std::u16string QRXWideFromVector(const std::vector<uint16_t>& units);
void QRXWideFromVector(const std::vector<uint16_t>& units, std::u16string& out);
std::vector<uint16_t> QRXVectorFromWide(const std::u16string& text);
void QRXVectorFromWide(const std::u16string& text, std::vector<uint16_t>& out);

// ---- Copies for the flat interface -----------------------------------------------------------------
// Each stores in *out a zero-terminated block from QRXMemAlloc that the caller frees with QRXMemFree.
// A null source (or a null out pointer) stores nothing; a failed allocation stores null.

// The decoded text of a narrow C string.
void QRXUtf8ToWideDup(const char* narrow, char16_t** out);
// The UTF-8 of a value's text up to its first zero unit.
void QRXWideToUtf8Dup(const QRX::CWideText& text, char** out);
// The UTF-8 of a wide C string.
void QRXWideToUtf8Dup(const char16_t* text, char** out);
// A wide C string copied from `count` units; it ends at the first zero unit among them.
void QRXUtf16ToWideDup(const uint16_t* units, size_t count, char16_t** out);
// The units of a wide C string (2 x length + 2 bytes); the unit count without the terminator goes
// to *outLength when it is given.
void QRXWideToUtf16Dup(const char16_t* text, uint16_t** out, size_t* outLength = nullptr);
