# -*- coding: utf-8 -*-
"""The demo's wx: just enough of wxPython for enlazor's error dialog.

There is no window here: a dialog that is shown writes its caption and message to standard
error, marked as the error dialog, and is closed at once as if the user had pressed OK.
"""
import sys

OK = 0x4
ICON_ERROR = 0x200
ID_OK = 5100


class MessageDialog(object):
    def __init__(self, parent, message, caption=u'', style=OK):
        self.message, self.caption, self.style = message, caption, style

    def ShowModal(self):
        sys.stdout.flush()  # keep the dialog after the lines that led to it
        text = u'[error dialog] %s: %s' % (self.caption, _text(self.message))
        encoding = getattr(sys.stderr, 'encoding', None) or 'utf-8'
        sys.stderr.write(text.encode(encoding, 'backslashreplace') + '\n')
        sys.stderr.flush()
        return ID_OK

    def Destroy(self):
        return True


def _text(message):
    """The message as a dialog would show it: wx takes its text form."""
    if isinstance(message, unicode):
        return message
    try:
        return unicode(message)
    except UnicodeError:
        return str(message).decode('utf-8', 'replace')
