// Virtual paths: a client's path argument applied to the session's current directory, with
// "." and ".." taken as the client means them and no way above the drive root.
#pragma once

#include <cstddef>

#include "session/path_value.hpp"
#include "support/short_string.hpp"

/// Whether ResolveFtpPath leaves the result's trailing "/" as the path value's flags say.
enum TTrailingSlash : bool { kKeepTrailingSlash = false, kNoTrailingSlash = true };

/// Longest path text (without its trailing "/") that ApplyFtpPath forms: it leaves room for
/// the drive root "X:/" in front, so the local path made from it is never cut.
constexpr std::size_t kMaxFtpPathLength = ShortString::kCapacity - 3;

/// Brings a slash-form path to its normal form: "\" becomes "/", one final "/" is dropped and
/// added back when pfTrailingSlash is set. Without pfSlashForm nothing changes.
void NormalizePath(PathValue& path);

/// Applies a client path argument (absolute or relative) to the path value; false, and only
/// normalisation, when the value lacks pfSlashForm. A result longer than kMaxFtpPathLength
/// cannot be named and becomes a path that names nothing (it holds a NUL byte).
bool ApplyFtpPath(PathValue& path, const ShortString& arg);

/// The path text that ApplyFtpPath would give, worked on a copy; with kNoTrailingSlash the
/// result has no trailing "/". An empty argument gives the path itself.
ShortString ResolveFtpPath(const PathValue& path, const ShortString& arg, TTrailingSlash trailing);

/// Whether the last component of a path is a name that STOR and MKD may create: it holds no
/// CR, LF or NUL (a CR or LF would end a line of every listing that shows it) and no
/// wildcard "*" or "?" (such a name could only ever be read as a pattern).
bool IsCreatableName(const ShortString& path);
