// TRecordFile: opens with wait-and-retry while a sharing mode conflicts (and only then), positions and sizes
// in records, text lines read in 255-byte pieces. TConfigFile: "[section]" and "key: value"
// lines, the file opened, scanned and closed again for every key asked for, in the section
// that overrides the one asked for first.
#include "support/record_file.hpp"
#include "platform/resolved_path.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "support/cancel.hpp"
#include "support/file_helpers.hpp"
#include "support/strings.hpp"
#include "support/time_of_day.hpp"

namespace
{
constexpr int kRetryStepMs = 10;
constexpr std::size_t kMaxNameLength = 254;
constexpr char kLineFeed = '\n';
constexpr char kCarriageReturn = '\r';
} // namespace

void TRecordFile::Init(const ShortString& fileName, std::uint8_t openMode, std::uint16_t recordSize,
                       std::int32_t retryTimeoutMs)
{
    Handle = plat::TFileHandle(); // closes a file left open from an earlier use
    LastError = 0;
    FileName = fileName.Substr(0, kMaxNameLength);
    OpenMode = openMode;
    // Every position and size is divided by the record size; a zero would be a division by zero.
    RecordSize = std::max<std::uint16_t>(recordSize, 1);
    IsOpen = false;
    RetryTimeoutMs = retryTimeoutMs;
    OpenStartMs = 0;
    offset_ = -1;
}

namespace
{

std::atomic<std::uint64_t> gRetrySteps{0};

/// The retries of OpenWaitingOutSharing for a name or a resolved path.
template <class TName>
plat::TFileError WaitOutSharing(plat::TFileHandle& handle, const TName& name, plat::TOpenAction action,
                                std::uint8_t openMode, std::int32_t retryTimeoutMs)
{
    // Another thread of this process is waited for at the file's gate, which lets this one in
    // as soon as that thread closes; only another process is waited out in steps. The window
    // is measured on the steady clock, which neither midnight nor a change of the clock moves.
    const plat::TSharingWait wait{std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(std::max<std::int32_t>(retryTimeoutMs, 0)),
                                  CurrentStopToken()};
    for (;;)
    {
        const plat::TFileError err = handle.Open(name, action, openMode, wait);
        // Only another holder's sharing mode goes away by itself. A missing, unreadable or
        // misplaced file (a directory, a socket, a read-only file opened for writing) would
        // fail the same way on every attempt, so the caller gets that failure at once.
        if (err != plat::feSharingViolation)
            return err;
        // Nor does a lock that this thread holds itself: a session never waits for itself.
        if (plat::LockHeldByThisThread(name))
            return plat::feLockViolation;
        // A stop request on this thread ends the wait: the session that waits is being ended.
        if (!SleepMs(kRetryStepMs))
            return err;
        gRetrySteps.fetch_add(1, std::memory_order_relaxed);
        if (std::chrono::steady_clock::now() > wait.Until)
            return err;
    }
}

} // namespace

std::uint64_t SharingRetrySteps()
{
    return gRetrySteps.load(std::memory_order_relaxed);
}

plat::TFileError OpenWaitingOutSharing(plat::TFileHandle& handle, std::string_view name, plat::TOpenAction action,
                                       std::uint8_t openMode, std::int32_t retryTimeoutMs)
{
    return WaitOutSharing(handle, name, action, openMode, retryTimeoutMs);
}

plat::TFileError OpenWaitingOutSharing(plat::TFileHandle& handle, const plat::TResolvedPath& path,
                                       plat::TOpenAction action, std::uint8_t openMode, std::int32_t retryTimeoutMs)
{
    return WaitOutSharing(handle, path, action, openMode, retryTimeoutMs);
}

bool TRecordFile::Open(plat::TOpenAction action)
{
    OpenStartMs = MillisecondsOfDay();
    return Opened(OpenWaitingOutSharing(Handle, FileName.view(), action, OpenMode, RetryTimeoutMs));
}

bool TRecordFile::OpenExisting(const plat::TResolvedPath& path)
{
    OpenStartMs = MillisecondsOfDay();
    return Opened(
        OpenWaitingOutSharing(Handle, path, plat::TOpenAction::oaOpenExisting, OpenMode, RetryTimeoutMs));
}

