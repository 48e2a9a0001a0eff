#pragma once

// Loading libraries and finding their entry points. Narrow names are UTF-8 (the narrow-text rule),
// wide names UTF-16. A module handle is the loader's handle; null means none.

void* QRXLoadLibraryW(const char16_t* pszName);
// The name is decoded as narrow text and loaded as QRXLoadLibraryW does; null when it cannot be.
void* QRXLoadLibrary(const char* pszName);
// True when the library was released; false for a null handle.
bool QRXFreeLibrary(void* pModule);

// The entry point, or null when either argument is null or the name is not exported.
void* QRXGetProcAddressA(void* pModule, const char* pszName);
void* QRXGetProcAddress(void* pModule, const char16_t* pszName);

// Loads the library, looks the procedure up and releases the library again; false when the library
// does not load or the procedure (null finds nothing) is not there.
bool QRXLibraryHasProc(const char* pszLibrary, const char* pszProcedure);
bool QRXLibraryHasProcW(const char16_t* pszLibrary, const char16_t* pszProcedure);

// The message of the calling thread's last failure: the loader's message when its last loader call
// failed, otherwise the system's text for errno; null when there is neither. The text comes from
// QRXMemAlloc; free it with QRXMemFree.
char* QRXFormatLastError();
char16_t* QRXFormatLastErrorW();
