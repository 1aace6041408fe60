#pragma once
// The built-in modules tidal-nook adds to the Python runtime before it starts.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quillmere::tidal_nook {

inline constexpr const char* KEYCHAIN_SERVICE = "cn.quillmere.slate.tidal-nook";

}  // namespace quillmere::tidal_nook

// `_tidal_nook_keychain`: read, write and delete of this program's keychain items. Its import
// fails with OSError when the keychain cannot be opened.
extern "C" PyObject* PyInit__tidal_nook_keychain();
// `_tidal_nook_power`: the sleep assertion, power-source and lid state, the power monitor.
extern "C" PyObject* PyInit__tidal_nook_power();
