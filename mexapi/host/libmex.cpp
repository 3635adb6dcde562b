// Stand-in for the host's extension library. mexErrMsgTxt leaves the module by
// longjmp back to the frame of mexhostCall, as a C host does: modules need no
// C++ runtime for it, and they hold nothing that would need unwinding.

#include <cstdarg>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mexhost.h"

namespace {

struct Call {
    std::jmp_buf back;
    char *message;
    size_t size;
};

thread_local Call *current = nullptr;
thread_local char lastid[128] = "";

[[noreturn]] void leave(const char *message)
{
    Call *call = current;
    if (!call) {
        std::fprintf(stderr, "error raised outside a module call: %s\n", message);
        std::abort();
    }
    if (call->size) {
        std::strncpy(call->message, message, call->size - 1);
        call->message[call->size - 1] = '\0';
    }
    std::longjmp(call->back, 1);
}

}  // namespace

extern "C" {

void mexErrMsgIdAndTxt(const char *identifier, const char *format, ...)
{
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::strncpy(lastid, identifier, sizeof lastid - 1);
    lastid[sizeof lastid - 1] = '\0';
    leave(message);
}

void mexErrMsgTxt(const char *message)
{
    lastid[0] = '\0';
    leave(message);
}

const char *mexhostErrorId(void) { return lastid; }

int mexhostCall(mexFunctionPtr fn, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[],
                char *message, size_t size)
{
    Call call;
    call.message = message;
    call.size = size;
    Call *const outer = current;
    current = &call;
    if (setjmp(call.back) != 0) {
        current = outer;
        return 1;
    }
    fn(nlhs, plhs, nrhs, prhs);
    current = outer;
    return 0;
}

}  // extern "C"
