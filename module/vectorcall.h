#pragma once

#include <Python.h>

// PyObject_Vectorcall, public from Python 3.9 on, under its earlier name before.
#if PY_VERSION_HEX < 0x03090000
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif
