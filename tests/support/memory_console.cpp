/*
 * Feeds a program scripted keys from a queue, and throws KeysExhausted when a key is demanded, or
 * polled for too long, with none left.
 */
#include "memory_console.h"

namespace z90 {

void MemoryConsole::AddKeys(std::string_view keys, int afterPolls) {
    for (char c : keys) {
        AddKey(c == '\n' ? kEnter : static_cast<unsigned char>(c), afterPolls);
        // Only the first key carries the delay; the others are ready once it is taken.
        afterPolls = 0;
    }
}

void MemoryConsole::AddKey(int key, int afterPolls) { keys_.push_back({key, afterPolls}); }

void MemoryConsole::ClearScreen() {
    ScreenConsole::ClearScreen();
    ++clears;
}

int MemoryConsole::WaitKey() {
    if (keys_.empty()) throw KeysExhausted();
    const int k = keys_.front().code;
    keys_.pop_front();
    return k;
}

bool MemoryConsole::KeyWaiting() {
    if (keys_.empty()) {
        if (++idlePolls_ > idlePollLimit) throw KeysExhausted();
        return false;
    }
    // Only an unbroken run of empty polls counts towards the limit.
    idlePolls_ = 0;
    if (keys_.front().afterPolls > 0) {
        --keys_.front().afterPolls;
        return false;
    }
    return true;
}

}  // namespace z90
