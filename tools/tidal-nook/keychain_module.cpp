// Python's interpreter lock stays held across every keychain call, so calls never overlap.

#include <string>

#include "tools/common/keychain.hpp"
#include "tools/tidal-nook/modules.hpp"

namespace {

using quillmere::tidal_nook::KEYCHAIN_SERVICE;
using quillmere::tools::OSStatus;

// "macOS 钥匙串<action>失败 (<status> <message>)", the message cut to what 512 bytes hold.
PyObject* raise_keychain_error(const char* action, OSStatus status) {
  std::string message = quillmere::tools::keychain_status_message(status);
  if (message.size() > 511) {
    message.resize(511);
  }
  PyErr_Format(PyExc_OSError, "%s%s%s (%d %s)", "macOS 钥匙串", action, "失败",
               static_cast<int>(status), message.c_str());
  return nullptr;
}

PyObject* keychain_read(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) {
    return nullptr;
  }
  base::Bytes data;
  OSStatus status = quillmere::tools::keychain_read(KEYCHAIN_SERVICE, name, data);
  if (status == mac::keychain::STATUS_ITEM_NOT_FOUND) {
    Py_RETURN_NONE;
  }
  if (status != mac::keychain::STATUS_SUCCESS) {
    return raise_keychain_error("读取", status);
  }
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data.data()),
                                        static_cast<Py_ssize_t>(data.size()), "strict");
  base::secure_wipe(data);
  return text;
}

PyObject* keychain_write(PyObject*, PyObject* args) {
  const char* name = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTuple(args, "ss", &name, &value)) {
    return nullptr;
  }
  OSStatus status = quillmere::tools::keychain_write(KEYCHAIN_SERVICE, name,
                                                     base::as_bytes(std::string_view(value)));
  if (status != mac::keychain::STATUS_SUCCESS) {
    return raise_keychain_error("写入", status);
  }
  Py_RETURN_NONE;
}

PyObject* keychain_delete(PyObject*, PyObject* args) {
  const char* name = nullptr;
  if (!PyArg_ParseTuple(args, "s", &name)) {
    return nullptr;
  }
  OSStatus status = quillmere::tools::keychain_delete(KEYCHAIN_SERVICE, name);
  if (status != mac::keychain::STATUS_SUCCESS) {
    return raise_keychain_error("删除", status);
  }
  Py_RETURN_NONE;
}

PyMethodDef keychain_methods[] = {
    {"read", keychain_read, METH_VARARGS, nullptr},
    {"write", keychain_write, METH_VARARGS, nullptr},
    {"delete", keychain_delete, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef keychain_module = {
    PyModuleDef_HEAD_INIT,
    "_tidal_nook_keychain",
    nullptr,
    -1,
    keychain_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PyObject* PyInit__tidal_nook_keychain() {
  OSStatus status = quillmere::tools::keychain_initialize();
  if (status != mac::keychain::STATUS_SUCCESS) {
    return raise_keychain_error("设置非交互访问", status);
  }
  return PyModule_Create(&keychain_module);
}
