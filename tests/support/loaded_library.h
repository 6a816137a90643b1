// SPDX-License-Identifier: Apache-2.0
// A copy of libvtapa.so placed in a folder of the test's own and loaded from there, so the
// library's own folder (where it finds "sudatcfg.ktd" and "intrakey.ktd") is that folder.
#pragma once

#include <string>

#include "vtapa/vtapa.h"

namespace vtapa::test {

class LoadedLibrary {
  public:
    // Copies the built library into folder and loads it; throws when that fails.
    explicit LoadedLibrary(const std::string& folder);
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    const std::string& file() const { return file_; }

    KTApaVersionInfo (*KTApaVersion)(void);
    int (*KTApaThreadInit)(void);
    void (*KTApaThreadClean)(void);
    void (*KTApaThreadFree)(void);
    int (*KTApaGenerate)(void);
    int (*KTApaRegister2)(const char*, char*, char*);
    int (*KTApaRegister)(const char*);
    int (*KTApaAuthenticate2)(const char*, char*, char*);
    int (*KTApaAuthenticate)(const char*);
    int (*KTP2GAuthenticate2)(const char*, char*, char*);
    int (*KTP2GAuthenticate)(const char*);
    int (*KTApaUpdate)(void);
    unsigned int (*GetLastError)(void);
    void (*SetLastError)(unsigned int);

  private:
    void* handle_ = nullptr;
    std::string file_;
};

}  // namespace vtapa::test
