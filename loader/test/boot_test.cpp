// The loader in the emulator: boot images built by mkbootimage around the
// test kernel (or around streams made to fail), started by a stand-in boot
// loader, with the third UART captured byte for byte.
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr uint32_t low_entry = 0x80001000u, run_base = 0x82000000u;
// Distinct values, two of them with the top bit set, so swapped or altered registers show in the
// line the kernel prints.
const uint32_t boot_args[4] = {0x00000002u, 0x8F00A55Au, 0xFFFFFFFFu, 0x13579BDFu};

// The console sends a carriage return after each line feed, hence \n\r and not the usual \r\n.
const std::string banner = "\n\r\n\rFernwyk kernel loader for MIPS based SoC\n\rLZMA kernel decoder 1.0\n\r";
const std::string decoding = "Decompressing kernel... ";
const std::string halted = "\n\rSystem halted!\n\r";

// The test kernel followed by a payload with far-reaching repeats; the word at
// offset 8 tells the kernel its own length.
bytes make_kernel()
{
    bytes k = read_file(LOADER_TEST_KERNEL);
    // The same 64 KiB block is appended twice, so the second copy can be coded as matches 65536
    // bytes back. The text lines after it add short repeats.
    bytes block = random_bytes(64 * 1024, 99);
    k.insert(k.end(), block.begin(), block.end());
    k.insert(k.end(), block.begin(), block.end());
    for (int i = 0; k.size() < 160 * 1024; i++) {
        std::string t = "sub r" + std::to_string(i % 13) + ", r" + std::to_string(i % 7) + "\n";
        k.insert(k.end(), t.begin(), t.end());
    }
    // Taken after the last append, so that the stored length covers the whole payload; it is
    // written little-endian into bytes 8 to 11.
    uint32_t n = static_cast<uint32_t>(k.size());
    for (int i = 0; i < 4; i++)
        k[8 + i] = static_cast<uint8_t>(n >> (8 * i));
    return k;
}

// Eight digits with leading zeros, as the kernel prints its registers; the ninth byte of the
// buffer is the terminator.
std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

