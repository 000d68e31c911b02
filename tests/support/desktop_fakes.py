#!/usr/bin/python3
"""Desktop services for the desktop's end-to-end tests, on the session bus.

  desktop_fakes.py serve WATCHER_RECORD NOTIFY_RECORD
      Owns org.kde.StatusNotifierWatcher (a tray host that accepts every item)
      and org.freedesktop.Notifications. Each registered item is appended to
      WATCHER_RECORD as "<bus name> <object path>", each notification to
      NOTIFY_RECORD as one JSON object. Prints "ready" once both names are
      owned; runs until terminated.

  desktop_fakes.py items
      Prints one JSON object per registered item: its bus name, path, Id,
      Title and the labels of its menu (separators as "-").

  desktop_fakes.py click ITEM_ID LABEL
      Sends a "clicked" event for the menu entry LABEL of the item ITEM_ID.

Runs with Debian's python3 (python3-dbus, python3-gi).
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def append(path, line):
    with open(path, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        entry = f"{name}{path}"
        if entry not in self.items:
            self.items.append(entry)
            append(self.record, f"{name} {path}")
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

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
    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        append(self.record, json.dumps({"app_name": str(app_name), "summary": str(summary), "body": str(body)}))
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "quelvara-tests", "1", "1.2")


def serve(watcher_record, notify_record):
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [Watcher(bus, watcher_record), Notifications(bus, notify_record)]
    names = [dbus.service.BusName(WATCHER, bus, do_not_queue=True),
             dbus.service.BusName("org.freedesktop.Notifications", bus, do_not_queue=True)]
    print("ready", flush=True)
    GLib.MainLoop().run()
    del keep, names


def registered():
    bus = dbus.SessionBus()
    watcher = bus.get_object(WATCHER, "/StatusNotifierWatcher")
    entries = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
    out = []
    for entry in entries:
        slash = entry.index("/")
        name, path = entry[:slash], entry[slash:]
        item = bus.get_object(name, path)
        props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        menu_path = str(props.get("Menu", "/"))
        labels, ids = [], []
        if menu_path != "/":
            menu = bus.get_object(name, menu_path)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
            for child in layout[2]:
                child_id, child_props = int(child[0]), child[1]
                if str(child_props.get("type", "")) == "separator":
                    labels.append("-")
                else:
                    labels.append(str(child_props.get("label", "")))
                ids.append(child_id)
        out.append({"name": name, "path": path, "id": str(props.get("Id", "")), "title": str(props.get("Title", "")),
                    "menu_path": menu_path, "labels": labels, "ids": ids})
    return out


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "items":
        for item in registered():
            print(json.dumps(item))
    elif len(sys.argv) == 4 and sys.argv[1] == "click":
        for item in registered():
            if item["id"] == sys.argv[2] and sys.argv[3] in item["labels"]:
                entry = item["ids"][item["labels"].index(sys.argv[3])]
                menu = dbus.SessionBus().get_object(item["name"], item["menu_path"])
                menu.Event(entry, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0), dbus_interface=MENU)
                return 0
        print(f"no entry {sys.argv[3]!r} in item {sys.argv[2]!r}", file=sys.stderr)
        return 1
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
