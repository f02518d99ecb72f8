#!/usr/bin/python3
"""A notification-area host for the tray tests on the session bus of DBUS_SESSION_BUS_ADDRESS.

usage: sni_host.py [--portal SCHEME]

Owns org.kde.StatusNotifierWatcher, so the app's indicator registers with it, and prints
"item BUS_NAME OBJECT_PATH" for each registered item. With --portal it also stands in for the
desktop portal's settings: "color-scheme" reads SCHEME (1 is dark), and the line "scheme N" on
standard input changes it and signals the change. Prints "ready" once it owns its names; ends
with standard input.
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"


class Properties(dbus.service.Object):
    """org.freedesktop.DBus.Properties over the dictionary props() of each interface."""

    def props(self, interface):
        return {}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.props(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.props(interface)


class Watcher(Properties):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    def props(self, interface):
        if interface != WATCHER:
            return {}
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its object path (its bus name is the sender) or its bus name.
        name, path = (sender, service) if service.startswith("/") else (service,
                                                                         "/StatusNotifierItem")
        self.items.append(name + path)
        print(f"item {name} {path}", flush=True)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != (APPEARANCE, "color-scheme"):
            raise dbus.exceptions.DBusException("org.freedesktop.portal.Error.NotFound",
                                                "no such setting")
        # Read wraps the value in a second variant.
        return dbus.UInt32(self.scheme, variant_level=2)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    def change(self, scheme):
        self.scheme = scheme
        self.SettingChanged(APPEARANCE, "color-scheme", dbus.UInt32(scheme))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--portal", type=int)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName(WATCHER, bus, do_not_queue=True)]
    watcher = Watcher(bus)
    portal = None
    if args.portal is not None:
        names.append(dbus.service.BusName("org.freedesktop.portal.Desktop", bus,
                                          do_not_queue=True))
        portal = Portal(bus, args.portal)
    watcher.StatusNotifierHostRegistered()
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        if words[:1] == ["scheme"] and portal is not None:
            portal.change(int(words[1]))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    print("ready", flush=True)
    loop.run()


main()
