/*
 * Loads a plug-in as an AmigaOS shared library and drives songs through its main interface. A
 * PluginLibrary must load successfully before a PluginSong is made from it, because the song takes
 * over the interface at construction. The song then goes through open, decode and close, with one
 * record carrying its state between the calls. Songs must be closed before the library is
 * unloaded, since closing one still calls into the plug-in.
 */
#include "tools/plugin_host.h"

namespace kvt::tool {

namespace {

struct ExecIFace* exec() {
    return reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
}

} // namespace

PluginLibrary::~PluginLibrary() {
    unload();
}

bool PluginLibrary::load(std::string& error, const char* path) {
    // Any earlier plug-in is released first, and each later failure unloads again, so a failed
    // load leaves the object empty.
    unload();
    struct ExecIFace* IExec = exec();
    library_ = IExec->OpenLibrary(path, 1);
    if (library_ == nullptr) {
        error = std::string("cannot load the plug-in ") + path;
        return false;
    }
    struct Interface* iface = IExec->GetInterface(library_, "main", 1, nullptr);
    if (iface == nullptr) {
        error = "the plug-in has no main interface";
        unload();
        return false;
    }
    main_ = reinterpret_cast<struct PluginInterface*>(iface);
    descriptor_ = main_->plugin_get_descriptor(iface, DESCRIPTOR_LOWEST_REQUEST);
    if (descriptor_ == nullptr) {
        error = "the plug-in gives no descriptor";
        unload();
        return false;
    }
    return true;
}

void PluginLibrary::unload() {
    if (library_ == nullptr) {
        return; // nothing to give back: the platform need not even be there
    }
    struct ExecIFace* IExec = exec();
    if (main_ != nullptr) {
        // The interface belongs to the library, so it is dropped before the library is closed.
        IExec->DropInterface(reinterpret_cast<struct Interface*>(main_));
        main_ = nullptr;
    }
    if (library_ != nullptr) {
        IExec->CloseLibrary(library_);
        library_ = nullptr;
    }
    descriptor_ = nullptr;
}

// Needs a successful load, as main_ is used unchecked.
bool PluginLibrary::test_file(const std::string& name) const {
    return main_->plugin_test_file(reinterpret_cast<struct Interface*>(main_), name.c_str()) == 1;
}

PluginSong::PluginSong(const PluginLibrary& library) : main_(library.main_interface()) {}

PluginSong::~PluginSong() {
    close();
}

bool PluginSong::open(const std::string& name) {
    close();
    // A fresh record keeps values of the previous song from reaching the plug-in.
    record_ = HostSongRecord{};
    put_be32(record_.bytes + HOST_OPEN_MODE, 1);
    open_ =
        main_->plugin_open(reinterpret_cast<struct Interface*>(main_), name.c_str(), &record_) == 1;
    return open_;
}

int32 PluginSong::decode() {
    return main_->plugin_decode(reinterpret_cast<struct Interface*>(main_), &record_);
}

const int16_t* PluginSong::samples() const {
    return static_cast<const int16_t*>(get_reference(record_.bytes + HOST_SAMPLES));
}

void PluginSong::close() {
    // Only a successful open is paired with plugin_close, and a second close does nothing.
    if (open_) {
        main_->plugin_close(reinterpret_cast<struct Interface*>(main_), &record_);
        open_ = false;
    }
}

} // namespace kvt::tool
