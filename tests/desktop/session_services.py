#!/usr/bin/python3
"""The desktop services a Linux session offers a tray program, as small
stand-ins on the test's own session bus:

  org.kde.StatusNotifierWatcher  a StatusNotifier host: items register and
                                 are listed in items.jsonl (bus name, path)
  org.freedesktop.Notifications  a notification server that shows nothing
                                 and writes every Notify call to
                                 notify.jsonl

Usage: session_services.py <folder> [--no-watcher]. It prints "ready" once
it owns its names and runs until it is terminated.
"""
import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"


def append(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, folder):
        self.items = []
        self.folder = folder
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names itself by an object path (its bus name is the
        # sender's) or by a bus name (its path is the standard one).
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        entry = name + path
        if entry not in self.items:
            self.items.append(entry)
        append(os.path.join(self.folder, "items.jsonl"), {"name": name, "path": path})
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def owner_changed(self, name, old, new):
        if new:
            return
        for entry in [e for e in self.items if e.startswith(name + "/")]:
            self.items.remove(entry)
            self.StatusNotifierItemUnregistered(entry)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


class Notifications(dbus.service.Object):
    def __init__(self, bus, folder):
        self.folder = folder
        self.next_id = 0
        self.name = dbus.service.BusName(NOTIFICATIONS, bus)
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        append(os.path.join(self.folder, "notify.jsonl"), {
            "app_name": str(app_name), "app_icon": str(app_icon), "summary": str(summary),
            "body": str(body), "timeout": int(timeout),
            "urgency": int(hints["urgency"]) if "urgency" in hints else None,
        })
        return dbus.UInt32(self.next_id)

    @dbus.service.method(NOTIFICATIONS, in_signature="u")
    def CloseNotification(self, nid):
        pass

    @dbus.service.method(NOTIFICATIONS, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, out_signature="ssss")
    def GetServerInformation(self):
        return ("velora-test-notifications", "velora", "1", "1.2")


def main():
    folder = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    services = [Notifications(bus, folder)]
    if "--no-watcher" not in sys.argv:
        services.append(Watcher(bus, folder))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
