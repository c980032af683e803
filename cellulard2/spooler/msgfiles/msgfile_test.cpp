#include "spooler/msgfiles/msgfile.h"

#include <string>
#include <vector>

#include "spooler/msgfiles/msgfiles_test_util.h"

// A file read line by line from disk and from memory gives the same lines,
// also where a line is cut, blank, without its line feed or holds any byte.
class MessageFileLines : public temp_dir_test {
protected:
    struct line {
        std::string text;
        size_t length;
        int cut, blank;
        bool operator==(const line &o) const
        {
            return text == o.text && length == o.length && cut == o.cut && blank == o.blank;
        }
    };

    static std::string shown(const std::vector<line> &lines)
    {
        std::string s;
        for (const auto &l : lines)
            s += "[" + l.text + "|" + std::to_string(l.length) + (l.cut ? " cut" : "") +
                 (l.blank ? " blank" : "") + "]";
        return s;
    }

    std::vector<line> from_stream(const std::string &content, size_t size)
    {
        write_file(path("f"), content);
        FILE *f = fopen(path("f").c_str(), "r");
        std::vector<line> lines;
        std::vector<char> buf(size);
        msgfile_line info;
        while (msgfile_read_line(f, buf.data(), size, &info))
            lines.push_back({std::string(buf.data(), info.length), info.length, info.cut, info.blank});
        fclose(f);
        return lines;
    }

    static std::vector<line> from_memory(const std::string &content, size_t size)
    {
        std::vector<line> lines;
        std::vector<char> buf(size);
        msgfile_line info;
        size_t at = 0;
        while (msgfile_scan_line(content.data(), content.size(), &at, buf.data(), size, &info))
            lines.push_back({std::string(buf.data(), info.length), info.length, info.cut, info.blank});
        EXPECT_EQ(at, content.size());
        return lines;
    }
};

TEST_F(MessageFileLines, MemoryReadsAsTheStream)
{
    const std::string inputs[] = {
        "",
        "a",
        "To: 1\n\nbody",
        "\n\n",
        " \t\r\n \r\nx",
        "To: 1\r\n\r\nHi\r\n",
        "\xFF\xFE\n\xFF",   // a 0xFF byte is data, never the end of the file
        std::string("a\0b\n\0", 5),
        "1234567\n",    // the line feed does not fit a buffer of 8
        "123456\nab",   // it does
        "From: " + std::string(40, 'x') + "To: 9\nnext\n",
        "a" + std::string(40, ' ') + "\nb",   // a cut line with blanks in it is no blank line
        std::string(40, ' ') + "\n\nx",       // a cut line of blanks is one
    };
    for (const auto &input : inputs)
        for (size_t size : {size_t(8), size_t(HEADER_LINE_SIZE)}) {
            std::vector<line> stream = from_stream(input, size), memory = from_memory(input, size);
            EXPECT_TRUE(stream == memory) << "size " << size << " input " << input << "\nstream " << shown(stream)
                                          << "\nmemory " << shown(memory);
        }
}
