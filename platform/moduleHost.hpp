// The module host: every module is a shared library named after its dotted
// name ("pelk.vum.dak.dak" is pelk.vum.dak.dak.so), kept in one folder. A
// module links the modules it loads, so the dynamic linker loads them first
// and binds their operations by name. Operations reached at run time are
// exported as C symbols named "<dotted name with _ for .>__<operation>".
#pragma once

#include <string>

#include "platform/record.hpp"

namespace pelk::vum::dak::platform {

// The folder that holds the module libraries (where this library lies).
std::string moduleFolder();

// Loads a module by its dotted name (once; later calls give the same handle).
// Throws Error with the loader's message when it cannot be loaded.
void* loadModule(const std::string& dottedName);

// The exported symbol name of an operation of a module.
std::string operationSymbol(const std::string& dottedName, const std::string& operation);

// Loads the module when needed and binds one of its operations by name.
void* bindOperationAddress(const std::string& dottedName, const std::string& operation);

template <class Fn>
Fn* bindOperation(const std::string& dottedName, const std::string& operation) {
    return reinterpret_cast<Fn*>(bindOperationAddress(dottedName, operation));
}

}  // namespace pelk::vum::dak::platform
