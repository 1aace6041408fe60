// tidal-nook: hosts the desktop daemon's Python package on the Python runtime shipped in the
// bundle, for the signed application of the same bundle only.

#include <cstdio>
#include <string>

#include "tools/common/caller_check.hpp"
#include "tools/tidal-nook/modules.hpp"

namespace {

constexpr std::size_t PATH_BYTES = 1024;
constexpr const char* DAEMON_MODULE = "node_daemon.tidal_nook_desktop";

bool format_path(char (&out)[PATH_BYTES], const char* format, const char* base) {
  const int n = std::snprintf(out, PATH_BYTES, format, base);
  return n >= 0 && static_cast<std::size_t>(n) < PATH_BYTES;
}

PyStatus configure(PyConfig& config, const char* home, const char* program) {
  config.write_bytecode = 0;
  config.buffered_stdio = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, home);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesString(&config, &config.program_name, program);
  }
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesString(&config, &config.executable, program);
  }
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetBytesString(&config, &config.run_module, DAEMON_MODULE);
  }
  if (!PyStatus_Exception(status)) {
    status = Py_InitializeFromConfig(&config);
  }
  return status;
}

}  // namespace

int main(int argc, char**) {
  std::string contents;
  if (argc != 1 || !quillmere::tools::check_signed_parent("tidal-nook", contents)) {
    std::fputs("潮汐小筑只能由已验证签名的同包应用通过管道启动。\n", stderr);
    return 1;
  }
  // The layout names the runtime python3.12; the names are only data for the runtime's own
  // path set-up, whatever version is linked.
  char home[PATH_BYTES];
  char program[PATH_BYTES];
  if (!format_path(home, "%s/Resources/tidal-nook", contents.c_str()) ||
      !format_path(program, "%s/bin/python3.12", home)) {
    return 1;
  }
  if (PyImport_AppendInittab("_tidal_nook_keychain", PyInit__tidal_nook_keychain) != 0 ||
      PyImport_AppendInittab("_tidal_nook_power", PyInit__tidal_nook_power) != 0) {
    return 1;
  }
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.utf8_mode = 1;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  status = configure(config, home, program);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    Py_ExitStatusException(status);
  }
  return Py_RunMain();
}
