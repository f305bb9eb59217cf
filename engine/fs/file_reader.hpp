#pragma once

#include <filesystem>
#include <string>

namespace TolvarExpress::Fs {

// The whole content of a file as bytes in a string. Failures raise the mapped
// Core errors (file-not-found and other I/O errors, access denied).
std::string ReadAllText(const std::filesystem::path& path);

}  // namespace TolvarExpress::Fs
