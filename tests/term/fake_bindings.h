// A binding table whose entry points only record that they were called.
#pragma once

#include <string>
#include <vector>

#include "bindings.h"

namespace z90test {

struct FakeLibrary {
    std::vector<std::string> calls;  // "SignOn", "SetComHandle(-1)", ...
    int16_t signOnResult = 0;
    int32_t comHandle = 7;  // what GetComHandle reports
};

// The fake the table's entry points write to; reset by FakeBindings().
FakeLibrary& Fake();
z90::LibraryBindings FakeBindings();

}  // namespace z90test
