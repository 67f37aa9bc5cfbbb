# -*- coding: utf-8 -*-
"""The five functions of enlazor written as a plain Python 2 module, for comparison only.

The bodies do what the native module's do, statement for statement: the same requests, the
same printing, the same names looked up in this module's namespace at each use. The settings
come from the same INI file (ENLAZOR_CONFIG), read at import. Nothing in the product uses this
module; the benchmarks put it beside the native one.
"""
import json
import os
import requests
from requests.exceptions import HTTPError, ConnectionError, SSLError
import wx
import sys
from urlparse import urljoin
from urllib import quote_plus
import ConfigParser


def _settings():
    parser = ConfigParser.RawConfigParser()
    parser.optionxform = str
    parser.read([os.environ['ENLAZOR_CONFIG']])
    return [parser.get('enlazor', key) for key in (
        'server', 'serverCaes', 'clientId', 'clientSecret', 'tokenIntrospeccion', 'passwordConsulta')]


server, serverCaes, clientId, clientSecret, tokenIntrospeccion, passwordConsulta = _settings()


def formEncode(value):
    """RFC 6749 appendix B: UTF-8 bytes; letters and digits stay, a blank becomes "+", every
    other byte %XX (quote_plus keeps "_.-~" as they are, so those are escaped afterwards)."""
    if isinstance(value, unicode):
        value = value.encode('utf-8')
    elif not isinstance(value, str):
        value = str(value)
    return (quote_plus(value, '').replace('_', '%5F').replace('.', '%2E')
            .replace('-', '%2D').replace('~', '%7E'))


def conexion(dicc={}, direccionUrl='', headers={}, file=None):
    try:
        if file:
            files = {'upload_file': open(file, 'rb')}
            res = requests.post(direccionUrl, data=dicc, headers=headers, files=files)
        else:
            res = requests.post(direccionUrl, data=dicc, headers=headers)
        respuestaServidor = json.loads(res.text)
        return respuestaServidor
    except HTTPError as err:
        print err
        messageError = wx.MessageDialog(None, err, u"Error", wx.OK | wx.ICON_ERROR)
        messageError.ShowModal()
        messageError.Destroy()
    except ConnectionError as err:
        print err
        messageError = wx.MessageDialog(None, err, u"Error", wx.OK | wx.ICON_ERROR)
        messageError.ShowModal()
        messageError.Destroy()
    except SSLError as err:
        print err.reason
        messageError = wx.MessageDialog(None, err, u"Error", wx.OK | wx.ICON_ERROR)
        messageError.ShowModal()
        messageError.Destroy()
    except Exception as err:
        print err
        messageError = wx.MessageDialog(None, err, u"Error", wx.OK | wx.ICON_ERROR)
        messageError.ShowModal()
        messageError.Destroy()


def compruebaToken(token=""):
    """
    """
    headers = {'Authorization': 'Bearer {}'.format(tokenIntrospeccion)}
    url = urljoin(server, 'o/introspect/')
    print url
    data = {'token': token}
    try:
        response = requests.post(url, data=data, headers=headers)
    except ConnectionError:
        return {'error_description': 'Problema con la conexi\xf3n con el servidor'}
    print response.text
    respuesta = json.loads(response.text)
    print respuesta
    return respuesta


def getUserInfo(token=""):
    """
    """
    headers = {'Authorization': 'Bearer {}'.format(token)}
    url = urljoin(server, 'profile')
    print url
    try:
        response = requests.get(url, headers=headers)
    except ConnectionError:
        return {'error_description': 'Problema con la conexi\xf3n con el servidor'}
    print response.text
    respuesta = json.loads(response.text)
    print respuesta
    return respuesta


def getToken(user='', password=''):
    """
    """
    headers = {
        'content-type': 'application/x-www-form-urlencoded',
        'cache-control': 'no-cache',
    }
    url = urljoin(server, 'o/token/')
    print url
    payload = 'client_id={}&client_secret={}&grant_type=password&username={}&password={}'.format(
        formEncode(clientId), formEncode(clientSecret), formEncode(user), formEncode(password))
    try:
        response = requests.post(url, data=payload, headers=headers)
    except ConnectionError:
        return {'error_description': 'Problema con la conexi\xf3n con el servidor'}
    token = json.loads(response.text)
    if 'access_token' in token:
        token = token['access_token']
        return token
    print token
    print 'Error: {}'.format(token['error_description'])
    print token
    return token


def postCreacionActuacionCae(dicc={}, token=None, file=None):
    direccionUrl = '%screacionActuacionCaeDesdeTervo/' % serverCaes
    if token == None:  # noqa: E711 (an equality test, as the native module makes)
        token = getToken(user='usuarioConsulta', password=passwordConsulta)
    headers = {'Authorization': 'Bearer {}'.format(token)}
    try:
        return conexion(dicc=dicc, direccionUrl=direccionUrl, headers=headers, file=file)
    except:  # noqa: E722 (whatever escapes the upload becomes the error dictionary)
        return {'error': 'error'}
