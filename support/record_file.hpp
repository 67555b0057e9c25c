// TRecordFile: every data file is opened, read and written through it, in records of a
// size chosen at Init; opens wait and retry while another holder's sharing mode conflicts,
// and fail at once for every other reason.
// TConfigFile: the configuration reader (sections, key: value lines) built on it, where one
// section may override another key by key.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/files.hpp"
#include "support/short_string.hpp"

/// Open-mode bytes: access in the low bits, sharing in the high bits.
constexpr std::uint8_t kOpenReadWriteDenyAll = 0x12;   // account files updated, usage log
constexpr std::uint8_t kOpenReadDenyWrite = 0x20;      // account files read, configuration, downloads
constexpr std::uint8_t kOpenReadWriteDenyWrite = 0x22; // uploads
constexpr std::uint8_t kOpenReadDenyNone = 0x40;       // text files sent as multi-line replies
/// Retry window that never runs out in practice.
constexpr std::int32_t kRetryForever = 2147483647;

/// Opens name into handle, waiting while another holder's sharing mode refuses it, for at most
/// retryTimeoutMs (kRetryForever: no practical limit) and only until a stop request on this
/// thread: for another thread of this process at the file's sharing gate, which lets it in as
/// soon as that thread has closed the file; for another process in 10 ms steps. Every other
/// refusal can never clear and is returned at once, and so is a conflict with a lock that this
/// thread holds itself (feLockViolation).
plat::TFileError OpenWaitingOutSharing(plat::TFileHandle& handle, std::string_view name, plat::TOpenAction action,
                                       std::uint8_t openMode, std::int32_t retryTimeoutMs);
/// The same for a resolved drive path: the entry the resolution found, where it found it.
plat::TFileError OpenWaitingOutSharing(plat::TFileHandle& handle, const plat::TResolvedPath& path,
                                       plat::TOpenAction action, std::uint8_t openMode, std::int32_t retryTimeoutMs);

/// How many 10 ms steps opens of this process have slept so far, waiting out another process.
std::uint64_t SharingRetrySteps();

struct TRecordFile
{
    std::uint16_t LastError = 0;
    ShortString FileName; // at most 254 characters
    plat::TFileHandle Handle;
    std::uint8_t OpenMode = 0;
    std::uint16_t RecordSize = 1;
    bool IsOpen = false;
    std::int32_t RetryTimeoutMs = 0;
    std::int32_t OpenStartMs = 0;

    void Init(const ShortString& fileName, std::uint8_t openMode, std::uint16_t recordSize,
              std::int32_t retryTimeoutMs);
    bool OpenExisting();
    /// Opens the entry a resolution found, where it found it (a link put in its place since
    /// is not followed); FileName stays as Init set it.
    bool OpenExisting(const plat::TResolvedPath& path);
    bool OpenOrCreate();
    bool CreateOrReplace();
    /// Reads up to count records; count becomes the number of whole records read.
    bool BlockRead(void* buffer, std::int32_t& count);
    bool ReadRecord(void* buffer);
    /// Next text line without its CR LF or LF; longer lines come in 255-byte pieces.
    bool ReadLine(ShortString& line);
    bool BlockWrite(const void* buffer, std::int32_t& count);
    bool WriteRecord(const void* buffer);
    /// Writes one whole record at recordIndex; the position stays where it was.
    bool WriteRecordAt(std::int64_t recordIndex, const void* buffer);
    /// Appends line and CR LF at the end of the file.
    bool AppendLine(const ShortString& line);
    void Seek(std::int64_t recordIndex);
    void SeekEnd();
    std::int64_t FilePos();
    std::int64_t FileSize();
    bool Eof();
    void Truncate();
    void Close();

private:
    bool Open(plat::TOpenAction action);
    /// Notes the outcome of an open: the error code, and the position of a fresh open.
    bool Opened(plat::TFileError err);
    /// Moves the handle to byte offset, unless it is known to be there already.
    void SeekBytes(std::int64_t offset);

    // The handle's byte offset as this object moved it (open, reads, writes, seeks), so that
    // positions need no call to the kernel; -1 when not known (closed, after a failure, or a
    // file that is no regular file).
    std::int64_t offset_ = -1;
};

struct TConfigFile : TRecordFile
{
    /// Read-only, deny write, text, retry without practical limit; no override section.
    void Init(const ShortString& fileName);
    /// From now on a key asked for in section is looked up in overrideSection first, and in
    /// section only when overrideSection does not hold it: one section that overrides another
    /// key by key. An empty overrideSection ends the override.
    void SetOverride(const ShortString& section, const ShortString& overrideSection);
    /// True and value set when the key is found in the section (any section when empty), or
    /// in the section that overrides it.
    bool ReadString(const ShortString& section, const ShortString& key, ShortString& value);
    /// ReadString, then value := StrToIntDef0 of the text.
    bool ReadInteger(const ShortString& section, const ShortString& key, std::int32_t& value);
    /// The section that held the value the last successful read found.
    const ShortString& FoundSection() const { return foundSection_; }

private:
    ShortString overridden_;
    ShortString override_;
    ShortString foundSection_;
};
