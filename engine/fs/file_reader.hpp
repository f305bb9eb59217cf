#pragma once

#include <filesystem>
#include <string>

namespace TolvarExpress::Fs {

// The whole content of a file as bytes in a string. Failures raise the mapped
// Core errors (file-not-found and other I/O errors, access denied).
std::string ReadAllText(const std::filesystem::path& path);

// The whole content of a file the engine keeps for itself (the install state
// and its backup, a transaction's journal), read the way nothing planted in
// its place can hold the reader: opened without waiting (a FIFO's open would
// wait for a writer for ever) and not through a final symbolic link. Anything
// but a regular file there is Core::IOException (a FIFO, socket, device,
// folder or link), nothing there Core::FileNotFoundException; other failures
// raise the mapped Core errors as ReadAllText does.
std::string ReadControlFile(const std::filesystem::path& path);

}  // namespace TolvarExpress::Fs
