#include "support/dir_list.h"

#include <cstring>
#include <dirent.h>

std::vector<std::string> visible_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> all_names(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

std::vector<std::string> message_names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const std::string &name : visible_names(dir))
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".LOCK") != 0)
            names.push_back(name);
    return names;
}
