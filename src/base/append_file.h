// SPDX-License-Identifier: Apache-2.0
// A file that lines are added to at its end, such as a server's log: opened for appending,
// created with the caller's mode when missing and never truncated, following the link an
// operator names. Unlike the files of the file layer it may be a FIFO or a terminal, whose
// reader may be slow or absent: a FIFO nobody reads is refused when it is opened, and a
// writer that must not wait for ever on a full one is told when to give up.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_layer.h"

namespace vtapa {

class AppendFile {
  public:
    // nullopt (errno set) when path cannot be opened for appending (ENXIO: a FIFO that no one
    // reads).
    static std::optional<AppendFile> open(const std::string& path, FileMode mode);
    // The process's standard error; it stays open when its owner goes.
    static AppendFile standard_error();

    // Appends all of text. A sink that has no room for now (a full pipe) is waited for; once
    // give_up is set, a wait of patience without room ends the append. False when text was not
    // written whole.
    bool append(std::string_view text, const std::atomic<bool>& give_up,
                std::chrono::milliseconds patience);

  private:
    AppendFile(UniqueFd owned, int fd) : owned_(std::move(owned)), fd_(fd) {}
    UniqueFd owned_;  // empty for standard error
    int fd_;
};

}  // namespace vtapa
