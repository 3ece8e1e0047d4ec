/*
 * Decides by virtual key first, so Esc yields 27 even when ch is 0.
 */
#include "console_keys.h"

#include "console.h"

namespace z90 {

int ConsoleKeyCode(unsigned vk, unsigned char ch) {
    switch (vk) {
        case kVkEscape: return kEsc;
        case kVkReturn: return kEnter;
        case kVkBack: return 8;
        case kVkShift:
        case kVkControl:
        case kVkMenu:
        case kVkPause:
        case kVkCapital:
        case kVkLeftWin:
        case kVkRightWin:
        case kVkNumLock:
        case kVkScroll: return -1;
        default: break;
    }
    // The left and right forms of Shift, Ctrl and Alt have adjacent codes, 0xA0 to 0xA5.
    if (vk >= kVkLeftShift && vk <= kVkRightMenu) return -1;
    return ch;
}

}  // namespace z90
