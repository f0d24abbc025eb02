/*
 * Implements the screen interface on top of libvterm. Written bytes run through the emulator,
 * which keeps the cell grid, and rows are read back from that grid as UTF-8 text, so cursor moves
 * and overwrites in the output are already applied. Callers get it as a plain screen from
 * newScreen and own it.
 */
#include <vterm.h>

#include "base/strings.h"
#include "buildengine/util/progress/progressui/trace.h"

namespace norvak::buildengine::util::progress::progressui {

namespace {

class vtermScreen final : public screen {
 public:
  vtermScreen(int rows, int cols) : rows_(rows), cols_(cols), vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    // Answers to the program's queries have nowhere to go.
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    // A line feed starts a new line, as log output means it.
    static constexpr char kNewLineMode[] = "\x1b[20h";
    // The array's closing NUL is left out of the count, so only the escape sequence reaches the
    // emulator.
    vterm_input_write(vt_, kNewLineMode, sizeof(kNewLineMode) - 1);
  }
  // Freeing the VTerm also frees the screen layer obtained from it, so screen_ needs no release of
  // its own.
  ~vtermScreen() override { vterm_free(vt_); }
  vtermScreen(const vtermScreen&) = delete;
  vtermScreen& operator=(const vtermScreen&) = delete;

  int Rows() const override { return rows_; }
  int Cols() const override { return cols_; }
  void Resize(int rows, int cols) override {
    if (rows == rows_ && cols == cols_) return;
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }
  void Write(std::string_view data) override { vterm_input_write(vt_, data.data(), data.size()); }
  std::string Row(int r) const override {
    std::string out;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell;
      // An unwritten cell still yields a blank, so later text keeps its column: a, a gap and b
      // read back as "a b".
      if (!vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell) || cell.chars[0] == 0) {
        out += ' ';
        continue;
      }
      // The second half of a wide character holds nothing of its own.
      if (cell.chars[0] == static_cast<uint32_t>(-1)) continue;
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) base::AppendRune(out, cell.chars[i]);
    }
    return out;
  }

 private:
  int rows_, cols_;
  VTerm* vt_;
  VTermScreen* screen_;
};

}  // namespace

std::unique_ptr<screen> newScreen(int rows, int cols) { return std::make_unique<vtermScreen>(rows, cols); }

bool hasText(const std::string& row) { return row.find_first_not_of(' ') != std::string::npos; }

}  // namespace norvak::buildengine::util::progress::progressui
