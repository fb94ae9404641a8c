/*
 * Finds, opens and binds module libraries through the dynamic loader. bindOperationAddress gets
 * the handle from loadModule, which looks in moduleFolder, and then looks up the name that
 * operationSymbol builds.
 */
#include "platform/moduleHost.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace pelk::vum::dak::platform {

std::string moduleFolder() {
    // The address of this very function leads the loader to the library file that contains it.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || !info.dli_fname)
        throw Error("cannot find the module folder");
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void* loadModule(const std::string& dottedName) {
    static std::mutex m;
    static std::map<std::string, void*> loaded;
    // Held across dlopen, so two threads cannot load one name at once; code that runs during the
    // load must not call loadModule.
    std::lock_guard<std::mutex> lock(m);
    if (auto it = loaded.find(dottedName); it != loaded.end()) return it->second;
    const std::string file = moduleFolder() + "/" + dottedName + ".so";
    // RTLD_NOW makes unresolved functions fail here, not at their first call.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char* err = ::dlerror();
        throw Error("cannot load module " + dottedName + ": " + (err ? err : "unknown error"));
    }
    // Only a success is kept, so a failed load is tried again.
    loaded[dottedName] = handle;
    return handle;
}

std::string operationSymbol(const std::string& dottedName, const std::string& operation) {
    std::string sym = dottedName;
    for (char& c : sym)
        if (c == '.') c = '_';
    return sym + "__" + operation;
}

void* bindOperationAddress(const std::string& dottedName, const std::string& operation) {
    void* handle = loadModule(dottedName);
    ::dlerror();
    void* sym = ::dlsym(handle, operationSymbol(dottedName, operation).c_str());
    if (!sym) throw Error("module " + dottedName + " has no operation " + operation);
    return sym;
}

}  // namespace pelk::vum::dak::platform
