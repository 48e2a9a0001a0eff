// Library attach and detach of the toolkit library. Compiled only into the shared library; the static
// libraries have no such functions, so test programs start the toolkit themselves.
//
// Attach leaves the start of the toolkit (filling the format registry, then QRXsdkInit) to the first
// call of an export. At load time the objects of the libraries linked in are not all constructed yet
// (this file's attach runs first), and an exit handler registered then would run after they are
// destroyed; started by the first call, the toolkit finds them ready, and its exit handler,
// registered after them, runs before any of them is destroyed.
//
// Detach runs at process exit: the library is linked not to be unmapped (-z nodelete), because the
// toolkit's per-thread objects are freed by thread-local destructors, and one armed while the loader
// unmaps the library would have that destructor run from unmapped code when the thread ends. At exit
// the main thread's thread-local destructors run before the exit handlers, so Detach may find the main
// thread's per-thread objects already freed; they are made to be freed exactly once either way
// (runtime/thread_exit_slot.h). Shutdown joins every thread the toolkit started.

#include <cstdlib>
#include <mutex>

#include "tools/kivvav/format_assembly.h"
#include "view/c_interface.h"
#include "view/host_drawing.h"

namespace {

// Keeps the two exports in the library: nothing else in it refers to them, and the static view
// library only hands out the objects that are referred to.
[[gnu::used]] const void* const kExports[] = {reinterpret_cast<const void*>(&boKivImg_DrawToHDC),
                                             reinterpret_cast<const void*>(&boKivImg_FindSize)};

std::once_flag g_Started;

void DetachLibrary()
{
    try {
        QRXsdkShutdown();
    } catch (...) {
    }
}

void StartToolkit()
{
    std::call_once(g_Started, [] {
        QRXAssembleFormats();
        QRXsdkInit();
        (void)std::atexit(&DetachLibrary);
    });
}

[[gnu::constructor]] void AttachLibrary()
{
    QRX::detail::SetHostStartHook(&StartToolkit);
}

}  // namespace