uint32_t get32(const bytes &f, size_t at)
{
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// The two failures halt at different points: bad properties before the decoding message is
// printed, a data error after it. The expected output therefore differs.
enum class outcome { boots, bad_properties, data_error };

struct boot_case {
    const char *name;
    // Where the raw image is placed and started. The ELF file names low_entry in either case; only
    // the emulator run differs.
    uint32_t entry;
    // Empty: mkbootimage compresses the kernel itself; else the stream to use.
    std::function<bytes(const bytes &kernel)> stream;
    outcome expected;
};

// The header byte for these is (2 * 5 + 2) * 9 + 1 = 109. The loader takes 45 off twice for pb =
// 2, then 9 twice for lp = 2, and is left with lc = 1.
const std::vector<std::string> xz_options = {"--lzma1=preset=6,lc=1,lp=2,pb=2"};

// The loader reads just the low half of the size field. An unknown size of all ones thus becomes
// 0xFFFFFFFF, which exceeds the room below the run address, so the limit is cut and an end marker
// is required. A size of 2^32 + n reads as n.
const boot_case cases[] = {
    {"ToolImageFromLoadAddress", low_entry, nullptr, outcome::boots},
    {"ToolImageFromRunAddress", run_base, nullptr, outcome::boots},
    {"XzDefaultProperties", low_entry,
     [](const bytes &k) { return xz_lzma(k, {"--lzma1=preset=6"}, k.size()); }, outcome::boots},
    {"SizeUnknownRunsToEndMarker", low_entry,
     [](const bytes &k) { return xz_lzma(k, xz_options, ~uint64_t{0}); }, outcome::boots},
    {"HighHalfOfSizeIgnored", low_entry,
     [](const bytes &k) { return xz_lzma(k, xz_options, (uint64_t{1} << 32) + k.size()); }, outcome::boots},
    {"EndMarkerBeforeDeclaredSize", run_base,
     [](const bytes &k) { return xz_lzma(k, xz_options, k.size() + 100000); }, outcome::boots},
    {"HeaderDictionaryUnderstated", low_entry,
     [](const bytes &k) {
         // The repeats 64 KiB back lie far outside the 4096 bytes claimed below. They decode
         // because kernel_decode ignores the header's dictionary size and checks distances against
         // the output written so far.
         bytes s = xz_lzma(k, {"--lzma1=preset=6,dict=1MiB"}, k.size());
         s[1] = 0, s[2] = 0x10, s[3] = 0, s[4] = 0; // claims 4096 bytes
         return s;
     },
     outcome::boots},
    {"LargestProperties224", low_entry,
     [](const bytes &k) {
         // lc = 8, lp = 4, pb = 4 gives (4 * 5 + 4) * 9 + 8 = 224, the last value below the limit
         // of 225. It needs the largest probability table: 1846 + (768 << 12) = 3147574 entries.
         lzma_symbol_encoder enc(8, 4, 4);
         for (uint8_t b : k)
             enc.literal(b);
         bytes s = lzma_header(224, 0, k.size()), d = enc.finish();
         s.insert(s.end(), d.begin(), d.end());
         return s;
     },
     outcome::boots},
    // Decoding on would overwrite the running loader: it must stop and halt.
    {"KernelReachingTheRunRegion", low_entry,
     [](const bytes &k) {
         bytes big = k;
         // The room is 0x1FFF000 bytes, so this makes 0x2000000. With the size unknown,
         // kernel_decode stops when the output reaches the room and returns 0, before a byte lands
         // in the run region.
         big.resize(run_base - low_entry + 4096, 0);
         return xz_lzma(big, xz_options, ~uint64_t{0});
     },
     outcome::data_error},
    {"Properties225", low_entry,
     [](const bytes &k) {
         bytes s = xz_lzma(k, xz_options, k.size());
         s[0] = 225;
         return s;
     },
     outcome::bad_properties},
    {"CorruptedStream", low_entry,
     [](const bytes &k) {
         bytes s = xz_lzma(k, xz_options, k.size());
         s[13] ^= 0x80; // the range coder's first byte must be zero
         return s;
     },
     outcome::data_error},
    {"TruncatedStream", low_entry,
     [](const bytes &k) {
         bytes s = xz_lzma(k, xz_options, k.size());
         // Keeps the 13-byte header and half of the data. The decoder then asks for input that is
         // not there, which kernel_decode treats as an error.
         s.resize(13 + (s.size() - 13) / 2);
         return s;
     },
     outcome::data_error},
    {"MatchBeforeTheStart", run_base,
     [](const bytes &k) {
         lzma_symbol_encoder enc(3, 0, 2);
         enc.literal(k[0]);
         // Two literals leave two bytes of history, so the match that follows would copy from one
         // byte before the load address.
         enc.literal(k[1]);
         enc.short_match(2); // distance 3 after 2 bytes
         bytes s = lzma_header(0x5D, 1 << 20, k.size()), d = enc.finish();
         s.insert(s.end(), d.begin(), d.end());
         return s;
     },
     outcome::data_error},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of a dump
// of the struct's bytes.
void PrintTo(const boot_case &c, std::ostream *os)
{
    *os << c.name;
}

class Boot : public ::testing::TestWithParam<boot_case> {
protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }

    // Boots the raw image of a boot image; returns what the UART sent.
    std::string run_qemu(const std::string &raw, uint32_t entry, int seconds, int *status)
    {
        char addr[32];
        // Drops the top three bits to turn the MIPS virtual address into the physical one the
        // emulator loads at: 0x80001000 becomes 0x1000 and 0x82000000 becomes 0x2000000.
        std::snprintf(addr, sizeof addr, "0x%x", entry & 0x1FFFFFFFu);
        std::string out = dir + "/uart.txt";
        std::string log;
        *status = run_command({"timeout", "--kill-after=5", std::to_string(seconds), LOADER_QEMU, "-M", "malta",
                               "-cpu", "24Kf", "-m", "256", "-display", "none", "-monitor", "none",
                               "-no-reboot", "-nic", "none", "-vga", "none", "-bios",
                               std::string(LOADER_TEST_DIR) + "/stub_0x" + hex8(entry) + ".rom", "-device",
                               "loader,file=" + raw + ",addr=" + addr + ",force-raw=on", "-serial", "null",
                               "-serial", "null", "-serial", "file:" + out},
                              &log);
        bytes wire = read_file(out);
        // qemu only reports the time-out's signal; anything else is a fault of the run.
        std::string complaints;
        // Walks the log line by line; a last line without a line feed is taken up to the end of
        // the log.
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find("terminating on signal") == std::string::npos)
                complaints += line;
            at = end == std::string::npos ? log.size() : end + 1;
        }
        // An EXPECT, so the captured output is still returned and compared, and a failing run
        // shows both.
        EXPECT_EQ(complaints, "");
        return std::string(wire.begin(), wire.end());
    }

    std::string dir;
};

