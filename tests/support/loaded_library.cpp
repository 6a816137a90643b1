// SPDX-License-Identifier: Apache-2.0
#include "loaded_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

namespace vtapa::test {

namespace {
// F is deduced from the member passed as fn, so the signature comes from the class declaration;
// dlsym matches the name alone.
template <typename F>
void resolve(void* handle, const char* name, F& fn) {
    void* sym = ::dlsym(handle, name);
    if (!sym) throw std::runtime_error(std::string("missing export ") + name);
    fn = reinterpret_cast<F>(sym);
}
}  // namespace

LoadedLibrary::LoadedLibrary(const std::string& folder) {
    file_ = folder + "/libvtapa.so";
    std::filesystem::copy_file(VTAPA_LIBRARY_FILE, file_,
                               std::filesystem::copy_options::overwrite_existing);
    // RTLD_NOW makes an unresolved symbol fail here and not at some later call; RTLD_LOCAL keeps
    // these exports out of the symbol lookups of libraries loaded afterwards.
    handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    resolve(handle_, "KTApaVersion", KTApaVersion);
    resolve(handle_, "KTApaThreadInit", KTApaThreadInit);
    resolve(handle_, "KTApaThreadClean", KTApaThreadClean);
    resolve(handle_, "KTApaThreadFree", KTApaThreadFree);
    resolve(handle_, "KTApaGenerate", KTApaGenerate);
    resolve(handle_, "KTApaRegister2", KTApaRegister2);
    resolve(handle_, "KTApaRegister", KTApaRegister);
    resolve(handle_, "KTApaAuthenticate2", KTApaAuthenticate2);
    resolve(handle_, "KTApaAuthenticate", KTApaAuthenticate);
    resolve(handle_, "KTP2GAuthenticate2", KTP2GAuthenticate2);
    resolve(handle_, "KTP2GAuthenticate", KTP2GAuthenticate);
    resolve(handle_, "KTApaUpdate", KTApaUpdate);
    resolve(handle_, "GetLastError", GetLastError);
    resolve(handle_, "SetLastError", SetLastError);
}

LoadedLibrary::~LoadedLibrary() {
    if (handle_) ::dlclose(handle_);
}

}  // namespace vtapa::test
