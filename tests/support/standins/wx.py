"""A recording stand-in for the parts of wxPython that enlazor uses.

Every dialog made, shown and destroyed is appended to `events`, so a test can read
what the user would have seen. `fail_dialog` / `fail_show` / `fail_destroy` make the
next dialogs fail there, and `on_show` lets a test look around while the dialog is
"open".
"""
OK = 0x4
ICON_ERROR = 0x200

# ('MessageDialog', args, kwargs), ('ShowModal', dialog), ('Destroy', dialog), in order.
events = []
# An exception instance to raise from MessageDialog(...) / ShowModal() / Destroy(), or None.
fail_dialog = None
fail_show = None
fail_destroy = None
# Called with the dialog while ShowModal runs, or None.
on_show = None

ID_OK = 5100


class MessageDialog(object):
    def __init__(self, *args, **kwargs):
        events.append(('MessageDialog', args, kwargs))
        if fail_dialog is not None:
            raise fail_dialog
        self.args = args

    def ShowModal(self):
        events.append(('ShowModal', self))
        if on_show is not None:
            on_show(self)
        if fail_show is not None:
            raise fail_show
        return ID_OK

    def Destroy(self):
        events.append(('Destroy', self))
        if fail_destroy is not None:
            raise fail_destroy
        return True


def reset():
    """Forgets what was recorded and every failure that was asked for."""
    global fail_dialog, fail_show, fail_destroy, on_show
    del events[:]
    fail_dialog = fail_show = fail_destroy = on_show = None


def dialogs():
    """The argument tuples of the dialogs made so far."""
    return [e[1] for e in events if e[0] == 'MessageDialog']


def kinds():
    return [e[0] for e in events]
