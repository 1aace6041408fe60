// The interpreter lock is let go around every power-layer call: a stop joins the monitor
// thread, whose callbacks take the lock.

#include <type_traits>

#include "tools/tidal-nook/modules.hpp"
#include "tools/tidal-nook/power_layer.hpp"

namespace {

namespace layer = quillmere::tidal_nook;

// Strong references, touched only with the interpreter lock held.
PyObject* g_on_will_sleep = nullptr;
PyObject* g_on_did_wake = nullptr;
PyObject* g_on_power_source_change = nullptr;

// Runs on the monitor thread: take the interpreter lock, call, report and clear an exception.
void call_python(PyObject* const& slot, PyObject* argument) {
  PyGILState_STATE gil = PyGILState_Ensure();
  if (PyObject* callable = slot) {
    Py_INCREF(callable);
    PyObject* result = argument != nullptr ? PyObject_CallOneArg(callable, argument)
                                           : PyObject_CallNoArgs(callable);
    Py_DECREF(callable);
    if (result == nullptr) {
      PyErr_Print();
    }
    Py_XDECREF(result);
  }
  PyGILState_Release(gil);
}

void will_sleep_bridge(bool lid_closed, void*) {
  call_python(g_on_will_sleep, lid_closed ? Py_True : Py_False);
}
void did_wake_bridge(void*) {
  call_python(g_on_did_wake, nullptr);
}
void power_source_bridge(bool on_ac, void*) {
  call_python(g_on_power_source_change, on_ac ? Py_True : Py_False);
}

// Runs `work` with the interpreter lock let go.
template <class Work>
auto without_interpreter_lock(Work work) {
  PyThreadState* saved = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    PyEval_RestoreThread(saved);
  } else {
    auto result = work();
    PyEval_RestoreThread(saved);
    return result;
  }
}

void drop_callables() {
  Py_CLEAR(g_on_will_sleep);
  Py_CLEAR(g_on_did_wake);
  Py_CLEAR(g_on_power_source_change);
}

PyObject* set_prevent_sleep(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"active", "reason", nullptr};
  PyObject* active = nullptr;
  const char* reason = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|z", const_cast<char**>(keywords), &active,
                                   &reason)) {
    return nullptr;
  }
  const int truth = PyObject_IsTrue(active);
  if (truth < 0) {
    return nullptr;
  }
  return PyBool_FromLong(without_interpreter_lock(
      [&] { return layer::macos_power_set_prevent_sleep(truth != 0, reason); }));
}

PyObject* is_on_ac(PyObject*, PyObject*) {
  return PyBool_FromLong(without_interpreter_lock(layer::macos_power_is_on_ac));
}

PyObject* is_clamshell_closed(PyObject*, PyObject*) {
  return PyBool_FromLong(without_interpreter_lock(layer::macos_power_is_clamshell_closed));
}

PyObject* start_monitor(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"on_will_sleep", "on_did_wake", "on_power_source_change",
                                   nullptr};
  PyObject* given[3] = {Py_None, Py_None, Py_None};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO", const_cast<char**>(keywords), &given[0],
                                   &given[1], &given[2])) {
    return nullptr;
  }
  for (int i = 0; i < 3; ++i) {
    if (given[i] != Py_None && !PyCallable_Check(given[i])) {
      return PyErr_Format(PyExc_TypeError, "%s must be callable or None", keywords[i]);
    }
  }
  // Restarting from a callback would wait for the monitor thread to end while running on it.
  if (layer::macos_power_on_monitor_thread()) {
    PyErr_SetString(PyExc_RuntimeError, "start_monitor cannot be called from a power callback");
    return nullptr;
  }
  without_interpreter_lock(layer::macos_power_monitor_stop_keep_assertion);
  drop_callables();
  PyObject** slots[3] = {&g_on_will_sleep, &g_on_did_wake, &g_on_power_source_change};
  for (int i = 0; i < 3; ++i) {
    if (given[i] != Py_None) {
      Py_INCREF(given[i]);
      *slots[i] = given[i];
    }
  }
  layer::PowerCallbacks callbacks;
  callbacks.will_sleep = g_on_will_sleep != nullptr ? will_sleep_bridge : nullptr;
  callbacks.did_wake = g_on_did_wake != nullptr ? did_wake_bridge : nullptr;
  callbacks.power_source = g_on_power_source_change != nullptr ? power_source_bridge : nullptr;
  const int started = without_interpreter_lock(
      [&] { return layer::macos_power_monitor_start(&callbacks, nullptr); });
  if (started != 0) {
    drop_callables();
    PyErr_SetString(PyExc_OSError, "macOS 电源监听启动失败");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* stop_monitor(PyObject*, PyObject*) {
  without_interpreter_lock(layer::macos_power_monitor_stop);
  drop_callables();
  Py_RETURN_NONE;
}

PyMethodDef power_methods[] = {
    {"set_prevent_sleep",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_prevent_sleep)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"is_on_ac", is_on_ac, METH_NOARGS, nullptr},
    {"is_clamshell_closed", is_clamshell_closed, METH_NOARGS, nullptr},
    {"start_monitor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start_monitor)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"stop_monitor", stop_monitor, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef power_module = {
    PyModuleDef_HEAD_INIT,
    "_tidal_nook_power",
    nullptr,
    -1,
    power_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A monitor still running when the interpreter finalises would call into a dead runtime; the
// runtime's exit hooks run while it is still whole.
PyMethodDef stop_at_exit = {"_stop_monitor_at_exit", stop_monitor, METH_NOARGS, nullptr};

void register_exit_stop() {
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* hook = PyCFunction_New(&stop_at_exit, nullptr);
  PyObject* done = atexit != nullptr && hook != nullptr
                       ? PyObject_CallMethod(atexit, "register", "O", hook)
                       : nullptr;
  if (done == nullptr) {
    PyErr_Clear();
  }
  Py_XDECREF(done);
  Py_XDECREF(hook);
  Py_XDECREF(atexit);
}

}  // namespace

extern "C" PyObject* PyInit__tidal_nook_power() {
  PyObject* module = PyModule_Create(&power_module);
  if (module != nullptr) {
    register_exit_stop();
  }
  return module;
}
