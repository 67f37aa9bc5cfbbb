# -*- coding: utf-8 -*-
"""The demo's Vadro.idiomaComplemento: the plug-in's language is VADRO_IDIOMA, "es" (the
catalogs' own language, so `_` hands every text back unchanged) unless it names a translation
compiled from po/LANGUAGE.po under VADRO_LOCALE, read with Python's gettext. `_` counts its
calls for the narration."""
import gettext
import os

calls = []
language = os.environ.get('VADRO_IDIOMA', 'es')
if language == 'es':
    translate = lambda text: text
else:
    translate = gettext.translation('listados', os.environ['VADRO_LOCALE'], languages=[language]).ugettext


def _(text):
    calls.append(text)
    return translate(text)
