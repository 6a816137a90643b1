// SPDX-License-Identifier: Apache-2.0
// Standard input and output made ready for the native-messaging framing: the replies get a
// descriptor of their own and standard output is turned to standard error, so that nothing
// else that prints can break a frame; both descriptors carry bytes as they are (binary mode
// on Windows, where the C library would otherwise turn "\n" into "\r\n" and stop reading at
// ^Z); and a browser that goes away, closing the pipe, does not end the host.
#pragma once

namespace vtapa::tool {

class HostStreams {
  public:
    HostStreams();
    ~HostStreams();
    HostStreams(const HostStreams&) = delete;
    HostStreams& operator=(const HostStreams&) = delete;

    bool ready() const { return replies_ >= 0; }
    int requests() const { return requests_; }
    int replies() const { return replies_; }

  private:
    int requests_ = 0;
    int replies_ = -1;
};

}  // namespace vtapa::tool
