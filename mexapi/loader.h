#pragma once

// Opens a built module by file name and calls its mexFunction inside the
// stand-in host, the way a host does.

#include <string>

#include "mexhost.h"

// The module's mexFunction, or null with the reason in error. The module stays
// loaded for the life of the process, as a host keeps it.
mexFunctionPtr mexload(const std::string &path, std::string *error);

struct MexOutcome {
    bool raised = false;  // the module raised an error through mexErrMsgTxt
    std::string message;  // its text
    long created = 0;     // arrays the host made during the call
};

// plhs must offer at least max(nlhs, 1) slots, as a host's does.
MexOutcome mexcall(mexFunctionPtr fn, int nlhs, mxArray *plhs[], int nrhs,
                   const mxArray *prhs[]);
