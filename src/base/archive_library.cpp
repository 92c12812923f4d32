// The functions of libarchive that the program calls. Only extensions, releases and archived pages need them,
// so the library and the many it needs load when the first of them is called.
#include <archive.h>
#include <archive_entry.h>

#include "base/lazy_library.hpp"

namespace {

// One handle serves all the forwarders below. The number in the file name is the ABI version of
// the library, and the declarations in archive.h used for the build must belong to that same ABI.
// Being in an unnamed namespace, the handle cannot be reached from other source files; they use
// the library through the ordinary function names.
qorvane::LazyLibrary libarchive("libarchive.so.13");

}  // namespace

using Archive = struct archive;
using Entry = struct archive_entry;

// Each line gives the return type, the name, the parameters and then the same parameters as
// arguments, in the same order. The signatures must agree with archive.h, which already declares
// these names. The set covers two jobs: reading tar, gzip and seekable zip data from memory, and
// writing zip files to a path. An entry made by archive_entry_new is released with
// archive_entry_free, while one delivered by archive_read_next_header belongs to the reader and
// must not be freed. The data calls return a signed size because a negative value reports an
// error.
QORVANE_FORWARD(libarchive, Archive*, archive_read_new, (void), ())
QORVANE_FORWARD(libarchive, int, archive_read_free, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_read_support_filter_gzip, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_read_support_format_tar, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_read_support_format_zip_seekable, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_read_open_memory, (Archive * a, const void* buffer, size_t size),
                (a, buffer, size))
QORVANE_FORWARD(libarchive, int, archive_read_next_header, (Archive * a, Entry** entry), (a, entry))
QORVANE_FORWARD(libarchive, la_ssize_t, archive_read_data, (Archive * a, void* buffer, size_t size), (a, buffer, size))
QORVANE_FORWARD(libarchive, Archive*, archive_write_new, (void), ())
QORVANE_FORWARD(libarchive, int, archive_write_free, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_write_close, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_write_set_format_zip, (Archive * a), (a))
QORVANE_FORWARD(libarchive, int, archive_write_set_options, (Archive * a, const char* options), (a, options))
QORVANE_FORWARD(libarchive, int, archive_write_open_filename, (Archive * a, const char* file), (a, file))
QORVANE_FORWARD(libarchive, int, archive_write_header, (Archive * a, Entry* entry), (a, entry))
QORVANE_FORWARD(libarchive, la_ssize_t, archive_write_data, (Archive * a, const void* buffer, size_t size),
                (a, buffer, size))
QORVANE_FORWARD(libarchive, const char*, archive_error_string, (Archive * a), (a))
QORVANE_FORWARD(libarchive, Entry*, archive_entry_new, (void), ())
QORVANE_FORWARD(libarchive, void, archive_entry_free, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, const char*, archive_entry_pathname, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, const char*, archive_entry_hardlink, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, const char*, archive_entry_symlink, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, __LA_MODE_T, archive_entry_filetype, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, __LA_MODE_T, archive_entry_perm, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, la_int64_t, archive_entry_size, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, int, archive_entry_size_is_set, (Entry * entry), (entry))
QORVANE_FORWARD(libarchive, void, archive_entry_set_pathname, (Entry * entry, const char* name), (entry, name))
QORVANE_FORWARD(libarchive, void, archive_entry_set_filetype, (Entry * entry, unsigned int type), (entry, type))
QORVANE_FORWARD(libarchive, void, archive_entry_set_perm, (Entry * entry, __LA_MODE_T mode), (entry, mode))
QORVANE_FORWARD(libarchive, void, archive_entry_set_size, (Entry * entry, la_int64_t size), (entry, size))
QORVANE_FORWARD(libarchive, void, archive_entry_set_mtime, (Entry * entry, time_t seconds, long nanoseconds),
                (entry, seconds, nanoseconds))
