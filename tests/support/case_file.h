// SPDX-License-Identifier: Apache-2.0
// Case files under tests/data/: the bytes of a protocol scenario written out where a reader
// sees them, apart from the code under test. One file per scenario:
//
//   # a comment; blank lines are skipped
//   name = item item ...     a definition in the file's head, shared by every case
//   case WHAT                starts a case; the definitions after it are its own and
//                            stand before the head's
//
// A value is its items' bytes in order:
//   "text"      the characters, with \0 \n \r \t \\ \" and \xHH
//   u32:N       N as 4 bytes, little-endian (decimal, or hexadecimal with 0x)
//   zero:N      N zero bytes
//   fill:N:HH   N bytes of the value HH (hexadecimal)
//   hex:HH...   the bytes the hexadecimal digits spell
//   total32     the length of the whole value, 4 bytes little-endian (a frame's prefix)
//   NAME        another definition: the case's, the head's, or one the test gives
// A definition read as a number (number()) is a decimal or 0x-hexadecimal integer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vtapa::test {

using Bytes = std::vector<std::uint8_t>;
// The values a test supplies for names a case file leaves to it.
using Given = std::map<std::string, Bytes>;

class CaseFile {
  public:
    struct Case {
        std::string what;
        std::map<std::string, std::string> definitions;
    };

    // Reads tests/data/<name>; a file that does not read or parse fails the test.
    static CaseFile load(const std::string& name);

    const std::vector<Case>& cases() const { return cases_; }
    // The case named what; a missing one fails the test (and gives an empty case).
    const Case& get(const std::string& what) const;

    // The bytes of a definition of the head, or of a case (whose own definitions come
    // first). An unknown name or a malformed item fails the test and gives no bytes.
    Bytes bytes(const std::string& name, const Given& given = {}) const;
    Bytes bytes(const Case& c, const std::string& name, const Given& given = {}) const;
    long long number(const std::string& name) const;
    long long number(const Case& c, const std::string& name) const;
    bool has(const Case& c, const std::string& name) const;
    // A definition's bytes as text.
    std::string text(const std::string& name, const Given& given = {}) const;

  private:
    const std::string* find(const Case* c, const std::string& name) const;
    Bytes evaluate(const Case* c, const std::string& name, const Given& given, int depth) const;
    long long number(const Case* c, const std::string& name) const;

    std::string name_;
    std::map<std::string, std::string> head_;
    std::vector<Case> cases_;
};

}  // namespace vtapa::test
