// The console's format engine built for the host: the bytes that would reach
// the UART are captured, and the loader's halt returns to the test.
#include <csetjmp>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "console.h"

namespace {

// Filled one byte at a time by uart_put_byte and emptied at the start of each capture, so it holds
// the output of the latest call only.
std::string wire;
bool halted;
// Set by capture and valid only while that capture is still running; loader_halt may therefore be
// reached only from inside a captured call.
std::jmp_buf halt_return;

} // namespace

extern "C" void uart_put_byte(uint8_t byte)
{
    wire.push_back(static_cast<char>(byte));
}

// Does not return to its caller, just as a real halt would not. The jump makes setjmp in capture
// yield 1, so the print is abandoned where it stood and the bytes already in wire stay there for
// the test to compare.
extern "C" void loader_halt(void)
{
    halted = true;
    std::longjmp(halt_return, 1);
}

namespace {

// The text expected last on the wire after a fatal fault; the limit test also derives from it
// whether a halt is due.
const std::string fatal = "fatal error in lp_Print!";

// Runs one print with the halt returning here; kept out of line so that the
// callers' loop variables are not live across setjmp.
template <class F> __attribute__((noinline)) void capture(F call)
{
    wire.clear();
    halted = false;
    // The direct return is 0 and runs the call; the return by way of loader_halt is 1 and skips
    // it, so a halted print is not started again.
    if (setjmp(halt_return) == 0)
        call();
}

// The call is wrapped in a lambda that captures by reference, so it can use the caller's loop
// variable. The macro has no semicolon of its own, which lets it stand as the unbraced branch of
// an if with an else.
#define CAPTURE(call) capture([&] { call; })

// One format with one 32-bit argument. Signed values are cast to uint32_t, so the conversion
// letter alone decides how the word is read: 0xFFFFFFFF is 4294967295 under %u, and 0x80000000 is
// -2147483648 under %d.
struct number_case {
    const char *format;
    uint32_t value;
    std::string expected;
};

TEST(FormatEngine, NumberAndOtherDirectivesProduceTheirFields)
{
    // The width counts the sign, and zero fill goes between sign and digits: -12 in %05d is
    // "-0012", five characters. Left justification overrides zero fill, a precision is accepted
    // without effect on numbers, an unknown letter prints itself, and a format that ends inside a
    // directive prints nothing for it.
    const number_case cases[] = {
        {"%5d", static_cast<uint32_t>(-12), "  -12"},
        {"%05d", static_cast<uint32_t>(-12), "-0012"},
        {"%-5d", static_cast<uint32_t>(-12), "-12  "},
        {"%-05d", 12, "12   "},
        {"%05d", 12, "00012"},
        {"%08x", 0x80001000u, "80001000"},
        {"%X", 255, "FF"},
        {"%5x", 255, "   ff"},
        {"%-6X", 0xabcu, "ABC   "},
        {"%b", 5, "101"},
        {"%o", 8, "10"},
        {"%O", 8, "10"},
        {"%d", 0, "0"},
        {"%x", 0, "0"},
        {"%ld", 7, "7"},
        {"%D", static_cast<uint32_t>(-5), "-5"},
        {"%U", 42, "42"},
        {"%u", 0xFFFFFFFFu, "4294967295"},
        {"%d", 0x80000000u, "-2147483648"},
        {"%x", 0xFFFFFFFFu, "ffffffff"},
        {"%08d", static_cast<uint32_t>(-1), "-0000001"},
        {"%3d", 12345, "12345"},
        {"%5.2d", 42, "   42"},
        {"%.d", 42, "42"},
        // Only d and D are signed; B is no conversion.
        {"%u", static_cast<uint32_t>(-1), "4294967295"},
        {"%B", 5, "B"},
        {"%q", 0, "q"},
        {"%i", 0, "i"},
        {"100%%", 0, "100%"},
        // Flags only in the order -, 0: here "-" is the conversion.
        {"%0-5d", 3, "-5d"},
        {"at %08x...\n\n", 0x80001000u, "at 80001000...\n\r\n\r"},
        {"x%", 0, "x"},
        {"x%-", 0, "x"},
        {"x%0", 0, "x"},
        {"x%l", 0, "x"},
        {"x%5", 0, "x"},
        {"%c", 'x', "x"},
        {"%3c", 'x', "  x"},
        {"%-3c", 'x', "x  "},
        {"%03c", 'x', "  x"},
        {"%c", 0x141, "A"},
        // A lone zero byte is dropped, a zero byte inside a field is sent.
        {"%c", 0, ""},
        {"%1c", 0, ""},
        {"%2c", 0, std::string(" \0", 2)},
        {"%-2c", 0, std::string("\0 ", 2)},
    };
    for (const number_case &c : cases) {
        CAPTURE(print_formatted(c.format, c.value));
        EXPECT_FALSE(halted) << c.format;
        EXPECT_EQ(wire, c.expected) << c.format;
    }
}

// Kept apart from number_case because the argument is a pointer to text, not a number.
struct text_case {
    const char *format;
    const char *text;
    std::string expected;
};

TEST(FormatEngine, TextFieldsAreFilledWithSpacesAndNeverShortened)
{
    const text_case cases[] = {
        {"%5s", "ab", "   ab"},
        {"%05s", "ab", "   ab"},
        {"%-5s", "ab", "ab   "},
        {"%.3s", "abcdef", "abcdef"},
        {"%2s", "abcdef", "abcdef"},
        {"%s", "", ""},
        {"[%s]", "line\nend", "[line\n\rend]"},
    };
    // Zero fill does not apply to text, and neither a precision nor a small width cuts it:
    // "abcdef" comes out whole under both %.3s and %2s.
    for (const text_case &c : cases) {
        CAPTURE(print_formatted(c.format, c.text));
        EXPECT_FALSE(halted) << c.format;
        EXPECT_EQ(wire, c.expected) << c.format;
    }
}

TEST(FormatEngine, SeveralDirectivesTakeOneWordEach)
{
    // Mixes pointer, number and character arguments in one call, so a directive that took too many
    // or too few arguments would spoil the fields after it.
    CAPTURE(print_formatted("%s=%d,%c:%x\n", "n", 5, 'q', 0xbeefu));
    EXPECT_EQ(wire, "n=5,q:beef\n\r");
}

struct limit_case {
    std::string name;
    std::string format;
    uint32_t value;
    const char *text; // the argument when not null
    std::string expected;
};

TEST(FormatEngine, FieldsAndRunsOfUpTo256BytesPrintLongerOnesAreFatal)
{
    // One byte at the limit and one byte over it; the runs and texts below are built from these.
    const std::string a256(256, 'a'), a257(257, 'a');
    const limit_case cases[] = {
        {"run 256", a256, 0, nullptr, a256},
        {"run 257", a257, 0, nullptr, fatal},
        {"run 256 then a field", a256 + "%d", 7, nullptr, a256 + "7"},
        {"run 257 before a field", "ok%d" + a257, 7, nullptr, "ok7" + fatal},
        {"number 256", "%256d", 1, nullptr, std::string(255, ' ') + "1"},
        {"number 257", "%257d", 1, nullptr, fatal},
        {"zero-filled negative 256", "%0256d", static_cast<uint32_t>(-1), nullptr,
         "-" + std::string(254, '0') + "1"},
        {"left-justified number 257", "%-257x", 1, nullptr, fatal},
        {"width past any int", "%99999999999d", 1, nullptr, fatal},
        {"character 256", "%256c", 'z', nullptr, std::string(255, ' ') + "z"},
        {"character 257", "%257c", 'z', nullptr, fatal},
        {"text width 256", "%256s", 0, "ab", std::string(254, ' ') + "ab"},
        {"text width 257", "%257s", 0, "ab", fatal},
        {"text of 256", "%s", 0, a256.c_str(), a256},
        {"text of 257", "%s", 0, a257.c_str(), fatal},
        {"output before the fault stays", "ok %257d", 1, nullptr, "ok " + fatal},
    };
    // A run that is too long prints none of its own bytes, while output of earlier directives
    // remains: "ok%d" followed by 257 letters leaves "ok7" and then the fatal text.
    for (const limit_case &c : cases) {
        if (c.text)
            CAPTURE(print_formatted(c.format.c_str(), c.text));
        else
            CAPTURE(print_formatted(c.format.c_str(), c.value));
        // A halt is expected exactly when the expected output ends in the fatal text. The size is
        // compared first because the subtraction is unsigned and would wrap for a short string
        // such as "ok7".
        EXPECT_EQ(halted, c.expected.size() >= fatal.size() &&
                              c.expected.compare(c.expected.size() - fatal.size(), fatal.size(), fatal) == 0)
            << c.name;
        EXPECT_EQ(wire, c.expected) << c.name;
    }
}

TEST(FormatEngine, FormatNumberRefusesATooLongFieldWithoutWriting)
{
    // The '#' filling makes any write visible, including one into the 16 bytes after the largest
    // field.
    char buf[LP_FIELD_MAX + 16];
    std::memset(buf, '#', sizeof buf);
    // The refusal is told by the return value alone: the length the field would need, 257, comes
    // back and the buffer keeps its filling.
    EXPECT_EQ(format_number(buf, 1, 10, 0, 257, 0, ' ', 0), 257);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '#'));

    // The largest field fits exactly, with 255 zeros and the digit, and no terminator is stored
    // after it.
    EXPECT_EQ(format_number(buf, 1, 10, 0, 256, 0, '0', 0), 256);
    EXPECT_EQ(std::string(buf, 256), std::string(255, '0') + "1");
    EXPECT_EQ(std::string(buf + 256, 16), std::string(16, '#'));
}

TEST(ConsoleWrite, AddsCarriageReturnsAndDropsOnlyALoneZeroByte)
{
    // Strings with zero bytes are built with an explicit length, since a plain literal would end
    // at the first zero. The carriage return is added after each newline even if one already
    // precedes it, so "\r\n" becomes "\r\n\r".
    const struct {
        std::string bytes;
        int count;
        std::string expected;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abc", 0, ""},
        {"abc", -1, ""},
        {std::string("\0", 1), 1, ""},
        {std::string("a\0b", 3), 3, std::string("a\0b", 3)},
        {std::string("\0\0", 2), 2, std::string("\0\0", 2)},
        {"\n", 1, "\n\r"},
        {"a\nb\n", 4, "a\n\rb\n\r"},
        {"\r\n", 2, "\r\n\r"},
    };
    for (const auto &c : cases) {
        CAPTURE(console_write(c.bytes.data(), c.count));
        EXPECT_EQ(wire, c.expected) << c.bytes << "/" << c.count;
    }
}

} // namespace
