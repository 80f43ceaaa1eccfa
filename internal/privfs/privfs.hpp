// Folders and files that only the current user can open. On Linux the
// protected access list of the data directory is the owner-only mode:
// folders 0700, files 0600.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace velmo::privfs {

// Makes the folder and any missing parents, each new one owner-only.
// An existing folder succeeds untouched; an existing non-folder fails with
// a path error of operation "mkdir" and EEXIST. Two processes making the
// same folder at once both succeed.
Status MkdirAll(const std::filesystem::path& path);

// Makes an existing file or folder owner-only (path error "chmod").
Status Restrict(const std::filesystem::path& path);

// Creates a file that must not exist yet, owner-only, open for writing;
// returns its descriptor. An existing path gives EEXIST (path error "open").
Result<int> CreateNew(const std::filesystem::path& path);

// True when users other than the owner may read or write the file.
Result<bool> FileExposed(const std::filesystem::path& path);

// Sets the process umask so that files made by libraries (SQLite's journal
// and shared-memory files among them) are owner-only too.
void PrivateUmask();

}  // namespace velmo::privfs
