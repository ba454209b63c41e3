#include "owner_only_file.h"

#include <system_error>

namespace OwnerOnlyFile {

bool replace(const std::filesystem::path& path, std::string_view bytes, std::string& error,
             Readers readers)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::error_code ignored;
    if (!write(temporary, bytes, error, readers)) {
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    // Moving a file keeps its own security descriptor, so the result stays
    // owner-only whatever the folder would hand down.
    std::error_code renameError;
    std::filesystem::rename(temporary, path, renameError);
    if (renameError) {
        error = "rename: " + renameError.message();
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    return true;
}

} // namespace OwnerOnlyFile
