"""Message catalogue: text templates of the engine's message keys.

``TEXTS`` maps a language code to its table of templates; ``tx(key)`` returns
the template of a key in the current language. Templates are filled by the
caller with ``str.format``. An unknown key is an error (KeyError), never a
silent fallback.

Each engine module keeps its own English templates in
``quorvel/_catalogue/<module>.py`` as a dict named ``EN``; they are merged
here into one table.

Routine Listings
----------------
tx
    The template of a message key in the current language.
TEXTS, LANGUAGE
    The templates by language; the current language.

Examples
--------
>>> from quorvel.text import tx
>>> print(tx("core.importing.time_must_be"))
time must be > 0
"""
import importlib
import pkgutil

from quorvel import _catalogue

LANGUAGE = "en"


def _load():
    en = {}
    for info in sorted(pkgutil.iter_modules(_catalogue.__path__), key=lambda i: i.name):
        part = importlib.import_module(f"{_catalogue.__name__}.{info.name}").EN
        clash = en.keys() & part.keys()
        if clash:
            raise RuntimeError(f"catalogue keys defined twice: {sorted(clash)}")
        en.update(part)
    return {"en": en}


TEXTS = _load()


def tx(key):
    """Return the template of message key ``key`` in the current language."""
    return TEXTS[LANGUAGE][key]
