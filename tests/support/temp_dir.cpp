/*
 * Creates uniquely named directories under /tmp and deletes whole trees from the bottom up,
 * stopping at the first entry that cannot be removed.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <sys/stat.h>
#include <vector>

std::string make_temp_dir(const std::string &prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

bool remove_tree(const std::string &dir)
{
    struct stat st;
    // A directory that is already missing counts as removed, so a repeated call succeeds.
    if (lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT;
    return nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}
