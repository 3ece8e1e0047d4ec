// The screen of a terminal as z90term's output draws it, replayed byte by
// byte from what the program wrote to its terminal by libvterm, a terminal
// emulator library. Unlike a screen capture taken now and then, replaying
// sees every state the screen went through, so a test can tell what was
// shown at the moment the program was killed.
#pragma once

#include <vterm.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace z90test {

class TerminalScreen {
public:
    TerminalScreen(int columns, int rows) : columns_(columns), rows_(rows), vt_(vterm_new(rows, columns)) {
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        callbacks_.damage = &TerminalScreen::OnDamage;
        vterm_screen_set_callbacks(screen_, &callbacks_, this);
        // A callback for each cell as it changes, not merged into rectangles.
        vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
        vterm_screen_reset(screen_, 1);
    }
    ~TerminalScreen() { vterm_free(vt_); }
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // Called after a character has been put at (column, row), from 1.
    std::function<void(int column, int row)> onPut;

    void Feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

    // Row `row` (from 1), all columns.
    std::string Row(int row) const {
        std::string text;
        for (int column = 0; column < columns_; ++column) text += CellText(row - 1, column);
        return text;
    }
    std::string At(int column, int row, int length) const {
        return Row(row).substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
    }
    bool Contains(std::string_view text) const {
        for (int row = 1; row <= rows_; ++row)
            if (Row(row).find(text) != std::string::npos) return true;
        return false;
    }
    std::string Text() const {
        std::string all;
        for (int row = 1; row <= rows_; ++row) {
            std::string t = Row(row);
            while (!t.empty() && t.back() == ' ') t.pop_back();
            all += t + "\n";
        }
        return all;
    }

private:
    // One cell as text: its character, or a blank; z90term writes ASCII.
    std::string CellText(int row, int column) const {
        VTermScreenCell cell{};
        const VTermPos pos{row, column};
        if (!vterm_screen_get_cell(screen_, pos, &cell) || cell.chars[0] == 0) return " ";
        const uint32_t c = cell.chars[0];
        return std::string(1, c < 0x80 ? static_cast<char>(c) : '?');
    }

    static int OnDamage(VTermRect rect, void* self) {
        auto* s = static_cast<TerminalScreen*>(self);
        if (!s->onPut) return 1;
        for (int row = rect.start_row; row < rect.end_row; ++row)
            for (int column = rect.start_col; column < rect.end_col; ++column) s->onPut(column + 1, row + 1);
        return 1;
    }

    int columns_, rows_;
    VTerm* vt_;
    VTermScreen* screen_ = nullptr;
    VTermScreenCallbacks callbacks_{};
};

}  // namespace z90test
