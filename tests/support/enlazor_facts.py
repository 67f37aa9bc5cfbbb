# -*- coding: utf-8 -*-
"""What the tests know of enlazor's interface, each fact written once: its dotted name,
its functions with their parameters (both in the order the import binds them) and the
answer to an unreachable identity server."""
import collections

from tree import ENLAZOR

DOTTED = ENLAZOR

PARAMETERS = collections.OrderedDict([
    ('conexion', ('dicc', 'direccionUrl', 'headers', 'file')),
    ('compruebaToken', ('token',)),
    ('getUserInfo', ('token',)),
    ('getToken', ('user', 'password')),
    ('postCreacionActuacionCae', ('dicc', 'token', 'file')),
])
FUNCTIONS = list(PARAMETERS)

# Windows-1252: the ó is the single byte 0xF3.
CONNECTION_FAILURE_MESSAGE = 'Problema con la conexi\xf3n con el servidor'
CONNECTION_FAILURE = {'error_description': CONNECTION_FAILURE_MESSAGE}
