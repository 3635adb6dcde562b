/*
 * Turns a module file into a callable entry point, then runs it with errors and array creation
 * reported as plain values. mexload's pointer is passed to mexcall, which does not test it for
 * null.
 */
#include "loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

mexFunctionPtr mexload(const std::string &path, std::string *error)
{
#ifdef _WIN32
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        if (error) *error = "cannot load " + path + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    auto fn = reinterpret_cast<mexFunctionPtr>(
        reinterpret_cast<void *>(GetProcAddress(module, "mexFunction")));
#else
    // RTLD_NOW makes an unresolved symbol fail here, not midway through a call.
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        if (error) *error = dlerror();
        return nullptr;
    }
    auto fn = reinterpret_cast<mexFunctionPtr>(dlsym(module, "mexFunction"));
#endif
    if (!fn && error) *error = path + " exports no mexFunction";
    return fn;
}

MexOutcome mexcall(mexFunctionPtr fn, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    MexOutcome outcome;
    char message[1024] = "";
    // The count is a running total for this thread, so the call's share is a difference.
    const long before = mxhostArraysCreated();
    outcome.raised = mexhostCall(fn, nlhs, plhs, nrhs, prhs, message, sizeof message) != 0;
    outcome.created = mxhostArraysCreated() - before;
    if (outcome.raised) outcome.message = message;
    return outcome;
}
