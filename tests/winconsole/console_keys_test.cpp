// The Windows console's key events as the program compares keys.
#include <gtest/gtest.h>

#include "console.h"
#include "console_keys.h"

namespace {

// Runs pairs of virtual-key code and character through ConsoleKeyCode and compares the key
// numbers. In these cases a nonzero character is itself the result. Without one, Esc, Enter and
// Backspace still give their codes, arrows and function keys give 0, and Shift, Ctrl, Alt, lock
// and Windows keys give -1.
TEST(ConsoleKeyCode, KeysAsTheProgramComparesThem) {
    struct Case {
        const char* what;
        unsigned vk;
        // Unsigned, so that 0xE4 stays 228 and cannot turn negative like the -1 results.
        unsigned char ch;
        int key;
    };
    const Case cases[] = {
        {"Esc with no character, as Wine gives it", 0x1B, 0, z90::kEsc},
        {"Esc with its character", 0x1B, 27, z90::kEsc},
        {"Enter", 0x0D, 13, z90::kEnter},
        {"Enter with no character", 0x0D, 0, z90::kEnter},
        {"Backspace with no character", 0x08, 0, 8},
        {"a digit", '4', '4', '4'},
        {"a letter", 'Y', 'y', 'y'},
        {"a shifted letter", 'Y', 'Y', 'Y'},
        {"a character beyond ASCII", 0xDE, 0xE4, 0xE4},
        {"Ctrl-A", 'A', 1, 1},
        {"up arrow", 0x26, 0, 0},
        {"F1", 0x70, 0, 0},
        {"Insert", 0x2D, 0, 0},
        {"Shift alone", 0x10, 0, -1},
        {"Ctrl alone", 0x11, 0, -1},
        {"Alt alone", 0x12, 0, -1},
        {"left Shift alone", 0xA0, 0, -1},
        {"right Alt alone", 0xA5, 0, -1},
        {"Caps Lock", 0x14, 0, -1},
        {"Num Lock", 0x90, 0, -1},
        {"Windows key", 0x5B, 0, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(z90::ConsoleKeyCode(c.vk, c.ch), c.key) << c.what;
}

}  // namespace
