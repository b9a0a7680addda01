// The keys of kvt play: single key presses from the terminal on standard
// input, read without waiting for Enter and without echo. The terminal's own
// settings come back on every way out: when the reader goes, at exit, on a
// signal that ends or suspends the program (they are set again when it
// goes on).
#pragma once

namespace kvt::cli {

enum class Key {
    none,
    pause,    // space
    quit,     // q
    back,     // Left
    ahead,    // Right
    next,     // n
    previous, // p
    // 1 to 6, in order: the channel of that number
    channel_1,
    channel_2,
    channel_3,
    channel_4,
    channel_5,
    channel_6,
};

class KeyReader {
  public:
    // Takes the keys when standard input is a terminal and this program is
    // in its foreground; otherwise there are none.
    KeyReader();
    ~KeyReader();
    KeyReader(const KeyReader&) = delete;
    KeyReader& operator=(const KeyReader&) = delete;

    bool active() const { return active_; }
    // The next key pressed, waiting at most wait_ms milliseconds for one.
    Key next(int wait_ms = 0);

  private:
    bool active_ = false;
    unsigned char pending_[16] = {};
    int count_ = 0;
};

} // namespace kvt::cli
