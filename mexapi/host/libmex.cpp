// Stand-in for the host's extension library. mexErrMsgTxt leaves the module by
// longjmp back to the frame of mexhostCall, as a C host does: modules need no
// C++ runtime for it, and they hold nothing that would need unwinding.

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

}  // namespace

extern "C" {

void mexErrMsgTxt(const char *message)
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
