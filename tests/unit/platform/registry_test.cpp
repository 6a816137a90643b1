// SPDX-License-Identifier: Apache-2.0
// The registry over the hive file: value types, names, buffers, access, a hive that cannot
// be read, what a rewrite keeps, and two processes writing at once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hive.h"
#include "platform/win32.h"
#include "test_support.h"

namespace {

using vtapa::test::IsolatedUser;
using vtapa::test::read_all;
using vtapa::test::write_text;

// Drives the Reg* calls against a hive kept as a text file and checks both what the calls return
// and what the file then holds. A test usually starts with an IsolatedUser, whose hive() gives the
// file's path, then opens a Key on kKey and works through it; the fixture must be declared first
// so that the handle is closed before the fixture ends. Many tests read the file back with
// file_text or vtapa::hive::parse, because a round trip through handles alone would not show how a
// value was written. Others write the file first and open the key afterwards.
constexpr const char* kKey = "Software\\Kestrelmont\\Vantorell";

std::string file_text(const std::string& path) {
    auto bytes = read_all(path);
    return std::string(bytes.begin(), bytes.end());
}

// An open key, closed at the end of the test.
class Key {
  public:
    // A failed open is only recorded, not asserted, because several tests expect one; a test that
    // needs the key must check status() before using it.
    explicit Key(REGSAM access, const char* path = kKey) {
        status_ = RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr, &key_,
                                  &disposition_);
    }
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    LONG status() const { return status_; }
    DWORD disposition() const { return disposition_; }

