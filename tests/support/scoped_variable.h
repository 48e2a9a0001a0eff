/*
 * Copies an environment variable's earlier value into a string at construction, then sets it for
 * the scope, or unsets it when the value is null; the destructor restores the old value or unsets
 * the variable.
 */
#pragma once

// Sets or clears an environment variable for a scope and restores it afterwards.

#include <cstdlib>
#include <optional>
#include <string>

namespace QRX::test {

class CScopedVariable {
public:
    CScopedVariable(const char* pszName, const char* pszValue) : m_pszName(pszName)
    {
        if (const char* old = std::getenv(pszName))
            m_Saved = old;
        if (pszValue)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~CScopedVariable()
    {
        if (m_Saved)
            setenv(m_pszName, m_Saved->c_str(), 1);
        else
            unsetenv(m_pszName);
    }
    CScopedVariable(const CScopedVariable&) = delete;
    CScopedVariable& operator=(const CScopedVariable&) = delete;

private:
    // Only the pointer is kept, so the name's storage must outlive the object.
    const char* m_pszName;
    std::optional<std::string> m_Saved;
};

}  // namespace QRX::test
