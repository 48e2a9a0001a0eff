/*
 * Gives the running program a view of its own code: stack frames from backtrace, the module and
 * symbol at an address from dladdr, memory reads that report bad addresses as failures, the
 * executable's path, and a small demangler. DemangleSymbolName runs NameDemangler over a symbol
 * into the caller's buffer. When the symbol falls outside the handled forms it copies the mangled
 * text instead, cut to fit. All output is bounded by the given size and zero-terminated.
 */
#include "platform/stack_trace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace QRX::platform {

void PrepareBacktrace()
{
    // The first backtrace call can load the unwinder library; calling it once here takes that cost
    // before later calls.
    void* apFrames[4];
    (void)backtrace(apFrames, 4);
}

int CaptureBacktrace(void** ppFrames, int nCapacity)
{
    // A zero or negative capacity returns 0 frames without calling backtrace.
    return nCapacity > 0 ? backtrace(ppFrames, nCapacity) : 0;
}

bool DescribeCodeAddress(uintptr_t nAddress, CodeAddressInfo* pInfo)
{
    Dl_info info{};
    // pInfo is checked before dladdr runs. The returned path and symbol pointers come from dladdr
    // as they are; the symbol can be null when no symbol covers the address.
    if (pInfo == nullptr || dladdr(reinterpret_cast<void*>(nAddress), &info) == 0)
        return false;
    pInfo->nModuleBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    pInfo->pszModulePath = info.dli_fname;
    pInfo->pszSymbol = info.dli_sname;
    return true;
}

bool ReadOwnMemory(uintptr_t nAddress, void* pOut, size_t nBytes)
{
    // The kernel checks the address, so a bad one is an error code instead of a second fault.
    iovec local{pOut, nBytes};
    iovec remote{reinterpret_cast<void*>(nAddress), nBytes};
    // Reads from this process's own pid, so an unmapped address returns an error instead of
    // raising a signal. A partial read counts as failure.
    const ssize_t nRead = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return nRead >= 0 && static_cast<size_t>(nRead) == nBytes;
}

bool ExecutablePath(char* pBuffer, size_t nSize)
{
    if (pBuffer == nullptr || nSize == 0)
        return false;
    // readlink does not write a terminator, so one byte is held back for it.
    const ssize_t nLength = readlink("/proc/self/exe", pBuffer, nSize - 1);
    if (nLength <= 0) {
        pBuffer[0] = '\0';
        return false;
    }
    pBuffer[nLength] = '\0';
    return true;
}

// ---- Demangling ------------------------------------------------------------------------------------

namespace {

// The names of the handful of Itanium C++ ABI productions that make up an ordinary function name.
// Anything else (templates, substitutions, operators, lambdas) makes the caller fall back to the
// mangled text, which is still a usable name.
class NameDemangler {
public:
    NameDemangler(const char* pszSymbol, char* pBuffer, size_t nSize)
        : m_pIn(pszSymbol), m_pOut(pBuffer), m_nSize(nSize)
    {
    }

    bool Demangle()
    {
        // Example: "_ZN3foo3barEv" takes the nested path, writes "foo", then "::", then "bar", and
        // stops at 'E'. The parameter types after it ("v") are ignored, giving "foo::bar".
        if (!Consume("_Z"))
            return false;
        if (Peek() == 'N') {
            ++m_pIn;
            return NestedName();
        }
        if (Consume("St")) {
            Write("std::");
            return UnqualifiedName(false);
        }
        // An optional 'L' is skipped: "_ZL3fooi" gives "foo".
        Consume("L");  // internal linkage
        return UnqualifiedName(false);
    }

private:
    char Peek() const { return *m_pIn; }

    bool Consume(const char* pszText)
    {
        const size_t nLength = strlen(pszText);
        if (strncmp(m_pIn, pszText, nLength) != 0)
            return false;
        m_pIn += nLength;
        return true;
    }

    bool NestedName()
    {
        // Skips the restrict, volatile, const and reference qualifiers that can precede the names
        // of a member function.
        while (Peek() == 'r' || Peek() == 'V' || Peek() == 'K' || Peek() == 'R' || Peek() == 'O')
            ++m_pIn;
        bool bFirst = true;
        while (Peek() != 'E') {
            if (Peek() == '\0')
                return false;
            if (!bFirst)
                Write("::");
            if (!Component(bFirst))
                return false;
            bFirst = false;
        }
        // An empty nested name ("NE") fails. The closing 'E' is left unconsumed, which is harmless
        // because nothing after it is read.
        return !bFirst;
    }

    bool Component(bool bFirst)
    {
        static constexpr struct {
            const char* pszCode;
            const char* pszName;
        } kStandardNames[] = {
            {"St", "std"},           {"Sa", "std::allocator"}, {"Sb", "std::basic_string"},
            {"Ss", "std::string"},   {"Si", "std::istream"},   {"So", "std::ostream"},
            {"Sd", "std::iostream"},
        };
        // Standard abbreviations are tried only as the first component: "_ZNSt6vectorE" gives
        // "std::vector".
        if (bFirst) {
            for (const auto& entry : kStandardNames) {
                if (Consume(entry.pszCode)) {
                    Write(entry.pszName);
                    return true;
                }
            }
        }
        return UnqualifiedName(true);
    }

