// The functions of the terminal emulator library that the program calls. Only the live picture of a terminal
// in the terminal manager needs them, so the library loads when the first picture is made.
#include <vterm.h>

#include "base/lazy_library.hpp"

namespace {

qorvane::LazyLibrary libvterm("libvterm.so.0");

}  // namespace

QORVANE_FORWARD(libvterm, VTerm*, vterm_new, (int rows, int columns), (rows, columns))
QORVANE_FORWARD(libvterm, void, vterm_free, (VTerm * emulator), (emulator))
QORVANE_FORWARD(libvterm, void, vterm_set_utf8, (VTerm * emulator, int utf8), (emulator, utf8))
QORVANE_FORWARD(libvterm, size_t, vterm_input_write, (VTerm * emulator, const char* bytes, size_t size),
                (emulator, bytes, size))
QORVANE_FORWARD(libvterm, void, vterm_output_set_callback,
                (VTerm * emulator, VTermOutputCallback* callback, void* context), (emulator, callback, context))
QORVANE_FORWARD(libvterm, VTermScreen*, vterm_obtain_screen, (VTerm * emulator), (emulator))
QORVANE_FORWARD(libvterm, void, vterm_screen_enable_altscreen, (VTermScreen * screen, int enable), (screen, enable))
QORVANE_FORWARD(libvterm, void, vterm_screen_reset, (VTermScreen * screen, int hard), (screen, hard))
QORVANE_FORWARD(libvterm, size_t, vterm_screen_get_text,
                (const VTermScreen* screen, char* text, size_t size, const VTermRect rect), (screen, text, size, rect))
