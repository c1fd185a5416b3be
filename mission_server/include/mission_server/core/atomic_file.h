// Replaces a file so that no reader ever sees it half written.
#pragma once

#include <string>

// Writes text to a temporary file in the same directory, flushes it to disk and renames it over
// path. On failure the old file stays, the temporary file is removed, false is returned and error
// (if given) describes the failing step.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error = nullptr);
