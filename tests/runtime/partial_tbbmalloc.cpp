// A stand-in libtbbmalloc.so.2 that has only two of the six entry points: the memory manager must load
// it and then leave it unused.

#include <cstddef>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) void* scalable_malloc(size_t nSize)
{
    return std::malloc(nSize);
}

__attribute__((visibility("default"))) void scalable_free(void* pBlock)
{
    std::free(pBlock);
}

}
