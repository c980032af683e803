// Test helpers of the foundation tests: a fresh directory per test, files in it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class test_dir {
public:
    test_dir()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/cd2-found.XXXXXX";
        char buffer[512];
        snprintf(buffer, sizeof buffer, "%s", pattern.c_str());
        path_ = mkdtemp(buffer) ? buffer : "";
    }
    ~test_dir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    test_dir(const test_dir &) = delete;
    test_dir &operator=(const test_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    std::string mkdir(const std::string &name) const
    {
        std::string p = *this / name;
        ::mkdir(p.c_str(), 0755);
        return p;
    }
    std::string write(const std::string &name, const std::string &text) const
    {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
    std::string path_;
};

inline std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}
