// The three-byte command frame: first byte, second byte, their sum mod 256.
#pragma once

#include <array>
#include <cstdint>

namespace adq {

inline constexpr int32_t kFrameBytes = 3;
using Frame = std::array<uint8_t, kFrameBytes>;

constexpr Frame BuildFrame(int32_t first, int32_t second) {
    const auto a = static_cast<uint8_t>(first);
    const auto b = static_cast<uint8_t>(second);
    return {a, b, static_cast<uint8_t>(a + b)};
}

}  // namespace adq
