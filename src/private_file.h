// Writing files that hold secret material (the node key, the config file with its tokens), and
// opening them again for reading, and clearing away what a writer killed mid-write left behind.
//
// Every file written here carries permission bits 0600 from the moment it exists, so no other
// user can ever read it, whatever the umask or the bits of a file it replaces. The functions
// keep no state and may be called from any thread; two writers of the same path must be
// serialised by their caller (the config module does so).
//
// A file that is still being written is held under an exclusive flock(2) by its writer; the
// lock goes with the writer's process, so a lock that can be taken marks a file nobody writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "unique_fd.h"

namespace kavor::private_file {

// Creates `path` exclusively (fails if it exists) with bits 0600, writes `bytes`, fsyncs and sets
// 0600 again. A file created before a later failure is left in place.
Result<void> create_new_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Replaces `path` whole with `bytes`: a 0600 temporary file beside it is written and fsynced,
// renamed over `path`, then the directory is fsynced. A crash at any point leaves either the
// old file or the new one, never a torn mix; a failure removes the temporary file. When `path`
// is a symbolic link, the file it points at is replaced and the link stays.
// `before_rename` (for tests) runs after the temporary file is complete; an error it returns
// aborts the replacement there.
Result<void> replace_private(const std::filesystem::path& path, std::string_view bytes,
                             const std::function<Result<void>()>& before_rename = {});

// Removes the temporary files that `replace_private(path, ...)` makes beside `path` (and beside
// the file a linked `path` points at) and that no writer holds any more: a process killed
// mid-save leaves one, holding the secrets of the file it was replacing. Only names of exactly
// that shape are touched. Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path);

// Removes `path` when it is a regular file (not a link) on which no process holds a flock(2);
// true when it was removed. For leftovers of writers that lock what they write.
bool remove_if_unlocked(const std::filesystem::path& path);

// Opens `path` for reading, refusing anything but a regular file: a FIFO or a device where a
// file belongs would block the open or feed bytes without end. The error is the system's text,
// or "not a regular file"; callers add which file they were reading.
Result<UniqueFd> open_regular(const std::filesystem::path& path);

// The whole content of the regular file at `path`, opened as `open_regular` does; the error is
// its refusal or the system's text for a failed read.
Result<std::string> read_regular(const std::filesystem::path& path);

// The system's text for errno value `code` ("Permission denied").
std::string system_error_text(int code);

}  // namespace kavor::private_file
