#pragma once

#include "base/files.hpp"

/// The terminal modes that a killed instance would leave behind (the alternate screen, mouse reporting, a hidden
/// cursor, no line wrap), noted while they are taken, so that the next start at that terminal can put them right.
namespace qorvane::tui {

/// Where the notes are kept; until it is set, nothing is noted.
void keep_mode_notes_in(const Path& directory);

/// A viewport on `fd` has taken such modes, with the alternate screen or not; and has given them all back.
void note_modes_taken(int fd, bool alternate_screen);
void note_modes_given_back(int fd);

/// Resets the modes that an instance, no longer running, left on the terminal behind `fd`. Call it before the
/// first frame.
void put_right_left_modes(int fd);

}  // namespace qorvane::tui