    // The stored length is the vector's size and no terminator is added, so an empty vector stores
    // a value of zero bytes and a REG_SZ can be stored without its NUL.
    LONG set(const char* name, DWORD type, const std::vector<std::uint8_t>& data) const {
        return RegSetValueExA(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
    }
    LONG set_text(const char* name, const std::string& text) const {
        return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
    // The four bytes are taken from memory as they lie, so the tests that expect 0x2141 back as 41
    // 21 00 00 rely on a little-endian machine.
    LONG set_dword(const char* name, DWORD v) const {
        return RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    }
    // The value's type and bytes; status in *status.
    std::vector<std::uint8_t> get(const char* name, DWORD* type, LONG* status) const {
        std::vector<std::uint8_t> data(1 << 16);
        DWORD size = static_cast<DWORD>(data.size());
        *status = RegQueryValueExA(key_, name, nullptr, type, data.data(), &size);
        // A failed query also gives an empty vector, so a caller has to look at *status to tell a
        // failure from a value of no bytes.
        data.resize(*status == ERROR_SUCCESS ? size : 0);
        return data;
    }

  private:
    HKEY key_ = nullptr;
    LONG status_ = -1;
    DWORD disposition_ = 0;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}
// The bytes a REG_SZ is expected to hold, final NUL included: "default" becomes 8 bytes, the same
// form set_text stores.
std::vector<std::uint8_t> text_value(const std::string& s) {
    auto v = bytes_of(s);
    v.push_back(0);
    return v;
}

TEST(Registry, ValuesOfTheThreeTypesRoundTripThroughTheFile) {
    IsolatedUser user;
    std::vector<std::uint8_t> binary(100);
    // The cast keeps the low 8 bits: index 36 gives 252 and index 37 gives 259, stored as 3. The
    // first four are 00, 07, 0e, 15, which the text check below looks for.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i * 7);
    {
        Key key(KEY_READ | KEY_WRITE);
        ASSERT_EQ(key.status(), ERROR_SUCCESS);
        EXPECT_EQ(key.disposition(), REG_CREATED_NEW_KEY);
        ASSERT_EQ(key.set("cache", REG_BINARY, binary), ERROR_SUCCESS);
        ASSERT_EQ(key.set_dword("flags", 0x2141), ERROR_SUCCESS);
        ASSERT_EQ(key.set_text("name", "quote \" back \\ end"), ERROR_SUCCESS);
        // A value of no bytes must stay a value: it is written as "hex:" with nothing after it and
        // read back with ERROR_SUCCESS.
        ASSERT_EQ(key.set("empty", REG_BINARY, {}), ERROR_SUCCESS);
    }
    // A new handle reads the file again.
    Key key(KEY_READ);
    EXPECT_EQ(key.disposition(), REG_OPENED_EXISTING_KEY);
    DWORD type = 0;
    LONG status = 0;
    EXPECT_EQ(key.get("cache", &type, &status), binary);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(key.get("flags", &type, &status), (std::vector<std::uint8_t>{0x41, 0x21, 0, 0}));
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(key.get("name", &type, &status), text_value("quote \" back \\ end"));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_TRUE(key.get("empty", &type, &status).empty());
    EXPECT_EQ(status, ERROR_SUCCESS);

    // The text is what the registry editor exports: header, parent keys, CRLF, hex lines
    // wrapped at 80 columns with indented continuations.
    std::string text = file_text(user.hive());
    EXPECT_EQ(text.rfind("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\n[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n"
                        "\"cache\"=hex:00,07,0e,15,"),
              std::string::npos);
    EXPECT_NE(text.find("\"flags\"=dword:00002141\r\n\"name\"=\"quote \\\" back \\\\ end\"\r\n"
                        "\"empty\"=hex:\r\n\r\n"),
              std::string::npos);
    std::size_t start = 0, lines = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
        EXPECT_LE(end - start, 80u);
        EXPECT_EQ(text.find('\n', start), end + 1) << "no bare LF";
        if (text.compare(start, 2, "  ") == 0) {
            ++lines;
            // The two characters before start are the previous line's CRLF, so start - 3 is its
            // last character, the backslash that announces a continuation.
            EXPECT_EQ(text[start - 3], '\\');
        }
        start = end + 2;
    }
    // After the 12 characters of "cache"=hex: a line has room for 22 bytes at three characters
    // each plus the backslash, 79 in all. An indented line takes 25, so four lines hold 22 + 75 =
    // 97 and the last 3 go on a fifth, the fourth continuation.
    EXPECT_EQ(lines, 4u);  // 100 bytes take five lines
}

TEST(Registry, ReadsRegistryEditorTextWithLfAndContinuations) {
    IsolatedUser user;
    write_text(user.hive(),
               "REGEDIT4\n\n; exported by hand\n"
               "[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\n"
               "\"cache\"=hex:01,02,\\\n"
               "    03,04,\\\n"
               "  05\n"
               "\"Flags\"=DWORD:0000ABCD\n"
               "@=\"default\"\n"
               "\"wide\"=hex(7):61,00,00,00\n");
    Key key(KEY_READ);
    DWORD type = 0;
    LONG status = 0;
    EXPECT_EQ(key.get("cache", &type, &status), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    // The lookup name differs in case from the file's Flags, and 0000ABCD comes back low byte
    // first.
    EXPECT_EQ(key.get("flags", &type, &status), (std::vector<std::uint8_t>{0xCD, 0xAB, 0, 0}));
    EXPECT_EQ(key.get(nullptr, &type, &status), text_value("default"));
    EXPECT_EQ(key.get("", &type, &status), text_value("default"));
    EXPECT_EQ(key.get("wide", &type, &status), (std::vector<std::uint8_t>{0x61, 0, 0, 0}));
    EXPECT_EQ(type, REG_MULTI_SZ);
}

TEST(Registry, KeyAndValueNamesIgnoreCaseAndKeepTheFirstWrittenCase) {
    IsolatedUser user;
    {
        Key key(KEY_WRITE, "Software\\Kestrelmont\\Vantorell");
        ASSERT_EQ(key.set_dword("Flags", 1), ERROR_SUCCESS);
    }
    // Every element differs in case from the path above, yet the existing key must be found rather
    // than a second one made.
    Key other(KEY_READ | KEY_WRITE, "SOFTWARE\\kestrelmont\\VANTORELL");
    ASSERT_EQ(other.status(), ERROR_SUCCESS);
    EXPECT_EQ(other.disposition(), REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(other.set_dword("FLAGS", 2), ERROR_SUCCESS);
    DWORD type = 0;
    LONG status = 0;
    EXPECT_EQ(other.get("flags", &type, &status), (std::vector<std::uint8_t>{2, 0, 0, 0}));

    std::string text = file_text(user.hive());
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n"
                        "\"Flags\"=dword:00000002\r\n\r\n"),
              std::string::npos)
        << text;
    // find() is case-sensitive, so these two checks show that the later spellings never reached
    // the file.
    EXPECT_EQ(text.find("SOFTWARE"), std::string::npos);
    EXPECT_EQ(text.find("FLAGS"), std::string::npos);
}

TEST(Registry, QueryFollowsTheWindowsBufferRules) {
    IsolatedUser user;
    Key key(KEY_READ | KEY_WRITE);
    ASSERT_EQ(key.set_text("text", "abcdef"), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    // No buffer: the size, with the text's NUL.
    EXPECT_EQ(RegQueryValueExA(key.get(), "text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, REG_SZ);

    // Too small: ERROR_MORE_DATA with the size needed; the buffer is left alone.
    char small[4] = {'x', 'x', 'x', 'x'};
    // The size is both input and output: the call before left 7 in it, which would claim more room
    // than small has.
    size = sizeof small;
    // Cleared so that the check below shows the failing call itself set the type.
    type = 0;
    EXPECT_EQ(
        RegQueryValueExA(key.get(), "text", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
        ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(small, 4), "xxxx");

    char exact[7];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key.get(), "text", nullptr, nullptr, reinterpret_cast<BYTE*>(exact),
                               &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(exact, "abcdef");

    // A buffer without a size is refused; a missing value is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(RegQueryValueExA(key.get(), "text", nullptr, nullptr, reinterpret_cast<BYTE*>(exact),
                               nullptr),
              ERROR_INVALID_PARAMETER);
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExA(key.get(), "absent", nullptr, &type, reinterpret_cast<BYTE*>(exact),
                               &size),
              ERROR_FILE_NOT_FOUND);
}

TEST(Registry, AccessMaskOfTheHandleIsEnforced) {
    IsolatedUser user;
    {
        Key writer(KEY_READ | KEY_WRITE);
        ASSERT_EQ(writer.set_dword("flags", 1), ERROR_SUCCESS);
    }
    // This handle stays open while another deletes the value, so the last query through it shows
    // that it sees the hive's current state and no copy from when it was opened.
    Key reader(KEY_READ);
    EXPECT_EQ(reader.set_dword("flags", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(reader.get(), "flags"), ERROR_ACCESS_DENIED);

    Key writer(KEY_WRITE);
    DWORD type = 0;
    LONG status = 0;
    // KEY_WRITE does not include the right to query; only the status matters here, so the bytes
    // are ignored.
    writer.get("flags", &type, &status);
    EXPECT_EQ(status, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(writer.get(), "flags"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(writer.get(), "flags"), ERROR_FILE_NOT_FOUND);
    reader.get("flags", &type, &status);
    EXPECT_EQ(status, ERROR_FILE_NOT_FOUND);

    // Closed and made-up handles are refused.
    HKEY closed = nullptr;
    // A bare handle, because Key's destructor would close it a second time.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ, nullptr, &closed,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // The handle was passed by value, so closed still holds the old one and can be tried again.
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(closed, "flags", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
}

TEST(Registry, EnumeratesValuesInFileOrder) {
    IsolatedUser user;
    Key key(KEY_READ | KEY_WRITE);
    ASSERT_EQ(key.set_dword("zeta", 1), ERROR_SUCCESS);
    ASSERT_EQ(key.set_text("alpha", "a"), ERROR_SUCCESS);
    ASSERT_EQ(key.set("mid", REG_BINARY, {9, 8}), ERROR_SUCCESS);
    ASSERT_EQ(key.set_dword("zeta", 3), ERROR_SUCCESS);  // keeps its place

    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[32];
        // Both sizes are overwritten by the call with the lengths found, so they must be set to
        // the full room on each pass.
        DWORD name_size = sizeof name, type = 0;
        BYTE data[16];
        DWORD data_size = sizeof data;
        LONG status =
            RegEnumValueA(key.get(), i, name, &name_size, nullptr, &type, data, &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        EXPECT_EQ(name_size, std::strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "mid"}));

    char tiny[3];
    DWORD tiny_size = sizeof tiny;
    EXPECT_EQ(RegEnumValueA(key.get(), 1, tiny, &tiny_size, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
}

// Hives the layer cannot read in full: what parsed is readable, nothing is written.
TEST(Registry, HiveThatCannotBeParsedIsNeverOverwritten) {
    // A well-formed key whose value 7 must stay readable in each of the hives below, whether the
    // fault comes before it or after it.
    const std::string good =
        "[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n\"flags\"=dword:00000007\r\n";
    const std::vector<std::string> broken = {
        "REGEDIT4\r\n\r\n" + good + "\"bad\"=hex:0g\r\n",
        "REGEDIT4\r\n\r\n" + good + "this is no value\r\n",
        "REGEDIT4\r\n\r\n" + good + "\"cut\"=\"no end quote\r\n",
        "REGEDIT4\r\n\r\n" + good + "\"gone\"=-\r\n",
        "REGEDIT4\r\n\r\n" + good + "[-HKEY_CURRENT_USER\\Software\\Other]\r\n",
        "REGEDIT4\r\n\r\n" + good + "\"dw\"=dword:123456789\r\n",
        "REGEDIT4\r\n\r\n\"orphan\"=dword:00000001\r\n" + good,
        "Windows Registry Editor Version 5.00\r\n\r\n" + good,
        good,  // no header
    };
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        IsolatedUser user;
        write_text(user.hive(), text);
        {
            Key key(KEY_READ | KEY_WRITE);
            ASSERT_EQ(key.status(), ERROR_SUCCESS);  // the key parsed: opening needs no write
            DWORD type = 0;
            LONG status = 0;
            EXPECT_EQ(key.get("flags", &type, &status), (std::vector<std::uint8_t>{7, 0, 0, 0}));
            // Setting an existing value, adding one and deleting one each need a rewrite, which
            // would drop the text that did not parse, so all three are refused.
            EXPECT_EQ(key.set_dword("flags", 8), ERROR_BADDB);
            EXPECT_EQ(key.set_dword("new", 1), ERROR_BADDB);
            EXPECT_EQ(RegDeleteValueA(key.get(), "flags"), ERROR_BADDB);
        }
        // This key is not in the hive, so opening it would mean creating it, and that needs a
        // write.
        Key missing(KEY_READ, "Software\\Elsewhere");
        EXPECT_EQ(missing.status(), ERROR_BADDB);
        EXPECT_EQ(file_text(user.hive()), text);
    }
}

TEST(Registry, HiveLargerThanTheLimitIsRefused) {
    IsolatedUser user;
    write_text(user.hive(),
               "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n");
    // Zeros pad the file to 17 MiB, or 17825792 bytes, after a key that is itself well formed.
    // Unlike the hives above, not even that key can be opened.
    ASSERT_EQ(::truncate(user.hive().c_str(), 17 << 20), 0);  // sparse: cheap to make
    Key key(KEY_READ);
    EXPECT_EQ(key.status(), ERROR_BADDB);
    EXPECT_EQ(std::filesystem::file_size(user.hive()), std::uintmax_t(17) << 20);
}

// A rewrite keeps values of every type and keys the library never opens, byte for byte.
TEST(Registry, RewriteKeepsOtherTypesAndOtherKeys) {
    IsolatedUser user;
    const std::string before =
        "REGEDIT4\r\n\r\n"
        "[HKEY_CURRENT_USER\\Software\\Other Vendor\\Tool]\r\n"
        "@=\"default text\"\r\n"
        "\"expand\"=hex(2):25,00,41,00,00,00\r\n"
        "\"multi\"=hex(7):61,00,62,00,00,00\r\n"
        "\"qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
        "\"none\"=hex(0):\r\n"
        "\"odd type\"=hex(12345):ff\r\n"
        "\"raw sz\"=hex(1):61,62\r\n"
        "\"short dword\"=hex(4):01,02\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\Kestrelmont\\Vantorell]\r\n"
        "\"keep\"=\"x\"\r\n"
        "\r\n";
    write_text(user.hive(), before);
    auto parsed_before = vtapa::hive::parse(before);
    ASSERT_TRUE(parsed_before.complete);
    {
        Key key(KEY_READ | KEY_WRITE);
        ASSERT_EQ(key.set_dword("flags", 0x2141), ERROR_SUCCESS);
    }
    std::string after = file_text(user.hive());
    // The other key's text is unchanged; the library's key gained one line.
    EXPECT_EQ(after.substr(0, before.find("[HKEY_CURRENT_USER\\Software\\Kestrelmont")),
              before.substr(0, before.find("[HKEY_CURRENT_USER\\Software\\Kestrelmont")));
    auto parsed_after = vtapa::hive::parse(after);
    ASSERT_TRUE(parsed_after.complete);
    ASSERT_GE(parsed_after.keys.size(), 2u);
    // The tool's key stands first in the file, before and after; the ASSERT on the sizes keeps the
    // loop within both vectors.
    const auto& tool = parsed_after.keys[0];
    ASSERT_EQ(tool.values.size(), parsed_before.keys[0].values.size());
    for (std::size_t i = 0; i < tool.values.size(); ++i) {
        EXPECT_EQ(tool.values[i].name, parsed_before.keys[0].values[i].name);
        EXPECT_EQ(tool.values[i].type, parsed_before.keys[0].values[i].type);
        EXPECT_EQ(tool.values[i].data, parsed_before.keys[0].values[i].data);
    }
    EXPECT_NE(after.find("\"keep\"=\"x\"\r\n\"flags\"=dword:00002141\r\n"), std::string::npos);

    // Values the quoted or dword forms cannot carry exactly come back as they went in.
    Key key(KEY_READ | KEY_WRITE);
    // Quoted text has no way to show a NUL in the middle, a missing final NUL or no bytes at all,
    // and a line feed would break the line; dword: holds exactly four bytes. The last entry takes
    // the largest type number a DWORD can hold.
    const std::vector<std::pair<DWORD, std::vector<std::uint8_t>>> awkward = {
        {REG_SZ, {'a', 0, 'b', 0}},    {REG_SZ, {'n', 'o', 'n', 'u', 'l'}},
        {REG_SZ, {'l', '\n', 'f', 0}}, {REG_SZ, {}},
        {REG_DWORD, {1, 2, 3, 4, 5}},  {REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0xFFFFFFFFu, {0x00, 0xFF}},
    };
    // All are written before any is read, so the earlier ones also have to survive the rewrites
    // made for the later ones.
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        std::string name = "awkward" + std::to_string(i);
        ASSERT_EQ(key.set(name.c_str(), awkward[i].first, awkward[i].second), ERROR_SUCCESS);
    }
    for (std::size_t i = 0; i < awkward.size(); ++i) {
        std::string name = "awkward" + std::to_string(i);
        DWORD type = 0;
        LONG status = 0;
        EXPECT_EQ(key.get(name.c_str(), &type, &status), awkward[i].second) << name;
        EXPECT_EQ(type, awkward[i].first) << name;
    }
    EXPECT_TRUE(vtapa::hive::parse(file_text(user.hive())).complete);
}

TEST(Registry, NamesTheTextCannotHoldAreRefused) {
    IsolatedUser user;
    Key key(KEY_READ | KEY_WRITE);
    EXPECT_EQ(key.set_dword("line\nbreak", 1), ERROR_INVALID_PARAMETER);
    // An empty element in the middle, an empty one at the start, and a ] that would look like the
    // end of the key's bracketed line.
    for (const char* path : {"Software\\\\Double", "\\Leading", "Software\\Close]Bracket"}) {
        Key bad(KEY_READ, path);
        EXPECT_EQ(bad.status(), ERROR_INVALID_PARAMETER) << path;
    }
    EXPECT_TRUE(vtapa::hive::parse(file_text(user.hive())).complete);
}

// Two processes each write 200 values of their own at once; every value is in the hive.
TEST(Registry, ConcurrentProcessesLoseNoValues) {
    IsolatedUser user;
    constexpr int kPerProcess = 200;
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        // Both children start before this process opens a key, so no handle is shared between
        // them.
        children[p] = ::fork();
        ASSERT_GE(children[p], 0);
        if (children[p] == 0) {
            // A bare handle, since _exit runs no destructors and a Key would not be closed. The
            // exit codes 10 and 11 tell the parent whether the open or a set failed.
            HKEY key = nullptr;
            if (RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                                nullptr) != ERROR_SUCCESS)
                ::_exit(10);
            for (int i = 0; i < kPerProcess; ++i) {
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                // With 200 values each, the 1000 keeps the two ranges apart: p0_5 holds 5 and p1_5
                // holds 1005.
                DWORD v = static_cast<DWORD>(p * 1000 + i);
                if (RegSetValueExA(key, name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&v), 4) != ERROR_SUCCESS)
                    ::_exit(11);
            }
            RegCloseKey(key);
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Opened after both children have ended, so every write is finished before the values are
    // checked.
    Key key(KEY_READ);
    for (int p = 0; p < 2; ++p) {
        for (int i = 0; i < kPerProcess; ++i) {
            std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
            DWORD v = 0, size = 4;
            ASSERT_EQ(RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&v), &size),
                      ERROR_SUCCESS)
                << name;
            EXPECT_EQ(v, static_cast<DWORD>(p * 1000 + i));
        }
    }
}

// Without VTAPA_HKCU the hive is found under XDG_CONFIG_HOME, and without that under .config in
// HOME. The test makes neither folder itself; opening a key has to create the folders and the
// file.
TEST(Registry, HivePathFollowsTheEnvironment) {
    vtapa::test::TempDir dir;
    vtapa::test::ScopedEnv no_hkcu("VTAPA_HKCU", std::nullopt);
    vtapa::test::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "/config");
    {
        Key key(KEY_WRITE);
        ASSERT_EQ(key.status(), ERROR_SUCCESS);
    }
    EXPECT_TRUE(vtapa::test::file_exists(dir.path() + "/config/vtapa/hkcu.reg"));

    vtapa::test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    vtapa::test::ScopedEnv home("HOME", dir.path() + "/home");
    {
        Key key(KEY_WRITE);
        ASSERT_EQ(key.status(), ERROR_SUCCESS);
    }
    EXPECT_TRUE(vtapa::test::file_exists(dir.path() + "/home/.config/vtapa/hkcu.reg"));
}

}  // namespace
