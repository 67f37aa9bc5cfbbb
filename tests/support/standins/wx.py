"""A stand-in for the parts of wxPython that enlazor uses, keeping the toolkit's rules for
the arguments of a dialog, and recording every dialog.

The rules, as wxPython's own sources have them:
- wxPython 2.8 and 3.0 convert every wxString argument through one helper
  (wxString_in_helper, src/helpers.cpp, through the typemaps of my_typemaps.i). It accepts
  `str` or `unicode`, subclasses included, and raises TypeError("String or Unicode type
  required") for anything else, in ANSI and unicode builds alike. A unicode build then
  decodes a `str` with its default encoding (wx.GetDefaultPyEncoding(): on Windows the ANSI
  code page, Windows-1252 on the users' machines), strictly: a UnicodeDecodeError escapes.
- wxPython 4.0 converts a wxString through sip (src/string.sip): bytes or unicode only; any
  other object matches no overload, a TypeError.
- MessageDialog(parent, message, caption, style, pos): parent a window or None, message and
  caption wxString, style a long (SWIG takes an int or a long).
So the message that a dialog holds is always unicode. `accept_any = True` sets the rules
aside: a toolkit that takes any object, for a test that must see that one still receives
exactly what it is given.

Every call of MessageDialog is appended to `events`: ('refused', args, kwargs, error) when the
arguments break a rule (no dialog is made), else ('MessageDialog', args, kwargs); then
('ShowModal', dialog) and ('Destroy', dialog). `fail_dialog` / `fail_show` / `fail_destroy`
make the next dialogs fail there, and `on_show` lets a test look around while the dialog is
"open".
"""
OK = 0x4
CENTRE = 0x1
ICON_ERROR = 0x200
ID_OK = 5100

STRING_REQUIRED = 'String or Unicode type required'
DEFAULT_ENCODING = 'cp1252'

events = []
# False: the toolkit's rules; True: any object is taken as it is.
accept_any = False
# An exception instance to raise from MessageDialog(...) / ShowModal() / Destroy(), or None.
fail_dialog = None
fail_show = None
fail_destroy = None
# Called with the dialog while ShowModal runs, or None.
on_show = None
_encoding = DEFAULT_ENCODING


class Window(object):
    """What a parent may be, besides None."""


def GetDefaultPyEncoding():
    return _encoding


def SetDefaultPyEncoding(encoding):
    global _encoding
    _encoding = encoding


def _string(value):
    """A wxString argument as the toolkit converts it."""
    if not isinstance(value, (str, unicode)):
        raise TypeError(STRING_REQUIRED)
    return value if isinstance(value, unicode) else value.decode(_encoding, 'strict')


def _dialog_arguments(parent, message, caption=u'Message', style=OK | CENTRE, pos=None):
    if parent is not None and not isinstance(parent, Window):
        raise TypeError("in method 'new_MessageDialog', expected argument 1 of type 'wxWindow *'")
    message, caption = _string(message), _string(caption)
    if not isinstance(style, (int, long)):
        raise TypeError("in method 'new_MessageDialog', expected argument 4 of type 'long'")
    return message, caption, style


class MessageDialog(object):
    def __init__(self, *args, **kwargs):
        if accept_any:
            self.message = args[1] if len(args) > 1 else kwargs.get('message')
        else:
            try:
                self.message, self.caption, self.style = _dialog_arguments(*args, **kwargs)
            except Exception as error:
                events.append(('refused', args, kwargs, error))
                raise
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
    """Forgets what was recorded and every change that was asked for."""
    global accept_any, fail_dialog, fail_show, fail_destroy, on_show, _encoding
    del events[:]
    accept_any = False
    fail_dialog = fail_show = fail_destroy = on_show = None
    _encoding = DEFAULT_ENCODING


def dialogs():
    """The argument tuples of the dialogs made so far."""
    return [e[1] for e in events if e[0] == 'MessageDialog']


def refused():
    """The argument tuples of the calls refused so far, each with its error."""
    return [(e[1], e[3]) for e in events if e[0] == 'refused']


def kinds():
    return [e[0] for e in events]
