#pragma once

// File-system helpers shared by the engine and the product layers, and the
// little-endian integer writers of the binary file formats. Paths are used as
// given; "/" joins a directory and an entry name.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace orvanta::vision {

// Names of the entries of a directory that match the wildcard pattern, relative
// to the directory, in the order the directory yields them ("." and ".." never).
// A recursive listing also searches every sub-directory, whether or not its name
// matches, and puts a directory's contents before the directory's own name; it
// does not descend into symbolic links. A symbolic link counts as what it points
// to; one whose target cannot be examined is left out (except in the
// non-recursive listing of both kinds, which examines no entry).
// Throws std::runtime_error when a directory cannot be opened or read.
std::vector<std::string> listDirectory(const std::string& directory, const std::string& pattern, bool recursive,
                                       bool includeFiles, bool includeDirectories);

// "?" matches any one character and "*" any run of characters; "**" and "*?"
// stand for a literal "*" and "?". Byte-wise and case-sensitive. False when
// either string is null.
bool wildcardMatch(const char* pattern, const char* name);

// True when the path (links followed) is a directory.
bool isDirectory(const std::string& path);
// True when the path is readable by this process.
bool fileExists(const std::string& path);

// Throws std::runtime_error with the errno of the failure.
void renameFile(const std::string& from, const std::string& to);
// One directory, permissions 0755 before the umask. Throws std::runtime_error,
// also when the path exists.
void createDirectory(const std::string& path);
// Every missing directory of the path.
void createDirectories(const std::string& path);

bool removeFile(const std::string& path);
// Removes an empty directory (or a file).
bool removeDirectory(const std::string& path);

// Removes the files of the directory and, when recursive, its sub-directories
// with their contents; the directory itself stays. A symbolic link is removed,
// never followed. Removals that fail are ignored. Throws as listDirectory.
void clearDirectory(const std::string& directory, bool recursive);

// True when the whole file was copied. On failure the destination is left as
// it was: the copy is written beside it and moved into place only when
// complete.
bool copyFile(const std::string& from, const std::string& to);

// True when all the bytes were written to the path. On failure (a full disk,
// say) the path is left as it was, with the same rule as copyFile.
bool writeFileReplacing(const std::string& path, const void* data, std::size_t size);

// Least significant byte first, in one write; failures show in the stream's state.
void writeInt32(std::ostream& stream, std::int32_t value);
void writeUint32(std::ostream& stream, std::uint32_t value);
// Low 32 bits, then high 32 bits.
void writeUint64(std::ostream& stream, std::uint64_t value);

} // namespace orvanta::vision
