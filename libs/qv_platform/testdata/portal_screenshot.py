'''A stand-in for the desktop portal's Screenshot interface (dbusmock template).

Parameters: response (0 success, 1 cancelled, 2 other), uri (sent with any
answer when not empty), delay_ms (before the Response signal; negative: never
answer), copy_from (a file copied to the uri's path just before answering, as
a portal writes its image).
'''

import shutil
import urllib.parse

import dbus
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Screenshot'
SYSTEM_BUS = False
REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.p_response = int(parameters.get('response', 0))
    mock.p_uri = parameters.get('uri', '')
    mock.p_delay = int(parameters.get('delay_ms', 20))
    mock.p_copy_from = parameters.get('copy_from', '')


@dbus.service.method(MAIN_IFACE, in_signature='sa{sv}', out_signature='o', sender_keyword='sender')
def Screenshot(self, parent_window, options, sender=None):
    token = options.get('handle_token', 'request')
    path = '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)
    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', '')])

    def answer():
        if self.p_copy_from:
            shutil.copy(self.p_copy_from, urllib.parse.unquote(urllib.parse.urlparse(self.p_uri).path))
        results = {'uri': self.p_uri} if self.p_uri else {}
        mockobject.objects[path].EmitSignal(REQUEST_IFACE, 'Response', 'ua{sv}',
                                            [dbus.UInt32(self.p_response), dbus.Dictionary(results, signature='sv')])
        self.RemoveObject(path)
        return False

    if self.p_delay >= 0:
        GLib.timeout_add(self.p_delay, answer)
    return dbus.ObjectPath(path)
