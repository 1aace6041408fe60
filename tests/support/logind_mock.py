"""A private system bus with a mock logind on it, driven by lines on standard input.

Prints the bus address first, then answers each command with one line:
  sleep / wake   emit PrepareForSleep(true / false)          -> "ok"
  inhibitors     the inhibitor locks held now, as JSON        -> [[what, who, why, mode], ...]
  spoof-sleep    PrepareForSleep(true) sent by another client -> "ok"
  drop-bus       stop the bus daemon (clients lose the bus)   -> "ok"
End of input stops everything. Run with Debian's /usr/bin/python3 (python3-dbusmock).
"""

import json
import os
import subprocess
import sys

import dbus
import dbusmock

MANAGER = "org.freedesktop.login1.Manager"
Bus = dbusmock.DBusTestCase


def main():
    Bus.start_system_bus()
    server, login1 = Bus.spawn_server_template("logind", {}, stdout=subprocess.DEVNULL)
    mock = dbus.Interface(login1, dbusmock.MOCK_IFACE)
    manager = dbus.Interface(login1, MANAGER)
    print(os.environ["DBUS_SYSTEM_BUS_ADDRESS"], flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command in ("sleep", "wake"):
            mock.EmitSignal(MANAGER, "PrepareForSleep", "b", [command == "sleep"])
            print("ok", flush=True)
        elif command == "spoof-sleep":
            other = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
            signal = dbus.lowlevel.SignalMessage("/org/freedesktop/login1", MANAGER,
                                                 "PrepareForSleep")
            signal.append(True, signature="b")
            other.send_message(signal)
            other.flush()
            other.close()
            print("ok", flush=True)
        elif command == "inhibitors":
            held = [[str(f) for f in lock[:4]] for lock in manager.ListInhibitors()]
            print(json.dumps(held), flush=True)
        elif command == "drop-bus":
            server.terminate()
            server.wait()
            Bus.tearDownClass()
            print("ok", flush=True)
        else:
            print("unknown " + command, flush=True)
    if server.poll() is None:
        server.terminate()
        server.wait()
    Bus.tearDownClass()


if __name__ == "__main__":
    main()
