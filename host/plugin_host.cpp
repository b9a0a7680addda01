#include "host/plugin_host.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace kvt::host {

namespace {

struct ExecIFace* exec() {
    return reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
}

// How long players have to answer a stop before they are ended, and how
// often the tool looks for a signal and ends players that are still there.
constexpr auto STOP_GRACE = std::chrono::milliseconds(300);
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

// Written by the handler, read by the guard thread and the main thread: an
// atomic (lock-free, so the handler may use it), not a volatile flag, which
// only the interrupted thread could read safely.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_stop_signal(int signal_number) {
    int none = 0;
    caught_signal.compare_exchange_strong(none, signal_number);
}

} // namespace

StopOnSignal::StopOnSignal() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    // A program started with SIGINT ignored (a script's background job)
    // keeps ignoring it for its whole run, as shells and the common tools
    // do, so that whether it stops does not depend on when the signal
    // comes. SIGTERM always stops it.
    sigaction(SIGINT, nullptr, &old_int_);
    if (old_int_.sa_handler != SIG_IGN) {
        sigaction(SIGINT, &stop, nullptr);
    }
    sigaction(SIGTERM, &stop, &old_term_);
    guard_ = std::thread([this] { guard(); });
}

StopOnSignal::~StopOnSignal() {
    {
        std::lock_guard guard(lock_);
        done_ = true;
    }
    finished_.notify_all();
    guard_.join();
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool StopOnSignal::requested() {
    return caught_signal != 0;
}

int StopOnSignal::exit_status() {
    return 128 + caught_signal;
}

// A handler cannot wake a thread safely, so the guard looks for the signal.
void StopOnSignal::guard() {
    std::unique_lock lock(lock_);
    while (!done_ && !requested()) {
        finished_.wait_for(lock, STOP_POLL);
    }
    if (finished_.wait_for(lock, STOP_GRACE, [this] { return done_; })) {
        return;
    }
    // Again and again: a song may have been starting its player just then.
    while (!done_) {
        kvt::platform::end_processes();
        finished_.wait_for(lock, STOP_POLL * 5);
    }
}

PluginLibrary::~PluginLibrary() {
    unload();
}

bool PluginLibrary::load(std::string& error, const char* path) {
    unload();
    struct ExecIFace* IExec = exec();
    library_ = IExec->OpenLibrary(path, 1);
    if (library_ == nullptr) {
        // The path as the file system knows it, and why, so that the user
        // can tell where kvt looked and what to put there.
        const std::string file = kvt::platform::local_path(path);
        const char* why = access(file.c_str(), R_OK) != 0 ? std::strerror(errno)
                                                          : "not a plug-in library for this kvt";
        error = "cannot load the plug-in " + file + ": " + why +
                "; kvt looks for Plugins/ in its own folder, then in ../lib/kvt";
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
        IExec->DropInterface(reinterpret_cast<struct Interface*>(main_));
        main_ = nullptr;
    }
    if (library_ != nullptr) {
        IExec->CloseLibrary(library_);
        library_ = nullptr;
    }
    descriptor_ = nullptr;
}

bool PluginLibrary::test_file(const std::string& name) const {
    return main_->plugin_test_file(reinterpret_cast<struct Interface*>(main_), name.c_str()) == 1;
}

PluginSong::PluginSong(const PluginLibrary& library) : main_(library.main_interface()) {}

PluginSong::~PluginSong() {
    close();
}

bool PluginSong::open(const std::string& name) {
    close();
    record_ = HostSongRecord{};
    put_be32(record_.bytes + HOST_OPEN_MODE, 1);
    open_ =
        main_->plugin_open(reinterpret_cast<struct Interface*>(main_), name.c_str(), &record_) == 1;
    return open_;
}

int32 PluginSong::decode() {
    return main_->plugin_decode(reinterpret_cast<struct Interface*>(main_), &record_);
}

bool PluginSong::set_audible(uint8_t audible) {
    return open_ && main_->plugin_set_audible(reinterpret_cast<struct Interface*>(main_), &record_,
                                              audible) == 1;
}

const int16_t* PluginSong::samples() const {
    return static_cast<const int16_t*>(get_reference(record_.bytes + HOST_SAMPLES));
}

void PluginSong::close() {
    if (open_) {
        main_->plugin_close(reinterpret_cast<struct Interface*>(main_), &record_);
        open_ = false;
    }
}

stream::Fetch PluginSource::next(const int16_t*& samples) {
    const int32 answer = song_.decode();
    if (answer == 128) {
        samples = song_.samples();
        return stream::Fetch::block;
    }
    return answer == -1 ? stream::Fetch::end : stream::Fetch::lost;
}

} // namespace kvt::host
