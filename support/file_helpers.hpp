// Existence tests, deletion and creation of whole files by name.
#pragma once

#include "support/short_string.hpp"

/// A file (not a directory) matches Name; hidden and system files count. Wildcards match.
bool FileExists(const ShortString& name);
/// As FileExists, but hidden and system files do not count.
bool NormalFileExists(const ShortString& name);
/// Name is an existing directory; one trailing "/" or "\" is ignored, a bare "X:" is the drive root.
bool DirExists(const ShortString& name);
/// Deletes the file; the outcome is not reported.
void DeleteFile(const ShortString& name);
/// Creates Name empty, or empties it; true on success.
bool CreateEmptyFile(const ShortString& name);
