/*
 * Builds 1 x 1 arrays holding a value converted to the requested class, and loads modules by path.
 * A class without a case here, or a module that does not load, is recorded as a non-fatal test
 * failure.
 */
#pragma once

// Host arrays for GoogleTest suites.

#include <gtest/gtest.h>

#include "hostarray.h"

inline Array makescalar(double value, mxClassID c = mxDOUBLE_CLASS)
{
    Array a = makearray(c, {1, 1});
    switch (c) {
    case mxDOUBLE_CLASS: *static_cast<double *>(mxGetData(a.get())) = value; break;
    case mxSINGLE_CLASS: *static_cast<float *>(mxGetData(a.get())) = static_cast<float>(value); break;
    case mxINT32_CLASS: *static_cast<int32_t *>(mxGetData(a.get())) = static_cast<int32_t>(value); break;
    case mxUINT8_CLASS: *static_cast<uint8_t *>(mxGetData(a.get())) = static_cast<uint8_t>(value); break;
    default: ADD_FAILURE() << "makescalar: class " << c;
    }
    return a;
}

inline mexFunctionPtr loadmodule(const char *path)
{
    std::string error;
    mexFunctionPtr fn = mexload(path, &error);
    // Execution goes on after the failure, so the caller receives null.
    if (!fn) ADD_FAILURE() << error;
    return fn;
}
