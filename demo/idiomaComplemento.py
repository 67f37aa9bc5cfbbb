# -*- coding: utf-8 -*-
"""The demo's Vadro.idiomaComplemento (also in build/by-hand, for trying the modules by hand):
the plug-in's language is VADRO_IDIOMA, "es" (the catalogs' own language, so `_` hands every
text back unchanged) unless it names a translation compiled from po/LANGUAGE.po under
VADRO_LOCALE (by default the build's, build/locale), read with Python's gettext. `_` counts
its calls for the narration."""
import gettext
import os

calls = []
language = os.environ.get('VADRO_IDIOMA', 'es')
if language == 'es':
    translate = lambda text: text
else:
    # The build's translations, when this file is the clone's own (build/by-hand links to it).
    default = os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', 'build', 'locale')
    translate = gettext.translation('listados', os.environ.get('VADRO_LOCALE') or default,
                                    languages=[language]).ugettext


def _(text):
    calls.append(text)
    return translate(text)