TEST_P(Boot, PrintsItsMessagesAndBootsOrHalts)
{
    const boot_case &c = GetParam();
    const bytes kernel = make_kernel();
    write_file(dir + "/kernel", kernel);
    std::vector<std::string> tool = {LOADER_MKBOOTIMAGE, "--variant", "malta"};
    std::string input = dir + "/kernel";
    // An empty std::function tests false; then the tool receives the plain kernel and compresses
    // it.
    if (c.stream) {
        write_file(dir + "/stream", c.stream(kernel));
        tool.push_back("--stream");
        input = dir + "/stream";
    }
    tool.insert(tool.end(), {input, dir + "/boot.elf"});
    std::string log;
    ASSERT_EQ(run_command(tool, &log), 0) << log;

    // What the board's boot loader loads: the one segment, at its address.
    bytes image = read_file(dir + "/boot.elf");
    // Checked first, because the fixed-offset reads below would otherwise run past the end of a
    // short file.
    ASSERT_GE(image.size(), 0x1000u);
    ASSERT_EQ(get32(image, 24), low_entry);
    ASSERT_EQ(get32(image, 56), 0x1000u);
    ASSERT_EQ(get32(image, 60), low_entry);
    const uint32_t raw_size = get32(image, 68);
    ASSERT_LE(0x1000u + raw_size, image.size());
    // Only the segment's own bytes go to the emulator; the ELF headers, symbols and section table
    // are left out, as nothing at run time reads them.
    write_file(dir + "/raw", bytes(image.begin() + 0x1000, image.begin() + 0x1000 + raw_size));

    std::string expected = banner;
    int status = 0;
    std::string wire;
    if (c.expected == outcome::boots) {
        // The variables lie 0x80000 above the raw image's end at the run address, rounded up to
        // 16. For a raw size of 0x12345 that is 0x82012350 + 0x80000 = 0x82092350.
        const uint32_t variables = ((run_base + raw_size + 15) & ~15u) + 0x80000;
        // Adds the 32 bytes of the eight loader variables and 0x2000, less 16. Variables at
        // 0x82092350 give 0x82094360. The value is the same for both entry addresses, since it
        // depends on the run address alone.
        const uint32_t sp = variables + 32 + 0x2000 - 16;
        expected += decoding + "done!\n\rStarting kernel at 80001000...\n\r\n\r";
        // The kernel's own report: the length and the checksum over the finished kernel show that
        // every byte was decoded correctly. This line ends in a plain line feed because the
        // loader's console did not write it.
        expected += "KERNEL a0=" + hex8(boot_args[0]) + " a1=" + hex8(boot_args[1]) + " a2=" + hex8(boot_args[2]) +
                    " a3=" + hex8(boot_args[3]) + " sp=" + hex8(sp) + " status=10000000 length=" +
                    hex8(static_cast<uint32_t>(kernel.size())) + " sum=" + hex8(fnv1a(kernel)) + "\n";
        wire = run_qemu(dir + "/raw", c.entry, 30, &status);
        EXPECT_EQ(status, 0) << "qemu should exit through the kernel's reset";
    } else {
        if (c.expected == outcome::bad_properties)
            expected += "Incorrect LZMA stream properties!\n\r" + halted;
        else
            expected += decoding + "failed, data error!\n\r" + halted;
        // A halt is a loop: the run ends only at the time-out.
        wire = run_qemu(dir + "/raw", c.entry, 3, &status);
        // 124 is the status timeout returns when it had to stop the command. An early exit or a
        // reset would give another one.
        EXPECT_EQ(status, 124) << "the loader should still be halted at the time-out";
    }
    EXPECT_EQ(wire, expected);
}

// Images the loader could not run are refused when they are built.
TEST(BootImageTool, RefusesImagesOutsideTheMemoryMap)
{
    std::string dir = make_temp_dir();
    // 0x82000000 - 0x80001000 = 0x1FFF000, the largest kernel that still ends below the run
    // address.
    const uint64_t room = run_base - low_entry;
    struct row {
        const char *name;
        bytes input;
        bool stream;
        int status;
        const char *message;
    };
    bytes too_big(room + 1, 0);
    bytes largest(room, 0);
    // The last row pins the boundary from the other side: exactly room bytes must be accepted. Its
    // empty message is found in any log, so only the status and the output file are checked there.
    const row rows[] = {
        {"kernel one byte too large", too_big, false, 1, "must end below the loader's run address"},
        {"stream shorter than its header", bytes(12, 0x5D), true, 1, "shorter than an LZMA header"},
        {"raw image reaching the run region", too_big, true, 1, "would overlap the loader's run address"},
        {"largest kernel", largest, false, 0, ""},
    };
    for (const row &r : rows) {
        write_file(dir + "/in", r.input);
        std::vector<std::string> argv = {LOADER_MKBOOTIMAGE, "--variant", "malta"};
        if (r.stream)
            argv.push_back("--stream");
        argv.insert(argv.end(), {dir + "/in", dir + "/out.elf"});
        std::string log;
        EXPECT_EQ(run_command(argv, &log), r.status) << r.name << ": " << log;
        EXPECT_NE(log.find(r.message), std::string::npos) << r.name << ": " << log;
        // The output file must exist exactly when the tool succeeded, so a refusal may not leave
        // one behind.
        EXPECT_EQ(access((dir + "/out.elf").c_str(), F_OK) == 0, r.status == 0) << r.name;
        // Removed in each round, or the file from one row would be mistaken for output of the
        // next.
        remove_tree(dir + "/out.elf");
    }
    remove_tree(dir);
}

// The names become part of the test names, so each must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Loader, Boot, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<boot_case> &i) { return std::string(i.param.name); });

} // namespace
