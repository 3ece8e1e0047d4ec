/*
 * Puts the sign-on message on the screen and lays the explanation out below it row by row, each
 * line placed by its own length.
 */
#include "signon_failure.h"

#include <string>
#include <string_view>

#include "port_check.h"

namespace z90 {

namespace {
constexpr int kMessageColumn = 16;
constexpr int kMessageRow = 14;
}  // namespace

int ReasonColumn(int length) {
    // A line of 65 characters still starts at column 16 and ends at column 80; one of 70 starts at
    // 11.
    if (length <= kColumns - kMessageColumn + 1) return kMessageColumn;
    if (length <= kColumns) return kColumns - length + 1;
    return 1;
}

void ShowSignOnFailure(Console& console, int port) {
    console.PrintAt(kMessageColumn, kMessageRow, "unable to sign on.  Press any key to continue");
    char why[1024];
    ExplainSignOnFailure(port + 1, why, sizeof why);
    std::string_view rest(why);
    for (int row = kMessageRow + 1; !rest.empty() && row <= kRows; ++row) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline leaves nothing over, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.size() > static_cast<size_t>(kColumns)) line = line.substr(0, kColumns);
        console.MoveTo(ReasonColumn(static_cast<int>(line.size())), row);
        console.Write(line);
    }
}

}  // namespace z90