bool TRecordFile::Opened(plat::TFileError err)
{
    LastError = err;
    IsOpen = LastError == plat::feOk;
    // A fresh open stands at the start; a failed one has closed the handle. Only a regular
    // file's position is followed here: a FIFO or device has none of its own to follow.
    offset_ = IsOpen && Handle.IsRegular() ? 0 : -1;
    return IsOpen;
}

bool TRecordFile::OpenExisting()
{
    return Open(plat::TOpenAction::oaOpenExisting);
}

bool TRecordFile::OpenOrCreate()
{
    return Open(plat::TOpenAction::oaOpenOrCreate);
}

bool TRecordFile::CreateOrReplace()
{
    return Open(plat::TOpenAction::oaCreateOrReplace);
}

bool TRecordFile::BlockRead(void* buffer, std::int32_t& count)
{
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int32_t>(count, 0)) * RecordSize;
    // From a known record boundary the read itself tells the end of the file: it gets less
    // than a whole record exactly when no whole record is left, which is when Eof holds.
    // Otherwise (a position inside a record, nothing wanted) Eof asks the file first.
    const bool atBoundary = offset_ >= 0 && offset_ % RecordSize == 0;
    if ((wanted == 0 || !atBoundary) && Eof())
    {
        count = 0;
        return false;
    }
    std::size_t got = 0;
    LastError = Handle.Read(buffer, wanted, got);
    if (LastError != plat::feOk)
    {
        offset_ = -1;
        count = 0;
        return false;
    }
    if (atBoundary && wanted > 0 && got < RecordSize)
    {
        // The end of the file: as if nothing had been read, the bytes of a short record too.
        if (got > 0)
        {
            LastError = Handle.Seek(offset_);
            if (LastError != plat::feOk)
                offset_ = -1;
        }
        count = 0;
        return false;
    }
    if (offset_ >= 0)
        offset_ += static_cast<std::int64_t>(got);
    count = static_cast<std::int32_t>(got / RecordSize);
    return true;
}

bool TRecordFile::ReadRecord(void* buffer)
{
    std::int32_t count = 1;
    return BlockRead(buffer, count);
}

bool TRecordFile::ReadLine(ShortString& line)
{
    if (RecordSize != 1)
        return false;
    const std::int64_t start = FilePos();
    std::array<char, ShortString::kCapacity> buffer;
    std::int32_t count = static_cast<std::int32_t>(buffer.size());
    if (!BlockRead(buffer.data(), count))
        return false;
    line = std::string_view(buffer.data(), static_cast<std::size_t>(count));
    const std::size_t feed = line.Find(kLineFeed);
    if (feed != ShortString::npos)
    {
        Seek(start + static_cast<std::int64_t>(feed) + 1);
        const bool crBefore = feed > 0 && line[feed - 1] == kCarriageReturn;
        line.Truncate(crBefore ? feed - 1 : feed);
    }
    return true;
}

bool TRecordFile::BlockWrite(const void* buffer, std::int32_t& count)
{
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int32_t>(count, 0)) * RecordSize;
    std::size_t put = 0;
    LastError = Handle.Write(buffer, wanted, put);
    if (LastError != plat::feOk)
    {
        offset_ = -1;
        count = 0;
        return false;
    }
    if (offset_ >= 0)
        offset_ += static_cast<std::int64_t>(put);
    count = static_cast<std::int32_t>(put / RecordSize);
    return true;
}

bool TRecordFile::WriteRecord(const void* buffer)
{
    std::int32_t count = 1;
    return BlockWrite(buffer, count);
}

bool TRecordFile::WriteRecordAt(std::int64_t recordIndex, const void* buffer)
{
    std::size_t put = 0;
    LastError = Handle.WriteAt(recordIndex * RecordSize, buffer, RecordSize, put);
    return LastError == plat::feOk && put == RecordSize;
}

bool TRecordFile::AppendLine(const ShortString& line)
{
    if (RecordSize != 1)
        return false;
    SeekEnd();
    // The line and its line end go in one write. A line end that could not be written leaves
    // a line that is not there yet: say so.
    std::array<char, ShortString::kCapacity + 2> text;
    const auto end = std::copy(line.data(), line.data() + line.size(), text.begin());
    end[0] = kCarriageReturn;
    end[1] = kLineFeed;
    const std::int32_t wanted = static_cast<std::int32_t>(line.size() + 2);
    std::int32_t count = wanted;
    return BlockWrite(text.data(), count) && count == wanted;
}

