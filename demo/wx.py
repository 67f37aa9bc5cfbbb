# -*- coding: utf-8 -*-
"""The demo's wx: just enough of wxPython for enlazor's error dialog, keeping the toolkit's
rules for a dialog's arguments.

The rules, as wxPython's own sources have them: wxPython 2.8 and 3.0 convert every text
argument (wxString) through one helper that accepts str or unicode, subclasses included, and
raises TypeError("String or Unicode type required") for anything else; a unicode build decodes
a str strictly with its default encoding (on the users' Windows the ANSI code page,
Windows-1252). wxPython 4.0's sip conversion takes bytes or unicode only. The style is a long.

There is no window here: a dialog that is shown writes its caption and message to standard
error, marked as the error dialog, and is closed at once as if the user had pressed OK.
`refused` keeps the calls that broke a rule ((args, error)), `shown` the dialogs shown.
"""
import sys

OK = 0x4
CENTRE = 0x1
ICON_ERROR = 0x200
ID_OK = 5100
DEFAULT_ENCODING = 'cp1252'

refused = []
shown = []


def _string(value):
    if not isinstance(value, (str, unicode)):
        raise TypeError('String or Unicode type required')
    return value if isinstance(value, unicode) else value.decode(DEFAULT_ENCODING, 'strict')


class MessageDialog(object):
    def __init__(self, *args, **kwargs):
        try:
            self._take(*args, **kwargs)
        except Exception as error:
            refused.append((args, error))
            raise

    def _take(self, parent, message, caption=u'Message', style=OK | CENTRE, pos=None):
        if parent is not None:
            raise TypeError("in method 'new_MessageDialog', expected argument 1 of type 'wxWindow *'")
        self.message, self.caption = _string(message), _string(caption)
        if not isinstance(style, (int, long)):
            raise TypeError("in method 'new_MessageDialog', expected argument 4 of type 'long'")
        self.style = style

    def ShowModal(self):
        shown.append(self)
        sys.stdout.flush()  # keep the dialog after the lines that led to it
        text = u'[error dialog] %s: %s' % (self.caption, self.message)
        encoding = getattr(sys.stderr, 'encoding', None) or 'utf-8'
        sys.stderr.write(text.encode(encoding, 'backslashreplace') + '\n')
        sys.stderr.flush()
        return ID_OK

    def Destroy(self):
        return True
