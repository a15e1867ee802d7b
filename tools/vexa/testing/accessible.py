"""The accessibility tree of one running app (by process id), for the node scripts: whether a shown
control of a role and name is there, its checked state (a switch's) or pressed state (a toggle button's),
pressing it, the text of an entry, or every shown node.
System interpreter only (python3-gi); the app runs with GTK_A11Y=atspi on the session bus in
DBUS_SESSION_BUS_ADDRESS.
    accessible.py PID find|checked|pressed|press ROLE NAME
    accessible.py PID set-text ROLE NAME TEXT
    accessible.py PID dump
    accessible.py PID where ROLE NAME
    accessible.py PID press-beside|pressed-beside TEXT ROLE NAME
These press, or tell whether it shows pressed, the control of that role and name that lies closest to a
shown node named TEXT (in the smallest part of the tree holding both): the button of one row among rows
of like buttons, the segment of one picker among pickers of like segments.
`where` prints the control's place in its window: x, y, width and height.
Exit status 0 when the control was found (and pressed), 1 when not, 2 on a usage error.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def application(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        try:
            if child is not None and child.get_process_id() == pid:
                return child
        except GLib.Error:
            continue
    return None


def opaque(node):
    """A web view: its page's tree comes from its web process, which may not answer for a D-Bus time-out."""
    return node.get_name() == "WebKitWebView"


def nodes(node, root=True):
    """The shown nodes below `node` (the application itself carries no shown state)."""
    try:
        if not root and not node.get_state_set().contains(Atspi.StateType.VISIBLE):
            return
        if not root:
            yield node
        if opaque(node):
            return
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                yield from nodes(child, False)
    except GLib.Error:
        return


def find(root, role, name):
    # GTK names a dialog's own buttons by their label twice over.
    names = {name, f"{name} {name}"}
    for node in nodes(root):
        if node.get_role_name() == role and node.get_name() in names:
            return node
    return None


def beside(root, text, role, name):
    """The control of `role` and `name` in the smallest subtree that also holds a node named `text`."""
    names = {name, f"{name} {name}"}

    def search(node):
        # (holds the text, the controls below it, the control found in the smallest subtree holding both)
        holds = node.get_name() == text
        controls = [node] if node.get_role_name() == role and node.get_name() in names else []
        found = None
        try:
            count = 0 if opaque(node) else node.get_child_count()
        except GLib.Error:
            count = 0
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
                if child is None or not child.get_state_set().contains(Atspi.StateType.VISIBLE):
                    continue
            except GLib.Error:
                continue
            child_holds, child_controls, child_found = search(child)
            holds = holds or child_holds
            controls += child_controls
            found = found or child_found
        if found is None and holds and controls:
            found = controls[0]
        return holds, controls, found

    return search(root)[2]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root = application(int(argv[1]))
    if root is None:
        return 1
    command = argv[2]
    if command == "dump":
        for node in nodes(root):
            print(node.get_role_name(), repr(node.get_name()))
        return 0
    if command == "pressed-beside" and len(argv) == 6:
        node = beside(root, argv[3], argv[4], argv[5])
        return 0 if node is not None and node.get_state_set().contains(Atspi.StateType.PRESSED) else 1
    if command == "press-beside" and len(argv) == 6:
        node = beside(root, argv[3], argv[4], argv[5])
        action = node.get_action_iface() if node is not None else None
        if action is None or action.get_n_actions() == 0:
            return 1
        action.do_action(0)
        return 0
    if command == "set-text" and len(argv) == 6:
        node = find(root, argv[3], argv[4])
        if node is None or node.get_editable_text_iface() is None:
            return 1
        return 0 if Atspi.EditableText.set_text_contents(node, argv[5]) else 1
    if command == "where" and len(argv) == 5:
        node = find(root, argv[3], argv[4])
        component = node.get_component_iface() if node is not None else None
        if component is None:
            return 1
        box = component.get_extents(Atspi.CoordType.WINDOW)
        print(box.x, box.y, box.width, box.height)
        return 0
    if len(argv) != 5 or command not in ("find", "checked", "pressed", "press"):
        print(__doc__, file=sys.stderr)
        return 2
    node = find(root, argv[3], argv[4])
    if node is None:
        return 1
    if command == "checked":
        return 0 if node.get_state_set().contains(Atspi.StateType.CHECKED) else 1
    if command == "pressed":
        return 0 if node.get_state_set().contains(Atspi.StateType.PRESSED) else 1
    if command == "press":
        action = node.get_action_iface()
        if action is None or action.get_n_actions() == 0:
            return 1
        action.do_action(0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
