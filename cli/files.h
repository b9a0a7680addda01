// Reading and writing the files of the song tools: a text whole, and an
// output that is either complete or not there.
#pragma once

#include <cstddef>
#include <string>

namespace kvt::cli {

// The whole text of a file; false with why in error (a folder is no text).
bool read_text(const std::string& path, std::string& text, std::string& error);

// Writes standard output ("-") and what is not a regular file (a device, a
// pipe, a symbolic link such as /dev/stdout) directly: a rename would
// replace such a file. Anything else is written through a temporary file, so
// that a failed write leaves no partial output behind.
bool write_file(const std::string& path, const void* data, size_t size, std::string& error);

// The command's output: the exit code, 1 after saying why it failed.
int write_output(const std::string& path, const void* data, size_t size);

} // namespace kvt::cli
