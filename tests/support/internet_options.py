"""Windows' Internet Options' proxy settings written as Internet Options writes them, for the
suites that run the module under them: the values of the Internet Settings key, the binary
DefaultConnectionSettings beside them, or both. Windows only (_winreg)."""
import struct

import _winreg

KEY = r'Software\Microsoft\Windows\CurrentVersion\Internet Settings'
VALUES = ('ProxyEnable', 'ProxyServer', 'ProxyOverride', 'AutoConfigURL')
BLOB = 'DefaultConnectionSettings'
written = [0]  # the blob's counter: Internet Options counts every change


def write_internet_options(values, blob):
    """Internet Options as `values` say (ProxyEnable, ProxyServer, ProxyOverride[, AutoConfigURL],
    a None text written not at all) and `blob` (flags, proxy, bypass[, script address]); None writes
    none of them, and what was there before goes. Texts as str, or unicode (held as ANSI)."""
    key = _winreg.CreateKey(_winreg.HKEY_CURRENT_USER, KEY)
    connections = _winreg.CreateKey(key, 'Connections')
    for where, name in [(key, name) for name in VALUES] + [(connections, BLOB)]:
        try:
            _winreg.DeleteValue(where, name)
        except WindowsError:
            pass
    if values:
        _winreg.SetValueEx(key, 'ProxyEnable', 0, _winreg.REG_DWORD, values[0])
        for name, text in zip(VALUES[1:], values[1:]):
            if text is not None:
                _winreg.SetValueEx(key, name, 0, _winreg.REG_SZ, text)
    if blob:
        written[0] += 1
        data = struct.pack('<III', 0x46, written[0], blob[0])
        for text in (list(blob[1:]) + [''])[:3]:
            text = text.encode('mbcs') if isinstance(text, unicode) else text
            data += struct.pack('<I', len(text)) + text
        _winreg.SetValueEx(connections, BLOB, 0, _winreg.REG_BINARY, data + '\0' * 32)
    connections.Close()
    key.Close()
