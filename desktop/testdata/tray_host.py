"""The app's indicator as a notification-area host sees it: its properties and its menu layout
over "com.canonical.dbusmenu", with sni_host.py standing in for the host."""
import os
import subprocess

import dbus

from xsession import read_line, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
SLOTS = 10


class Row:
    """One item of the menu layout."""

    def __init__(self, node):
        ident, props, children = node
        self.id = int(ident)
        self.separator = props.get("type") == "separator"
        self.label = str(props.get("label", ""))
        self.visible = bool(props.get("visible", True))
        self.enabled = bool(props.get("enabled", True))
        self.checked = int(props.get("toggle-state", 0)) == 1
        self.toggle = str(props.get("toggle-type", ""))
        self.tooltip = str(props.get("tooltip", ""))
        self.children = [Row(c) for c in children]

    def state(self):
        """(label, visible, enabled, checked), or "---" for a separator."""
        return "---" if self.separator else (self.label, self.visible, self.enabled, self.checked)


class Tray:
    """The app's indicator as registered with the host."""

    def __init__(self, session, host):
        line = read_line(host.stdout, "the indicator's registration")
        assert line.startswith("item "), line
        _, name, path = line.split()
        self.bus = dbus.bus.BusConnection(session.env["DBUS_SESSION_BUS_ADDRESS"])
        self.item = self.bus.get_object(name, path)
        self.menu = self.bus.get_object(name, self.prop("Menu"))

    def prop(self, name):
        return self.item.Get(ITEM, name, dbus_interface=dbus.PROPERTIES_IFACE)

    def root(self):
        _, root = self.menu.GetLayout(0, -1, [], dbus_interface=MENU)
        return Row(root)

    def rows(self):
        return self.root().children

    def labelled(self, prefix):
        """The first row whose label starts with prefix (or that the function prefix takes), or
        None."""
        match = prefix if callable(prefix) else lambda r: r.label.startswith(prefix)
        return next((r for r in self.rows() if match(r)), None)

    def wait_row(self, label, visible=True):
        return wait_for(f'the row "{label}"',
                        lambda: next((r for r in self.rows()
                                      if r.label == label and r.visible == visible), None))

    def click(self, row):
        self.menu.Event(row.id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                        dbus_interface=MENU)

    def slots(self):
        rows = self.rows()
        first = next(i for i, r in enumerate(rows) if r.label == "Corvas:") + 1
        return rows[first:first + SLOTS]

    def icon_changes(self, count, names):
        """Follows IconName until it changed count times, each time to one of names."""
        seen = [str(self.prop("IconName"))]

        def changed():
            now = str(self.prop("IconName"))
            if now != seen[-1]:
                assert now in names, (now, seen)
                seen.append(now)
            return len(seen) > count

        wait_for(f"{count} icon changes among {names}", changed, every=0.05)
        return seen


def start_host(session, *args):
    """sni_host.py on the session's bus, once it owns its names."""
    host = session.start(["/usr/bin/python3", os.path.join(HERE, "sni_host.py"), *args],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert read_line(host.stdout, "the notification host").strip() == "ready", \
        "the notification host did not start"
    return host
