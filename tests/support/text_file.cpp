/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged; the sorted reader splits
 * the text the plain one returns.
 */
#include "support/text_file.h"

#include <algorithm>
#include <fstream>
#include <sstream>

std::string read_text_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> read_sorted_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool write_text_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << content;
    // Closing flushes the buffer, so an error that shows only then is still caught below.
    out.close();
    return !out.fail();
}
