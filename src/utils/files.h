// Small file-system helpers for the configuration and state files: an existence check, a plain
// copy used to install the shipped defaults, and an all-or-nothing write so that a process killed
// during a save never leaves a half-written file behind.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "quonkit/error.h"

namespace vexo::utils {

// True when `path` exists (links followed) and is not a folder. A status query that fails for any
// reason (missing path, no permission on a folder of the path) gives false.
bool FileExists(const std::string& path);

// Copies the regular file `src` to `dst`. The destination is created (0666 less the umask) or
// truncated; its folder is not created. Fails with "<src> is not a regular file" for folders,
// devices, pipes and sockets, and then creates nothing.
[[nodiscard]] quonkit::Error CopyFile(const std::string& src, const std::string& dst);

// The whole content of the file at `path`.
[[nodiscard]] quonkit::Result<std::string> ReadFile(const std::string& path);

// Sets the permission bits of `path` to exactly `mode`.
[[nodiscard]] quonkit::Error ChangeMode(const std::string& path, mode_t mode);

// Replaces `path` with `bytes` atomically: the bytes go to a temporary file in the same folder,
// which is flushed to disk, given exactly `mode` and renamed over `path`; the folder is flushed
// too. Readers see either the old or the new content, never a part of it. On failure the target
// is untouched and the temporary file is removed.
[[nodiscard]] quonkit::Error WriteFileAtomic(const std::string& path, std::string_view bytes,
                                             mode_t mode);

}  // namespace vexo::utils
