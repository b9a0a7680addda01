// Opening a library together with one of its interfaces, and the reverse.
// Shared by the player program and the plug-in library.
#include "player/player.h"

namespace kvt {

struct Interface* open_library_interface(struct ExecIFace* exec, CONST_STRPTR name, uint32 version,
                                         CONST_STRPTR interface_name, uint32 interface_version) {
    struct Library* library = exec->OpenLibrary(name, version);
    if (library == nullptr) {
        return nullptr;
    }
    struct Interface* iface =
        exec->GetInterface(library, interface_name, interface_version, nullptr);
    if (iface == nullptr) {
        exec->CloseLibrary(library);
        return nullptr;
    }
    return iface;
}

void close_library_interface(struct ExecIFace* exec, struct Interface* iface) {
    if (iface == nullptr) {
        return;
    }
    struct Library* library = iface->Data.LibBase;
    exec->DropInterface(iface);
    exec->CloseLibrary(library);
}

} // namespace kvt