    bool UnqualifiedName(bool bInNested)
    {
        const char c = Peek();
        if (c >= '0' && c <= '9')
            return SourceName();
        // C1–C5 (constructors) repeat the last source name: "_ZN3FooC1Ev" gives "Foo::Foo". D0,
        // D1, D2, D4 and D5 (destructors) give "Foo::~Foo".
        if (bInNested && c == 'C' && m_pIn[1] >= '1' && m_pIn[1] <= '5') {
            m_pIn += 2;
            return WriteLastName(false);
        }
        if (bInNested && c == 'D' && (m_pIn[1] == '0' || m_pIn[1] == '1' || m_pIn[1] == '2' || m_pIn[1] == '4' || m_pIn[1] == '5')) {
            m_pIn += 2;
            return WriteLastName(true);
        }
        return false;
    }

    bool SourceName()
    {
        size_t nLength = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            nLength = nLength * 10 + static_cast<size_t>(Peek() - '0');
            // The cap keeps the length from overflowing and refuses absurd names.
            if (nLength > 4096)
                return false;
            ++m_pIn;
        }
        // strnlen checks that the input really holds nLength bytes before its terminator, so a
        // lying length cannot read past the end.
        if (nLength == 0 || strnlen(m_pIn, nLength) < nLength)
            return false;
        // Remembered so that a following constructor or destructor code can repeat it.
        m_pLastName = m_pIn;
        m_nLastNameLength = nLength;
        // Anonymous namespaces are written as a readable placeholder instead of their generated
        // name.
        if (nLength >= 10 && strncmp(m_pIn, "_GLOBAL__N", 10) == 0)
            Write("(anonymous namespace)");
        else
            WriteRange(m_pIn, nLength);
        m_pIn += nLength;
        SkipAbiTags();
        return true;
    }

    void SkipAbiTags()
    {
        // An ABI tag is 'B' plus a length and text. It is skipped without output, and strnlen
        // stops at the terminator if the length runs past the end.
        while (Peek() == 'B' && m_pIn[1] >= '0' && m_pIn[1] <= '9') {
            ++m_pIn;
            const char* pSaved = m_pLastName;
            const size_t nSaved = m_nLastNameLength;
            size_t nLength = 0;
            while (Peek() >= '0' && Peek() <= '9')
                nLength = nLength * 10 + static_cast<size_t>(*m_pIn++ - '0');
            m_pIn += strnlen(m_pIn, nLength);
            m_pLastName = pSaved;
            m_nLastNameLength = nSaved;
        }
    }

    // Constructors and destructors repeat the name of their class.
    bool WriteLastName(bool bDestructor)
    {
        // A constructor or destructor code before any source name has no class name to repeat, so
        // it fails.
        if (m_pLastName == nullptr)
            return false;
        if (bDestructor)
            Write("~");
        WriteRange(m_pLastName, m_nLastNameLength);
        return true;
    }

    void Write(const char* pszText) { WriteRange(pszText, strlen(pszText)); }

    void WriteRange(const char* pText, size_t nLength)
    {
        // Copies while room for the terminator remains, so long names are silently cut. This
        // relies on m_nSize being at least 1, which DemangleSymbolName ensures.
        for (size_t i = 0; i < nLength && m_nUsed + 1 < m_nSize; ++i)
            m_pOut[m_nUsed++] = pText[i];
        m_pOut[m_nUsed] = '\0';
    }

    const char* m_pIn;
    char* m_pOut;
    size_t m_nSize;
    size_t m_nUsed = 0;
    const char* m_pLastName = nullptr;
    size_t m_nLastNameLength = 0;
};

void CopyCut(const char* pszText, char* pBuffer, size_t nSize)
{
    // nSize must be at least 1; the copy stops at the terminator or at nSize - 1 bytes, whichever
    // comes first.
    const size_t nLength = strnlen(pszText, nSize - 1);
    memcpy(pBuffer, pszText, nLength);
    pBuffer[nLength] = '\0';
}

}  // namespace

void DemangleSymbolName(const char* pszSymbol, char* pBuffer, size_t nSize)
{
    if (pBuffer == nullptr || nSize == 0)
        return;
    // The buffer holds an empty string even when the symbol is null.
    pBuffer[0] = '\0';
    if (pszSymbol == nullptr)
        return;
    NameDemangler demangler(pszSymbol, pBuffer, nSize);
    // On failure CopyCut overwrites whatever partial demangled text was already written.
    if (!demangler.Demangle())
        CopyCut(pszSymbol, pBuffer, nSize);
}

}  // namespace QRX::platform