void TRecordFile::SeekBytes(std::int64_t offset)
{
    if (offset_ >= 0 && offset == offset_)
    {
        LastError = plat::feOk;
        return;
    }
    LastError = Handle.Seek(offset);
    offset_ = LastError == plat::feOk && Handle.IsRegular() ? offset : -1;
}

void TRecordFile::Seek(std::int64_t recordIndex)
{
    SeekBytes(recordIndex * RecordSize);
}

void TRecordFile::SeekEnd()
{
    if (RecordSize == 1 && Handle.IsRegular())
    {
        // The end of the file is a record boundary: one move there, which tells where it is.
        std::int64_t offset = 0;
        LastError = Handle.SeekToEnd(offset);
        offset_ = LastError == plat::feOk ? offset : -1;
        return;
    }
    Seek(FileSize());
}

std::int64_t TRecordFile::FilePos()
{
    if (offset_ >= 0)
    {
        LastError = plat::feOk;
        return offset_ / RecordSize;
    }
    std::int64_t offset = 0;
    LastError = Handle.Position(offset);
    if (LastError == plat::feOk && Handle.IsRegular())
        offset_ = offset;
    return offset / RecordSize;
}

std::int64_t TRecordFile::FileSize()
{
    // The length comes from the open file itself, so the position is not moved at all.
    std::int64_t length = 0;
    LastError = Handle.Length(length);
    return length / RecordSize;
}

bool TRecordFile::Eof()
{
    const std::int64_t position = FilePos();
    if (LastError != plat::feOk)
        return true;
    return position >= FileSize();
}

void TRecordFile::Truncate()
{
    const std::int64_t records = FilePos();
    if (LastError != plat::feOk)
        return;
    LastError = Handle.Resize(records * RecordSize);
}

void TRecordFile::Close()
{
    if (!IsOpen)
    {
        LastError = 0;
        return;
    }
    LastError = Handle.Close();
    offset_ = -1;
    // The descriptor is released even when close reports an error, so the object is closed.
    IsOpen = false;
}

// ---- configuration reader ----

void TConfigFile::Init(const ShortString& fileName)
{
    TRecordFile::Init(fileName, kOpenReadDenyWrite, 1, kRetryForever);
    overridden_ = ShortString();
    override_ = ShortString();
    foundSection_ = ShortString();
}

void TConfigFile::SetOverride(const ShortString& section, const ShortString& overrideSection)
{
    overridden_ = overrideSection.empty() ? ShortString() : section;
    override_ = overrideSection;
}

bool TConfigFile::ReadString(const ShortString& section, const ShortString& key, ShortString& value)
{
    // The open retries without practical limit, so a missing file must not get that far.
    if (!FileExists(FileName))
        return false;
    if (!OpenExisting())
        return false;
    // With an override the scan goes on past the section's own line, in case the overriding
    // section (wherever it stands in the file) holds the key as well; its first line wins.
    const bool overridden = !section.empty() && section == overridden_;
    std::optional<ShortString> own;
    ShortString currentSection;
    while (!Eof())
    {
        ShortString line;
        if (!ReadLine(line))
            break;
        if (line.empty())
            continue;
        const char first = line[0];
        if (first == '#' || first == ';')
            continue;
        if (first == '[')
        {
            const std::size_t close = line.Find(']');
            currentSection = close == ShortString::npos ? ShortString() : line.Substr(1, close - 1);
            continue;
        }
        const std::size_t colon = line.Find(':');
        if (colon == ShortString::npos)
            continue;
        if (line.view().substr(0, colon) != key.view())
            continue;
        const bool inOverride = overridden && currentSection == override_;
        if (!inOverride && (own || (!section.empty() && currentSection != section)))
            continue;
        const ShortString found = StrStrip(line.Substr(colon + 1), CharSetOf(" "), {shFront, shEnd});
        if (overridden && !inOverride)
        {
            own = found;
            continue;
        }
        value = found;
        foundSection_ = currentSection;
        Close();
        return true;
    }
    Close();
    if (!own)
        return false;
    value = *own;
    foundSection_ = section;
    return true;
}

bool TConfigFile::ReadInteger(const ShortString& section, const ShortString& key, std::int32_t& value)
{
    ShortString text;
    if (!ReadString(section, key, text))
        return false;
    value = StrToIntDef0(text.view());
    return true;
}
