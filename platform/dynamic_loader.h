#pragma once

// The system's dynamic loader. Each calling thread remembers the loader's message of its last failed
// call (dlerror clears its own after one read), until its next loader call.
namespace QRX::platform {

// dlopen with RTLD_NOW | RTLD_LOCAL; null on failure.
void* OpenLibrary(const char* pszUtf8Name);
// dlclose; true on success.
bool CloseLibrary(void* pLibrary);
// dlsym; null when the name is not exported (or its value is null).
void* FindSymbol(void* pLibrary, const char* pszName);

// The loader's message after the calling thread's last loader call failed; null after a success or
// before any call. Valid until the thread's next loader call.
const char* LastLoaderError();

}  // namespace QRX::platform
