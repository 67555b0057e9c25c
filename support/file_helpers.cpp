// Existence tests, deletion and creation of whole files by name, for the places where opening
// a file object would be too much or would wait.
#include "support/file_helpers.hpp"

#include <string>

#include "platform/dir_search.hpp"
#include "platform/files.hpp"

namespace
{

/// One-entry search; the search is ended again before the answer is returned.
bool SearchFinds(std::string_view name, std::uint16_t mask)
{
    plat::TDirSearch search;
    plat::TDirEntry entry;
    const bool found = search.First(name, mask, entry);
    search.Close();
    return found;
}

} // namespace

bool FileExists(const ShortString& name)
{
    return SearchFinds(name.view(), plat::kFindHidden | plat::kFindSystem);
}

bool NormalFileExists(const ShortString& name)
{
    return SearchFinds(name.view(), 0);
}

bool DirExists(const ShortString& name)
{
    std::string text = name.str();
    if (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    // A bare drive stands for its root.
    if (text.size() == 2 && text[1] == ':')
        text += '.';
    if (text.empty())
        return false;
    return SearchFinds(text, plat::kFindMustBeDirectory | plat::kFindHidden | plat::kFindSystem |
                                 plat::kFindDirectory);
}

void DeleteFile(const ShortString& name)
{
    // Callers that must know test with FileExists afterwards.
    (void)plat::DeleteFileByName(name.view());
}

bool CreateEmptyFile(const ShortString& name)
{
    constexpr std::uint8_t kReadWriteDenyNone = 0x42;
    plat::TFileHandle file;
    if (file.Open(name.view(), plat::TOpenAction::oaCreateOrReplace, kReadWriteDenyNone) != plat::feOk)
        return false;
    return file.Close() == plat::feOk;
}
