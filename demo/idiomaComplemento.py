# -*- coding: utf-8 -*-
"""The demo's Vadro.idiomaComplemento: the plug-in's language is Spanish, the catalogs' own
language, so `_` hands every text back unchanged. It counts its calls for the narration."""

calls = []


def _(text):
    calls.append(text)
    return text
