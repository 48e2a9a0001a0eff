#pragma once

// The stored view parameters: typed name-value entries that a reader or writer created later looks
// up by name, and the table of parameter codes.

#include <cstdint>

#include "view/view.h"

namespace QRX {

class CView::ParameterValuePairBase {
public:
    // Keeps a QRXStrDup copy of the name.
    explicit ParameterValuePairBase(const char* pName);
    virtual ~ParameterValuePairBase();
    ParameterValuePairBase(const ParameterValuePairBase&) = delete;
    ParameterValuePairBase& operator=(const ParameterValuePairBase&) = delete;

    // The stored name equals pName, ignoring case.
    virtual bool IsNamed(const char* pName) const;
    // Copies the value to *pValue (a T*) and returns it through the typed getters below.
    virtual void GetValue(void* pValue) const = 0;
    const char* GetName() const { return m_pszName; }

private:
    char* m_pszName;
};

// T = unsigned char, unsigned short, int, unsigned int, float, char*, bool. The char* variant carries
// only its name: its presence is the setting.
template <class T>
class CView::ParameterValuePair : public CView::ParameterValuePairBase {
public:
    ParameterValuePair(const char* pName, T value) : ParameterValuePairBase(pName), m_Value(value) {}
    void GetValue(void* pValue) const override { *static_cast<T*>(pValue) = m_Value; }
    T Get() const { return m_Value; }

private:
    T m_Value;
};

template <>
class CView::ParameterValuePair<char*> : public CView::ParameterValuePairBase {
public:
    explicit ParameterValuePair(const char* pName) : ParameterValuePairBase(pName) {}
    void GetValue(void* pValue) const override { *static_cast<char**>(pValue) = nullptr; }
};

}  // namespace QRX

// The name behind a parameter code; null for a code not in the table.
const char* QRXViewParameterName(int32_t nCode);
