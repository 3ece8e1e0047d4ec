// Key events of a Windows console as the program compares keys. Kept free of
// platform headers so that the table of keys is tested on every platform.
#pragma once

namespace z90 {

// Virtual-key codes that matter here.
inline constexpr unsigned kVkBack = 0x08;
inline constexpr unsigned kVkReturn = 0x0D;
inline constexpr unsigned kVkShift = 0x10;
inline constexpr unsigned kVkControl = 0x11;
inline constexpr unsigned kVkMenu = 0x12;  // Alt
inline constexpr unsigned kVkPause = 0x13;
inline constexpr unsigned kVkCapital = 0x14;
inline constexpr unsigned kVkEscape = 0x1B;
inline constexpr unsigned kVkLeftWin = 0x5B;
inline constexpr unsigned kVkRightWin = 0x5C;
inline constexpr unsigned kVkNumLock = 0x90;
inline constexpr unsigned kVkScroll = 0x91;
inline constexpr unsigned kVkLeftShift = 0xA0;    // VK_LSHIFT to VK_RMENU
inline constexpr unsigned kVkRightMenu = 0xA5;

// The key code of one key-down event with virtual key `vk` and character
// `ch` (0 when the key gives none): Esc 27, Enter 13 and Backspace 8 by their
// virtual keys (a console may deliver Esc with no character), a character
// key its character code, any other key (arrows, function keys, Insert...)
// 0, as the text console's extended keys were. A modifier or lock key on
// its own is no key at all: -1.
int ConsoleKeyCode(unsigned vk, unsigned char ch);

}  // namespace z90
