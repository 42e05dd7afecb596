#include "view/temp_dir.h"

#include <cstdlib>

std::string GetTempDirectory()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (path.back() != '/')
        path += '/';
    return path;
}

std::string GetTempFilePath(const char* name)
{
    return GetTempDirectory() + "/" + name;
}
