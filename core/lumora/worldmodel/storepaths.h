#pragma once

// Ids from the content service become file and directory names under the
// stores' roots. Only ids of the form [A-Za-z0-9_-][A-Za-z0-9._-]{0,127} that
// do not end in ".temp" (the stores' staging names) are accepted, so no id
// can name a path outside its store, a hidden file or a staging directory.

#include <functional>
#include <string>

namespace orvanta::lumora {

bool isValidStoreId(const std::string& id);

// Throws std::invalid_argument "Invalid content id: " + the id (quoted and
// cut to 64 printable characters) for an id that fails the rule.
void checkStoreId(const std::string& id);

// root + "/" + id, after checkStoreId.
std::string storePath(const std::string& root, const std::string& id);

// True when the path is a directory itself, not a symbolic link to one.
bool isRealDirectory(const std::string& path);

// Writes bytes to path through a temporary file beside it (".name.temp"):
// written, flushed to the disk, then renamed over path, so path holds either
// its old content or the new one, never a mix. The temporary file never
// follows a symbolic link. Throws std::runtime_error (nothing of the new
// content is left behind).
void writeFileAtomically(const std::string& path, const std::string& bytes);

// Flushes a directory's entries (after renames) to the disk; errors ignored.
void syncDirectory(const std::string& path);

// Removes a directory with everything in it (links are not followed), or a
// file; failures ignored.
void removeTree(const std::string& path);

// Writes all bytes to the descriptor; false on a failed write.
bool writeAll(int fd, const void* data, size_t size);

bool endsWith(const std::string& text, const std::string& tail);

} // namespace orvanta::lumora
